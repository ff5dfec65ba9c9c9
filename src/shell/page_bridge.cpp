/*
 * Holds both sides of the conversation between a page and the shell. The script gives the page
 * invoke(), which posts {cmd, args} as JSON text; parse_page_call() reads that text, and
 * reply_ok() or reply_error() builds the answer that invoke() returns or throws. Events go the
 * other way: the page registers a callback under a number, and the delivery functions build script
 * that calls it by that number. resolve_app_page() limits which addresses a window may open.
 */
#include "shell/page_bridge.h"

#include <fmt/format.h>

#include "models/json.h"
#include "models/json_value.h"

namespace mirava::shell {

namespace {

// The application's own origin: the embedded pages are served on it.
constexpr std::string_view APP_ORIGIN = "mirava://localhost/";

// Kept in one piece so that it reads as the script the page gets. The label
// is the only part that differs between windows.
constexpr std::string_view BRIDGE_SCRIPT = R"JS((function () {
  'use strict';
  if (window.__LUMEX_INTERNALS__) return;
  const label = __LABEL__;
  const handlers = window.webkit.messageHandlers;
  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(callback, once) {
    const id = nextCallback++;
    callbacks.set(id, { callback, once: Boolean(once) });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Settles once the callback is done with the message, also when it
  // fails; never rejects.
  function deliverAndWait(id, message) {
    const entry = callbacks.get(id);
    if (!entry) return Promise.resolve();
    if (entry.once) callbacks.delete(id);
    try {
      return Promise.resolve(entry.callback(message)).then(
        () => undefined,
        (e) => console.error(e),
      );
    } catch (e) {
      console.error(e);
      return Promise.resolve();
    }
  }

  function deliver(id, message) {
    deliverAndWait(id, message);
  }

  async function invoke(cmd, args, options) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      throw 'Command ' + cmd + ' got arguments that cannot be sent: ' + e;
    }
    const reply = await handlers.lumexInvoke.postMessage(message);
    if (reply && Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
    throw reply && reply.err !== undefined ? reply.err : 'Command ' + cmd + ' got no reply';
  }

  const internals = {
    invoke,
    transformCallback,
    unregisterCallback,
    metadata: { currentWindow: { label }, currentWebview: { label, windowLabel: label } },
  };
  Object.defineProperty(internals, '__deliver', { value: deliver });
  Object.defineProperty(internals, '__deliverAndWait', { value: deliverAndWait });
  Object.defineProperty(window, '__LUMEX_INTERNALS__', { value: Object.freeze(internals) });

  window.__LUMEX__ = {
    core: { invoke, transformCallback },
    opener: {
      openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url, with: openWith }),
      openPath: (path, openWith) => invoke('plugin:opener|open_path', { path, with: openWith }),
      revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }),
    },
  };

  // A left press right on a marked element starts a window drag; a double
  // press toggles maximise. Presses on its children are the page's own.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-lumex-drag-region')) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd, { label }).catch((err) => console.error(err));
  });

  window.addEventListener('load', () => handlers.lumexReady.postMessage(''));
})();
)JS";

}  // namespace

std::string json_text(const boost::json::value& value)
{
    return models::write_json_value(value);
}

bool is_app_uri(std::string_view uri)
{
    // The slash that ends APP_ORIGIN matters: without it, an address on a host such as
    // "localhost.example" would pass as well.
    return uri.rfind(APP_ORIGIN, 0) == 0;
}

Result<std::string> resolve_app_page(std::string_view url)
{
    if (is_app_uri(url))
        return std::string(url);
    const auto scheme_end = url.find(':');
    const auto path_start = url.find_first_of("/?#");
    const bool has_scheme = scheme_end != std::string_view::npos && (path_start == std::string_view::npos || scheme_end < path_start);
    // A leading "//" would name another host. Backslashes are refused anywhere in the address,
    // because URL parsers can treat them as slashes.
    if (has_scheme || url.rfind("//", 0) == 0 || url.find('\\') != std::string_view::npos)
        return make_error("window.foreign_url", fmt::format("Only the application's own pages can be opened in a window, not {}.", url));
    while (!url.empty() && url.front() == '/')
        url.remove_prefix(1);
    return std::string(APP_ORIGIN) + std::string(url.empty() ? std::string_view("index.html") : url);
}

