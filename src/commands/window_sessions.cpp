/*
 * Tracks what each window's page has playing and ends it when the window goes. A page's calls pass
 * through invoke, which notes stops and player reports before the command runs and picks new
 * sessions out of the replies. When a window goes, its entry leaves the book, and what the entry
 * still holds is turned into commands sent through the same table. The book is one map by window
 * serial behind a mutex, and replies under way refer to it only weakly.
 */
#include "commands/window_sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "app_state/transmux_manager.h"
#include "base/text.h"
#include "models/json_value.h"

namespace mirava::commands {

namespace {

// These names are both matched against the page's calls and invoked from here, so they must equal
// the names the table registers.
constexpr std::string_view STOP_STREAM = "stop_stream_playback";
constexpr std::string_view REPORT_PLAYER_STATE = "report_player_state";
constexpr std::string_view STOP_LOCAL = "stop_local_media_playback";

// Each prepare command and the command that ends its session.
// "stop_flv_playback" ends the same sessions as "stop_stream_playback".
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> PREPARE_COMMANDS = {{
    {"prepare_stream_playback", STOP_STREAM},
    {"prepare_flv_playback", STOP_STREAM},
    {"prepare_local_media_playback", STOP_LOCAL},
}};

std::optional<std::string_view> stop_command_of_prepare(std::string_view command)
{
    // The views returned point at string literals, so they stay valid after the call.
    for (const auto& [prepare, stop] : PREPARE_COMMANDS)
        if (prepare == command)
            return stop;
    return std::nullopt;
}

// The stop command a page's stop call stands for.
std::optional<std::string_view> stop_command_of_stop(std::string_view command)
{
    // Both names give one result because sessions are compared by stop command and id: one made by
    // prepare_flv_playback is held under "stop_stream_playback", and either stop call must find
    // it.
    if (command == STOP_STREAM || command == "stop_flv_playback")
        return STOP_STREAM;
    if (command == STOP_LOCAL)
        return STOP_LOCAL;
    return std::nullopt;
}

// One key or value of a form-encoded query: "+" is a space, every "%" starts
// an escape of two hexadecimal digits, and what it decodes to is UTF-8
// without a NUL; nothing otherwise.
std::optional<std::string> form_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            auto escaped = percent_escape_at(text, i);
            if (!escaped)
                return std::nullopt;
            c = *escaped;
            // Skips the two digits; the loop's own step passes the last of them. In "a%20b" the
            // "%" is at 1, so i becomes 3 and then 4, the "b".
            i += 2;
        }
        // Tested after decoding, so that "%00" is refused just as a raw NUL is.
        if (c == '\0')
            return std::nullopt;
        out.push_back(c);
    }
    // Checked on the whole text, since one character may be spread over several escapes, as in
    // "%C3%A9".
    if (!is_valid_utf8(out))
        return std::nullopt;
    return out;
}

// A value of a page address's form-encoded query (after "?", before "#"):
// the last one of the key. A query with a part that is not "key=value" (an
// empty part before the end among them) or that does not decode has none.
std::optional<std::string> query_value(std::string_view page_url, std::string_view key)
{
    auto query_start = page_url.find('?');
    if (query_start == std::string_view::npos)
        return std::nullopt;
    std::string_view query = page_url.substr(query_start + 1);
    // Without a "#", find gives npos and substr keeps the whole query.
    query = query.substr(0, query.find('#'));
    std::optional<std::string> value;
    for (std::size_t start = 0; start < query.size();) {
        // For the last part find gives npos, which min cuts to the query's size. "a=1&b=2" gives
        // the parts 0 to 3 and 4 to 7, then start is 8 and the loop ends. A single "&" at the end
        // adds no part, but "a=1&&" has an empty one.
        std::size_t end = std::min(query.find('&', start), query.size());
        std::string_view part = query.substr(start, end - start);
        start = end + 1;
        // Only the first "=" splits, so "url=a=b" has the value "a=b".
        auto equals = part.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        auto name = form_decode(part.substr(0, equals));
        auto decoded = form_decode(part.substr(equals + 1));
        if (!name || !decoded)
            return std::nullopt;
        if (*name == key)
            value = std::move(*decoded);
    }
    return value;
}

}  // namespace

