#pragma once
// Routes one whole HTTP request text to a description, a control action, a
// subscription stub (with the id it gave, "uuid:" and one from `ids`) or
// the logged 404. A cast's item takes its id from `ids` too and its
// received time from `wall_clock`. Runs with the renderer state
// locked; never fails, never waits.
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/uuid.h"
#include "runtime/diagnostics_log.h"
#include "upnp/renderer_state.h"
#include "upnp/control_actions.h"
#include "upnp/upnp_response.h"

namespace mirava::upnp {

RouteResult route_request(RendererState& renderer, std::string_view request, runtime::DiagnosticsLog& log,
                          const platform::IdSource& ids, const platform::WallClock& wall_clock);

}  // namespace mirava::upnp
