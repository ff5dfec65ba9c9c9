/*
 * Keeps one page's listeners and turns events into scripts run in that page. `send` delivers at
 * once when the page is ready and otherwise queues until `mark_ready`; `reset` goes back to
 * waiting. `deliver` and `deliveries` choose listeners by the same test, one running the scripts,
 * the other returning their data. The name and payload checks are free functions that the class
 * does not call itself.
 */
#include "shell/page_events.h"

#include "models/json_value.h"
#include "shell/page_bridge.h"

namespace mirava::shell {

namespace {

bool is_name_char(char c)
{
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || c == '-' || c == '/' || c == ':' || c == '_';
}

}  // namespace

bool valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!is_name_char(c))
            return false;
    return true;
}

Result<std::string_view> checked_event_payload(std::string_view payload_json)
{
    if (payload_json.empty())
        return std::string_view("null");
    // The JSON reader takes a NUL byte for the end of its input; the script
    // would end there too.
    if (payload_json.find('\0') != std::string_view::npos || !models::read_json_value(payload_json))
        return make_error("event.not_json", "The event's payload is not JSON.");
    // Still a view of the caller's buffer, which must outlive the result.
    return payload_json;
}

PageEvents::PageEvents(std::string label, RunScript run_script)
    : label_(std::move(label)), run_script_(std::move(run_script))
{
}

void PageEvents::listen(Listener listener)
{
    listeners_.push_back(std::move(listener));
}

void PageEvents::unlisten(std::int64_t id)
{
    std::erase_if(listeners_, [&](const Listener& l) { return l.id == id; });
}

bool PageEvents::matches(const Listener& l, std::string_view event) const
{
    // A listener targeting "a" gets nothing in the page labelled "b".
    return l.event == event && (!l.target_label || *l.target_label == label_);
}

bool PageEvents::has_listener(std::string_view event) const
{
    for (const auto& l : listeners_)
        if (matches(l, event))
            return true;
    return false;
}

void PageEvents::deliver(std::string_view event, std::string_view payload_json)
{
    // Walks the live list, so `run_script_` must not add or remove listeners before it returns.
    for (const auto& l : listeners_)
        if (matches(l, event))
            run_script_(event_delivery_script(l.handler, event, l.id, payload_json));
}

std::vector<EventDelivery> PageEvents::deliveries(std::string_view event, std::string_view payload_json) const
{
    std::vector<EventDelivery> found;
    for (const auto& l : listeners_)
        if (matches(l, event))
            found.push_back(EventDelivery{l.handler, std::string(event), l.id, std::string(payload_json)});
    return found;
}

void PageEvents::send(std::string event, std::string payload_json)
{
    if (ready_) {
        deliver(event, payload_json);
        return;
    }
    // With 512 held, the next event pushes out the first and the count stays 512.
    if (queued_.size() >= MAX_QUEUED_EVENTS)
        queued_.pop_front();
    queued_.emplace_back(std::move(event), std::move(payload_json));
}

void PageEvents::mark_ready()
{
    ready_ = true;
    // Moved to a local so that the loop does not depend on `queued_`; a second call finds nothing
    // to resend.
    auto queued = std::move(queued_);
    queued_.clear();
    for (const auto& [event, payload] : queued)
        deliver(event, payload);
}

void PageEvents::reset()
{
    // `queued_` is kept: events still held go out when the new document reports ready, to the
    // listeners registered by then.
    ready_ = false;
    listeners_.clear();
}

}  // namespace mirava::shell
