#pragma once
// The one mutable record behind the MediaRenderer: what control points set
// and read back, corrected by the player window's reports.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/records.h"
#include "runtime/async_mutex.h"
#include "runtime/diagnostics_log.h"

namespace mirava::upnp {

struct RendererState {
    bool has_duration = false;
    double duration_seconds = 0;   // meaningful only while has_duration
    std::string device_name;
    std::string udn;               // "uuid:" + UUID
    std::string current_uri;
    std::string transport_state = "STOPPED";
    double position_seconds = 0;
    bool mute = false;
    std::uint8_t volume = 50;      // 0..100
};

// The state of a fresh receiver start.
RendererState initial_renderer_state(std::string device_name, std::string udn);

// One holder at a time; shared by the HTTP side and the receiver handle.
using SharedRendererState = std::shared_ptr<runtime::Locked<RendererState>>;
SharedRendererState make_shared_renderer_state(boost::asio::any_io_executor executor, RendererState state);

// What an AVTransport action hands over to the application.
struct RemoteMediaEvent {
    struct MediaItem {
        models::CastMediaItem item;
    };
    struct PlayRequested {
        std::string url;  // a copy of current_uri
    };
    std::variant<MediaItem, PlayRequested> value;
};

// Both only start a task and return at once; callable from any thread.
using MediaEventCallback = std::shared_ptr<const std::function<void(RemoteMediaEvent)>>;
using ServiceStatusCallback = std::shared_ptr<const std::function<void(models::ServiceStatus)>>;

// One of "NO_MEDIA_PRESENT", "PLAYING", "PAUSED_PLAYBACK", "STOPPED",
// "TRANSITIONING".
std::string normalize_transport_state(std::string_view state, bool has_uri);

// Applies one player report when `url` is the current URI; logs either way.
bool apply_player_report(RendererState& renderer, std::string_view url, std::string_view playback_state,
                         double position_seconds, std::optional<double> duration_seconds, runtime::DiagnosticsLog& log);

// "HH:MM:SS", hours not capped: 3725.9 -> "01:02:05", 360000 -> "100:00:00".
std::string format_clock_time(double seconds);

}  // namespace mirava::upnp
