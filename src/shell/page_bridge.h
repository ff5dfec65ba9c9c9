#pragma once
// The page side of the shell as text: the script put into every page before
// its own scripts run, the messages pages send, and the scripts that carry
// replies' companions (events) back.
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mirava::shell {

// The scheme of the application's own origin, which serves the embedded
// pages (see is_app_uri).
inline constexpr std::string_view APP_SCHEME = "mirava";

bool is_app_uri(std::string_view uri);

// A page address a window may open: a path of the application ("/player.html?x",
// "index.html") or an address on its origin. Anything else is refused.
Result<std::string> resolve_app_page(std::string_view url);

// JSON text (write_json_value); invalid UTF-8 in strings becomes U+FFFD
// instead of failing.
std::string json_text(const boost::json::value& value);

// Message handler names the bridge script posts to.
inline constexpr std::string_view INVOKE_CHANNEL = "lumexInvoke";
inline constexpr std::string_view READY_CHANNEL = "lumexReady";

// Defines __LUMEX_INTERNALS__ (invoke, transformCallback, metadata with the
// view's label), __LUMEX__ and the drag-region handling.
std::string page_bridge_script(std::string_view window_label);

struct PageCall {
    std::string command;
    boost::json::value args;
};

// A page's message: JSON text {"cmd": text, "args": object}, lists and
// objects nested at most 512 deep.
Result<PageCall> parse_page_call(std::string_view message);

// Calls the page callback `handler` with {event, id, payload}.
std::string event_delivery_script(std::int64_t handler, std::string_view event, std::int64_t listener_id,
                                  std::string_view payload_json);

struct EventDelivery {
    std::int64_t handler;
    std::string event;
    std::int64_t listener_id;
    std::string payload_json;
};

// The body of an async function that delivers each event as
// event_delivery_script does and returns true once every callback is done
// with its event (failed ones too).
std::string event_handling_body(const std::vector<EventDelivery>& deliveries);

// What the page's invoke promise unwraps: {"ok": reply} or {"err": text}.
std::string reply_ok(std::string_view reply_json);
std::string reply_error(std::string_view text);

}  // namespace mirava::shell