// Fills in the label as a quoted string, so a label with quotes in it cannot break the script. The
// script must contain the placeholder, because replace() throws if find() comes back empty-handed.
// The script returns early when __LUMEX_INTERNALS__ exists, so running it twice in one page does
// no harm.
std::string page_bridge_script(std::string_view window_label)
{
    std::string script(BRIDGE_SCRIPT);
    const std::string placeholder = "__LABEL__";
    script.replace(script.find(placeholder), placeholder.size(), models::json_quote(window_label));
    return script;
}

Result<PageCall> parse_page_call(std::string_view message)
{
    // Nesting is measured on the raw text, before the parser gets to work on the message.
    if (models::json_nests_deeper_than(message))
        return make_error("bridge.too_deep", fmt::format("The page sent a message nested deeper than {} levels.",
                                                         models::MAX_JSON_NESTING));
    auto parsed = models::read_json_value(message);
    if (!parsed || !parsed->is_object())
        return make_error("bridge.malformed", "The page sent a message the shell cannot read.");
    auto& members = parsed->get_object();
    const auto* cmd = members.if_contains("cmd");
    if (!cmd || !cmd->is_string() || cmd->get_string().empty())
        return make_error("bridge.malformed", "The page sent a call without a command name.");
    // The name is copied, so the call does not depend on `parsed`. Arguments start as an empty
    // object, which is what a missing or null "args" leaves in place; code that handles a call can
    // therefore rely on an object.
    PageCall call{std::string(cmd->get_string()), boost::json::object()};
    auto* args = members.if_contains("args");
    if (args && !args->is_null()) {
        if (!args->is_object())
            return make_error("bridge.bad_args",
                              "Command " + call.command + " needs its arguments as an object.");
        call.args = std::move(*args);
    }
    return call;
}

namespace {

// Builds one call into the page's script. Handler 7, event "tick", listener 3 and no payload give
// window.__LUMEX_INTERNALS__.__deliver(7, {"event":"tick","id":3,"payload":null}). The payload is
// inserted as it stands, so it must be valid JSON, whereas the event name is quoted here.
std::string delivery_call(std::string_view function, std::int64_t handler, std::string_view event,
                          std::int64_t listener_id, std::string_view payload_json)
{
    std::string payload(payload_json.empty() ? std::string_view("null") : payload_json);
    return "window.__LUMEX_INTERNALS__." + std::string(function) + "(" + std::to_string(handler) +
           ", {\"event\":" + models::json_quote(event) + ",\"id\":" +
           std::to_string(listener_id) + ",\"payload\":" + payload + "})";
}

}  // namespace

// For events nobody waits on: __deliver drops the promise, and a handler number the page has since
// unregistered is ignored.
std::string event_delivery_script(std::int64_t handler, std::string_view event, std::int64_t listener_id,
                                  std::string_view payload_json)
{
    return delivery_call("__deliver", handler, event, listener_id, payload_json) + ";";
}

// Forms the body of an async function, since it uses await and return at its top level. The
// handlers are started in order and then awaited together. __deliverAndWait never rejects, so a
// failing handler neither stops the others nor prevents the final true; an empty list yields true
// at once.
std::string event_handling_body(const std::vector<EventDelivery>& deliveries)
{
    std::string calls;
    for (const auto& d : deliveries) {
        if (!calls.empty())
            calls += ", ";
        calls += delivery_call("__deliverAndWait", d.handler, d.event, d.listener_id, d.payload_json);
    }
    return "await Promise.all([" + calls + "]); return true;";
}

std::string reply_ok(std::string_view reply_json)
{
    // invoke() looks for the key "ok", so a command without a result must still send one; null
    // also keeps the text valid JSON.
    return "{\"ok\":" + std::string(reply_json.empty() ? std::string_view("null") : reply_json) + "}";
}

// invoke() throws this text as a plain string, not as an Error object.
std::string reply_error(std::string_view text)
{
    return "{\"err\":" + models::json_quote(text) + "}";
}

}  // namespace mirava::shell
