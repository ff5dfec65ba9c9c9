/*
 * Works out from a page's launch address, its command calls and their replies which playback
 * sessions it holds and what playback it last reported. A session is a pair of stop command and
 * id: it comes from a prepare's reply or the launch address, is stored by WindowSessions::add, and
 * stays until note_call sees the matching stop or take empties the list. PlaybackReports keeps its
 * own state beside that. Input of an unexpected shape is ignored without an error.
 */
#include "shell/window_sessions.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "models/json_value.h"

namespace mirava::shell {

namespace {

constexpr std::string_view STOP_STREAM = "stop_stream_playback";
constexpr std::string_view REPORT_PLAYER_STATE = "report_player_state";
constexpr std::string_view STOP_LOCAL = "stop_local_media_playback";

// Each prepare command of the core and the command that ends its session.
// "stop_flv_playback" ends the same sessions as "stop_stream_playback".
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> PREPARE_COMMANDS = {{
    {"prepare_stream_playback", STOP_STREAM},
    {"prepare_flv_playback", STOP_STREAM},
    {"prepare_local_media_playback", STOP_LOCAL},
}};

std::optional<std::string_view> stop_command_of_prepare(std::string_view command)
{
    for (const auto& [prepare, stop] : PREPARE_COMMANDS)
        if (prepare == command)
            return stop;
    return std::nullopt;
}

// The stop command a page's stop call stands for.
std::optional<std::string_view> stop_command_of_stop(std::string_view command)
{
    // Both names give one value, so either stop erases a session whichever of the two stream
    // prepares made it.
    if (command == STOP_STREAM || command == "stop_flv_playback")
        return STOP_STREAM;
    if (command == STOP_LOCAL)
        return STOP_LOCAL;
    return std::nullopt;
}

// A value of a page address's form-encoded query (after "?", before "#").
std::optional<std::string> query_value(std::string_view page_url, const char* key)
{
    auto query_start = page_url.find('?');
    if (query_start == std::string_view::npos)
        return std::nullopt;
    std::string_view query = page_url.substr(query_start + 1);
    // Without a "#", find gives npos and the whole rest is kept. From "/player?url=a%26b#t" this
    // leaves "url=a%26b", which parses to "a&b".
    query = query.substr(0, query.find('#'));
    // The length of -1 below asks for a terminated string, which a view does not promise.
    const std::string query_text(query);
    GHashTable* params = g_uri_parse_params(query_text.c_str(), -1, "&", G_URI_PARAMS_WWW_FORM, nullptr);
    if (!params)
        return std::nullopt;
    std::optional<std::string> value;
    // The table owns the found text, so it is copied before the table is released.
    if (const auto* found = static_cast<const char*>(g_hash_table_lookup(params, key)))
        value = found;
    g_hash_table_unref(params);
    return value;
}

}  // namespace

std::optional<HeldSession> session_prepared_by(std::string_view command, std::string_view reply_json)
{
    auto stop = stop_command_of_prepare(command);
    if (!stop)
        return std::nullopt;
    auto reply = models::read_json_value(reply_json);
    if (!reply || !reply->is_object())
        return std::nullopt;
    const auto* id = reply->get_object().if_contains("id");
    if (!id || !id->is_string() || id->get_string().empty())
        return std::nullopt;
    return HeldSession{std::string(*stop), std::string(id->get_string())};
}

std::optional<HeldSession> session_handed_over(std::string_view page_url)
{
    auto id = query_value(page_url, "preparedStreamId");
    if (!id || id->empty())
        return std::nullopt;
    return HeldSession{std::string(STOP_STREAM), std::move(*id)};
}

PlaybackReports::PlaybackReports(std::string_view page_url) : url_(query_value(page_url, "url").value_or("")) {}

void PlaybackReports::note_call(std::string_view command, const boost::json::value& args)
{
    if (command != REPORT_PLAYER_STATE || !args.is_object())
        return;
    const auto& report = args.get_object();
    const auto* url = report.if_contains("url");
    const auto* position = report.if_contains("positionSeconds");
    // The address and the position are both required before anything is stored, so an incomplete
    // report leaves the earlier one whole.
    if (!url || !url->is_string() || !position || !position->is_number())
        return;
    url_ = url->get_string();
    position_seconds_ = position->to_number<double>();
    const auto* duration = report.if_contains("durationSeconds");
    // Cleared first, so that a report without a duration does not keep that of earlier media.
    duration_seconds_.reset();
    if (duration && duration->is_number())
        duration_seconds_ = duration->to_number<double>();
}

std::optional<boost::json::object> PlaybackReports::stopped() const
{
    if (url_.empty())
        return std::nullopt;
    boost::json::object args{{"url", url_}, {"playbackState", "stopped"}, {"positionSeconds", position_seconds_}};
    // An unknown duration is sent as JSON null; the key is present either way.
    args["durationSeconds"] = duration_seconds_ ? boost::json::value(*duration_seconds_) : boost::json::value();
    return args;
}

void WindowSessions::add(HeldSession session)
{
    // A session added twice is held once, so take does not have it stopped twice.
    if (std::find(held_.begin(), held_.end(), session) == held_.end())
        held_.push_back(std::move(session));
}

void WindowSessions::note_call(std::string_view command, const boost::json::value& args)
{
    auto stop = stop_command_of_stop(command);
    if (!stop || !args.is_object())
        return;
    const auto* id = args.get_object().if_contains("id");
    if (!id || !id->is_string())
        return;
    // Command and id must both match: a local stop leaves a stream session with the same id held.
    // An id that is not held changes nothing.
    std::erase(held_, HeldSession{std::string(*stop), std::string(id->get_string())});
}

std::vector<HeldSession> WindowSessions::take()
{
    return std::exchange(held_, {});
}

}  // namespace mirava::shell
