#pragma once
// The application side of the renderer: received media enter the list and
// the windows, auto play and the repeat filter decide what plays, live
// streams are prepared, kinds and variants are probed, and "mirava-play"
// goes out. Each event and each status change runs as a task of the
// receiver that reported it.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/media_services.h"
#include "upnp/renderer_state.h"
#include "models/records.h"
#include "runtime/task_group.h"
#include "runtime/work_backlog.h"

namespace mirava::app_state {
class Application;
class AppState;

// The two callables handed to the renderer; each call spawns its task into
// `tasks` (the receiver's, so that a stop ends it), which keeps the
// application for as long as it runs. The callables themselves do not: an
// event that comes after the application has gone is dropped. Each media
// event's task is counted in `hand_offs` (when given) until it ends. The
// hand-off uses the media services of the application's receiver control.
upnp::MediaEventCallback make_media_event_callback(std::weak_ptr<Application> app,
                                                   std::shared_ptr<runtime::TaskGroup> tasks,
                                                   std::shared_ptr<runtime::WorkBacklog> hand_offs = nullptr);
upnp::ServiceStatusCallback make_service_status_callback(std::weak_ptr<Application> app,
                                                         std::shared_ptr<runtime::TaskGroup> tasks);

boost::asio::awaitable<void> handle_received_media(std::shared_ptr<Application> app, models::CastMediaItem item);
boost::asio::awaitable<void> handle_play_request(std::shared_ptr<Application> app, std::string url);
boost::asio::awaitable<void> apply_service_status(std::shared_ptr<Application> app, models::ServiceStatus status);

}  // namespace mirava::app_state
