/*
 * Creates the renderer state and folds the player's reports into it as UPnP transport states and
 * bounded times. apply_player_report works on a plain reference and takes no lock itself, so a
 * caller that shares the state must hold the lock of the runtime::Locked around it. It uses
 * normalize_transport_state for the stored state and format_clock_time for its log line.
 */
#include "upnp/renderer_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "models/url_rules.h"
#include "runtime/diagnostics_log.h"
#include "upnp/text_helpers.h"

namespace mirava::upnp {
namespace {

constexpr std::size_t REPORT_LOG_LIMIT = 240;

}  // namespace

RendererState initial_renderer_state(std::string device_name, std::string udn)
{
    RendererState state;
    state.device_name = std::move(device_name);
    state.udn = std::move(udn);
    return state;
}

SharedRendererState make_shared_renderer_state(boost::asio::any_io_executor executor, RendererState state)
{
    return std::make_shared<runtime::Locked<RendererState>>(std::move(executor), std::move(state));
}

// A missing URI outranks the reported state: "playing" without one is still NO_MEDIA_PRESENT. Case
// and surrounding whitespace do not matter, so " Paused " becomes PAUSED_PLAYBACK.
std::string normalize_transport_state(std::string_view state, bool has_uri)
{
    if (!has_uri)
        return "NO_MEDIA_PRESENT";
    const std::string text = ascii_lower(trim_unicode_whitespace(state));
    if (text == "play" || text == "playing")
        return "PLAYING";
    if (text == "pause" || text == "paused" || text == "paused_playback")
        return "PAUSED_PLAYBACK";
    if (text == "transitioning")
        return "TRANSITIONING";
    // "stop", "stopped", "ended", "error" and every unknown text.
    return "STOPPED";
}

bool apply_player_report(RendererState& renderer, std::string_view url, std::string_view playback_state,
                         double position_seconds, std::optional<double> duration_seconds, runtime::DiagnosticsLog& log)
{
    // The URL must match exactly; a late report about a previous item therefore leaves the current
    // item's state and times untouched.
    if (trim_unicode_whitespace(renderer.current_uri).empty() || url != renderer.current_uri) {
        log.append(fmt::format("DLNA playback report ignored state={} url={} currentUri={}",
                               cut_for_log(playback_state), compact_for_log(url, REPORT_LOG_LIMIT),
                               compact_for_log(renderer.current_uri, REPORT_LOG_LIMIT)));
        return false;
    }
    renderer.transport_state = normalize_transport_state(playback_state, true);
    // Duration is settled before position because it caps it: position 130 with duration 120 is
    // stored as 120. A NaN or infinite duration counts as unknown and sets no cap.
    renderer.has_duration = duration_seconds.has_value() && std::isfinite(*duration_seconds);
    renderer.duration_seconds = renderer.has_duration ? std::max(*duration_seconds, 0.0) : 0.0;
    // The finite test has to come first, as std::max(NaN, 0.0) returns NaN.
    double position = std::isfinite(position_seconds) ? std::max(position_seconds, 0.0) : 0.0;
    if (renderer.has_duration)
        position = std::min(renderer.duration_seconds, position);
    renderer.position_seconds = position;
    log.append(fmt::format(
        "DLNA playback report accepted state={} position={} duration={} url={}", renderer.transport_state,
        format_clock_time(renderer.position_seconds),
        renderer.has_duration ? format_clock_time(renderer.duration_seconds) : std::string("00:00:00"),
        compact_for_log(url, REPORT_LOG_LIMIT)));
    return true;
}

// Drops the fraction, so 3725.9 gives "01:02:05". Hours are not wrapped at a day and may take more
// than two digits: 360000 gives "100:00:00".
std::string format_clock_time(double seconds)
{
    if (!std::isfinite(seconds))
        return "00:00:00";
    const double whole = std::floor(std::max(seconds, 0.0));
    // Converting a double beyond the integer's range is undefined behaviour, hence the comparison
    // before the cast.
    constexpr auto MAX_U64 = std::numeric_limits<std::uint64_t>::max();
    // 2^64 as a double; anything at or above it saturates.
    const std::uint64_t s = whole >= 18446744073709551616.0 ? MAX_U64 : static_cast<std::uint64_t>(whole);
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

}  // namespace mirava::upnp