std::optional<HeldSession> session_prepared_by(std::string_view command, std::string_view reply_json)
{
    // Looked up first, so that replies of other commands are not parsed at all.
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

// A missing or undecodable "url" leaves url_ empty, which stopped() takes as no media.
PlaybackReports::PlaybackReports(std::string_view page_url) : url_(query_value(page_url, "url").value_or("")) {}

void PlaybackReports::note_call(std::string_view command, const boost::json::value& args)
{
    if (command != REPORT_PLAYER_STATE || !args.is_object())
        return;
    const auto& report = args.get_object();
    const auto* url = report.if_contains("url");
    const auto* position = report.if_contains("positionSeconds");
    // An incomplete report is dropped whole, before any field changes, so a new url is never
    // paired with an older report's position.
    if (!url || !url->is_string() || !position || !position->is_number())
        return;
    url_ = url->get_string();
    position_seconds_ = position->to_number<double>();
    const auto* duration = report.if_contains("durationSeconds");
    // Cleared first, so that a report without a duration does not keep the one before it.
    duration_seconds_.reset();
    if (duration && duration->is_number())
        duration_seconds_ = duration->to_number<double>();
}

std::optional<boost::json::object> PlaybackReports::stopped() const
{
    if (url_.empty())
        return std::nullopt;
    boost::json::object args{{"url", url_}, {"playbackState", "stopped"}, {"positionSeconds", position_seconds_}};
    // An unknown duration is sent as an explicit null, which is what a default JSON value is.
    args["durationSeconds"] = duration_seconds_ ? boost::json::value(*duration_seconds_) : boost::json::value();
    return args;
}

void HeldSessions::add(HeldSession session)
{
    // A session already held is not added again, so the window's end sends one stop for it.
    if (std::find(held_.begin(), held_.end(), session) == held_.end())
        held_.push_back(std::move(session));
}

void HeldSessions::note_call(std::string_view command, const boost::json::value& args)
{
    auto stop = stop_command_of_stop(command);
    if (!stop || !args.is_object())
        return;
    const auto* id = args.get_object().if_contains("id");
    if (!id || !id->is_string())
        return;
    // Removes the equal entry; a stop for a session not held changes nothing.
    std::erase(held_, HeldSession{std::string(*stop), std::string(id->get_string())});
}

std::vector<HeldSession> HeldSessions::take()
{
    // The exchange leaves held_ empty for certain, which a plain move does not promise.
    return std::exchange(held_, {});
}

// What the windows hold; the lock is never held while a command is invoked.
struct WindowSessions::Book {
    struct Window {
        std::string label;
        HeldSessions sessions;
        PlaybackReports reports;
    };

    const CommandTable* table;
    runtime::DiagnosticsLog& log;
    // Guards `windows` alone; the table pointer and the log reference are set once, at
    // construction.
    std::mutex mutex;
    std::map<std::uint64_t, Window> windows;  // by serial

    // A session made for a window that has gone has no page left to stop it.
    void hold(const PageWindowRef& window, HeldSession session, const std::shared_ptr<app_state::Application>& app)
    {
        {
            // The inner scope releases the lock before stop() invokes a command. The session is
            // moved only when the window is found, so it is still whole for the stop below.
            std::lock_guard lock(mutex);
            if (auto it = windows.find(window.serial); it != windows.end()) {
                it->second.sessions.add(std::move(session));
                return;
            }
        }
        stop(window.label, {std::move(session)}, app);
    }

    // What a window's page left running when the window went.
    void stop(const std::string& label, const std::vector<HeldSession>& sessions,
              const std::shared_ptr<app_state::Application>& app) const
    {
        if (!table || !app)
            return;
        for (const auto& s : sessions) {
            log.append(fmt::format("shell stopped a session its window left label={} command={} id={}",
                                   cut_for_log(label), s.stop_command, cut_for_log(s.id)));
            // Goes to the table directly, since the window's entry is already gone and there is
            // nothing left to note the call in. Nobody waits for the reply, so it is dropped.
            table->invoke(s.stop_command, boost::json::object{{"id", s.id}}, app, [](CommandReply) {});
        }
    }

    // A page closed by the shell did not get to report its end: the phones
    // would read it as playing until the next cast.
    void report_stopped(const std::string& label, boost::json::object report,
                        const std::shared_ptr<app_state::Application>& app) const
    {
        if (!table || !app)
            return;
        log.append(fmt::format("shell reported stopped for a window it closed label={}", cut_for_log(label)));
        table->invoke(REPORT_PLAYER_STATE, std::move(report), app, [](CommandReply) {});
    }
};

WindowSessions::WindowSessions(const CommandTable* table, runtime::DiagnosticsLog& log)
    : book_(std::make_shared<Book>(table, log))
{
}

WindowSessions::~WindowSessions() = default;

void WindowSessions::window_opened(const PageWindowRef& window, std::string_view launch_address,
                                   const std::shared_ptr<app_state::Application>& app)
{
    Book::Window opened{window.label, {}, PlaybackReports(launch_address)};
    if (auto handed = session_handed_over(launch_address)) {
        if (app)
            app->transmux().claim(handed->id);
        opened.sessions.add(std::move(*handed));
    }
    // The entry is finished before the lock is taken, so other threads see the window with its
    // handed-over session or not at all.
    std::lock_guard lock(book_->mutex);
    book_->windows.insert_or_assign(window.serial, std::move(opened));
}

bool WindowSessions::invoke(const PageWindowRef& window, std::string_view command, boost::json::value args,
                            std::shared_ptr<app_state::Application> app, std::function<void(CommandReply)> reply) const
{
    if (!book_->table || !app)
        return false;
    {
        // Noted before the table gets the call, because `args` is moved into it below.
        std::lock_guard lock(book_->mutex);
        if (auto it = book_->windows.find(window.serial); it != book_->windows.end()) {
            it->second.sessions.note_call(command, args);
            it->second.reports.note_call(command, args);
        }
    }
    // The call keeps the application until it ends; the reply holds neither
    // it nor the book.
    std::weak_ptr<Book> weak_book = book_;
    std::weak_ptr<app_state::Application> weak_app = app;
    return book_->table->invoke(
        command, std::move(args), app,
        [weak_book, weak_app, window, command = std::string(command), reply = std::move(reply)](CommandReply result) {
            if (result) {
                auto session = session_prepared_by(command, *result);
                auto book = weak_book.lock();
                if (session && book)
                    book->hold(window, std::move(*session), weak_app.lock());
            }
            // Comes last, because the move gives away the result that was read above. Errors and
            // replies without a session pass through here too.
            reply(std::move(result));
        });
}

void WindowSessions::window_gone(const PageWindowRef& window, bool page_reported_nothing,
                                 const std::shared_ptr<app_state::Application>& app)
{
    std::optional<Book::Window> gone;
    {
        // Taking the entry out under the lock settles the race with a prepare's reply: one that
        // came earlier has its session in the entry and is stopped below, and one that comes later
        // finds no window, so hold() stops it.
        std::lock_guard lock(book_->mutex);
        if (auto node = book_->windows.extract(window.serial))
            gone = std::move(node.mapped());
    }
    // An unknown serial, or a second call for the same window, ends here and sends nothing.
    if (!gone)
        return;
    auto left = gone->sessions.take();
    // The report is sent before the stops, and is left out when stopped() has no media to name.
    if (auto stopped = page_reported_nothing ? gone->reports.stopped() : std::nullopt)
        book_->report_stopped(gone->label, std::move(*stopped), app);
    book_->stop(gone->label, left, app);
}

}  // namespace mirava::commands
