#pragma once
// Event fan-out to one page: the listeners its script registered and the
// events held for it until the page says it is ready. Delivery is a script
// run in the page; what runs it is handed in.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/page_bridge.h"

namespace mirava::shell {

// A page that never becomes ready must not hold events without bound.
inline constexpr std::size_t MAX_QUEUED_EVENTS = 512;

// Letters, digits, "-", "/", ":" and "_"; not empty.
bool valid_event_name(std::string_view name);

// The payload as it goes to the pages: the sender's JSON text unchanged, so
// that records keep the member order their writer gave them; "null" for an
// empty text. Anything that is not one JSON value is refused: the text is
// put into a script, and only data may reach it.
Result<std::string_view> checked_event_payload(std::string_view payload_json);

struct Listener {
    std::int64_t id;
    std::string event;
    std::int64_t handler;                     // the page's callback number
    std::optional<std::string> target_label;  // none: any window's events
};

class PageEvents {
public:
    using RunScript = std::function<void(const std::string& script)>;

    PageEvents(std::string label, RunScript run_script);

    void listen(Listener listener);
    void unlisten(std::int64_t id);
    bool has_listener(std::string_view event) const;

    // To every listener of `event` at once.
    void deliver(std::string_view event, std::string_view payload_json);
    // What deliver would send, for a caller that waits for the page to be
    // done with it.
    std::vector<EventDelivery> deliveries(std::string_view event, std::string_view payload_json) const;
    // At once when the page is ready, else once it is (beyond the bound the
    // oldest held event goes).
    void send(std::string event, std::string payload_json);

    bool ready() const { return ready_; }
    // The page's receiving side is in place: the held events go out in order.
    void mark_ready();
    // A new document has none of the old one's callbacks.
    void reset();

private:
    bool matches(const Listener& l, std::string_view event) const;

    std::string label_;
    RunScript run_script_;
    bool ready_ = false;
    std::deque<std::pair<std::string, std::string>> queued_;
    std::vector<Listener> listeners_;
};

}  // namespace mirava::shell
