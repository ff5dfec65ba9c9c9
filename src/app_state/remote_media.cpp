#include "app_state/remote_media.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames
// (its frames use their own operator new and delete in pairs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "app_state/app_state.h"
#include "app_state/application.h"
#include "base/text.h"
#include "http_client/http_client.h"
#include "models/json.h"
#include "models/media_rules.h"
#include "models/url_rules.h"
#include "runtime/diagnostics_log.h"
#include "runtime/task_group.h"
#include "stream_analyzer/stream_kind.h"
#include "urls/normalize.h"
#include "urls/schemes.h"

namespace mirava::app_state {

namespace asio = boost::asio;

namespace {

bool is_live_stream(const models::CastMediaItem& item)
{
    return item.stream_kind == models::StreamKind::live &&
           (models::is_flv_url(item.url) || models::is_m3u8_url(item.url));
}

// The play event comes after the state event that carries `announced`, the
// last state request its hand-off made (by default every request made so
// far), never before; it waits for no later one.
void send_play_event(const Application& app, models::CastMediaItem item, std::optional<models::PreparedStream> prepared,
                     std::optional<std::uint64_t> announced = std::nullopt)
{
    app.state().send_after_state(
        app, "mirava-play",
        models::write_play_event_payload(models::PlayEventPayload{std::move(item), std::move(prepared)}), announced);
}

// A phone that names this machine's own loopback (or a local file) would
// have us request services it cannot reach itself: such an item is kept
// and handed on, but nothing is probed, fetched or prepared for it here.
bool fetches_allowed(const Application& app, const std::string& url)
{
    if (!http_client::names_local_host(url))
        return true;
    app.log().append(fmt::format("DLNA media names a local host, not fetched url={}", url_for_log(url)));
    return false;
}

// Stores the variants on every received item with the URL's key (where
// they differ) and returns the first such item as it now stands.
asio::awaitable<std::optional<models::CastMediaItem>> update_variants_for_url(
    AppState& state, std::string url, std::vector<models::MediaVariant> variants)
{
    const std::string key = urls::normalize_url(url);
    auto matches = [&key](const models::CastMediaItem& item) { return urls::normalize_url(item.url) == key; };
    std::optional<models::CastMediaItem> first;
    auto inner = co_await state.lock();
    for (auto& item : inner->received_items) {
        if (!matches(item))
            continue;
        if (!models::variants_equal(item.variants, variants))
            item.variants = variants;
        if (!first)
            first = item;
    }
    if (!first)
        co_return first;
    // Longer variant lists may push older items out (or, for the newest
    // item, be cut); the item is returned as it now stands.
    models::bound_received_items(inner->received_items);
    auto& items = inner->received_items;
    if (auto it = std::find_if(items.begin(), items.end(), matches); it != items.end())
        first = *it;
    co_return first;
}

}  // namespace

namespace {

asio::awaitable<void> counted(runtime::WorkBacklog::Entry, asio::awaitable<void> work) { co_await std::move(work); }

asio::awaitable<void> handle_remote_media_event(std::shared_ptr<Application> app, upnp::RemoteMediaEvent event)
{
    if (auto* media = std::get_if<upnp::RemoteMediaEvent::MediaItem>(&event.value))
        co_await handle_received_media(std::move(app), std::move(media->item));
    else if (auto* play = std::get_if<upnp::RemoteMediaEvent::PlayRequested>(&event.value))
        co_await handle_play_request(std::move(app), std::move(play->url));
}

}  // namespace

upnp::MediaEventCallback make_media_event_callback(std::weak_ptr<Application> app,
                                                   std::shared_ptr<runtime::TaskGroup> tasks,
                                                   std::shared_ptr<runtime::WorkBacklog> hand_offs)
{
    return std::make_shared<const std::function<void(upnp::RemoteMediaEvent)>>(
        [app = std::move(app), tasks = std::move(tasks), hand_offs = std::move(hand_offs)](upnp::RemoteMediaEvent event) {
            auto running = app.lock();
            if (!running)
                return;
            auto executor = running->executor();
            tasks->spawn(executor,
                         counted(runtime::WorkBacklog::enter(hand_offs),
                                 handle_remote_media_event(std::move(running), std::move(event))),
                         "remote media");
        });
}

upnp::ServiceStatusCallback make_service_status_callback(std::weak_ptr<Application> app,
                                                         std::shared_ptr<runtime::TaskGroup> tasks)
{
    return std::make_shared<const std::function<void(models::ServiceStatus)>>(
        [app = std::move(app), tasks = std::move(tasks)](models::ServiceStatus status) {
            auto running = app.lock();
            if (!running)
                return;
            auto executor = running->executor();
            tasks->spawn(executor, apply_service_status(std::move(running), std::move(status)), "service status");
        });
}

asio::awaitable<void> apply_service_status(std::shared_ptr<Application> app, models::ServiceStatus status)
{
    AppState& state = app->state();
    {
        auto inner = co_await state.lock();
        inner->service = std::move(status);
    }
    co_await emit_state(*app);
}

asio::awaitable<void> handle_received_media(std::shared_ptr<Application> app, models::CastMediaItem item)
{
    AppState& state = app->state();
    const MediaServices& services = app->receiver().media();
    // Cut as the list keeps it, so the play event carries what is listed.
    models::bound_received_item(item);
    bool allowed = false;
    {
        auto inner = co_await state.lock();
        models::CastMediaItem copy = item;
        const std::string key = models::media_key(copy);
        models::insert_received_item(inner->received_items, inner->downloads, std::move(copy), key);
        // With auto play off the repeat record is neither read nor changed.
        if (inner->settings.auto_play)
            allowed = models::accept_remote_play(inner->last_remote_play, key, app->clock().now());
    }
    std::uint64_t announced = co_await state.announce(*app);

    models::CastMediaItem current = (co_await state.find_item_by_url(item.url)).value_or(item);
    const std::string& url = item.url;
    if (!fetches_allowed(*app, url)) {
        if (allowed)
            send_play_event(*app, std::move(current), std::nullopt, announced);
        co_return;
    }
    bool sent = false;
    // An HLS playlist is live only when its playlist says so: a master of
    // on-demand variants without a marker in its URL would otherwise be
    // prepared as live and start near its end. So its kind probe comes
    // first; an FLV stream is announced before any probe, to start at once.
    const bool hls = models::is_m3u8_url(url);
    auto announce_live = [&]() -> asio::awaitable<void> {
        if (!allowed || sent || !is_live_stream(current))
            co_return;
        auto prepared = co_await services.prewarm_stream_playback(current);
        send_play_event(*app, current, std::move(prepared), announced);
        sent = true;
    };

    if (!hls)
        co_await announce_live();

    if (hls || (urls::is_http_url(url) && !models::is_flv_url(url))) {
        const models::StreamKind kind = co_await services.detect_stream_kind(url);
        bool changed = false;
        if (auto updated = co_await state.update_stream_kind_for_url(url, kind, &changed)) {
            current = std::move(*updated);
            // A probe that confirms the listed kind has nothing to tell the
            // windows that the listing's event does not: it asks for no
            // event of its own, and a play waits for no later window.
            if (changed)
                announced = co_await state.announce(*app);
        } else {
            // Removed meanwhile: what is announced still carries the probed kind.
            current.stream_kind = kind;
        }
    }
    if (hls)
        co_await announce_live();

    if (hls) {
        auto variants = co_await services.detect_hls_variants(url);
        if (!variants.empty()) {
            if (auto found = co_await update_variants_for_url(state, url, std::move(variants))) {
                current = std::move(*found);
                announced = co_await state.announce(*app);
            }
        }
    }

    if (allowed && !sent)
        send_play_event(*app, std::move(current), std::nullopt, announced);
}

asio::awaitable<void> handle_play_request(std::shared_ptr<Application> app, std::string url)
{
    AppState& state = app->state();
    const MediaServices& services = app->receiver().media();
    // The repeat filter judges the Play as of its arrival, not as of the
    // end of the probe below.
    const auto arrived = app->clock().now();
    auto found = co_await state.find_item_by_url(url);
    models::CastMediaItem current = found ? std::move(*found) : models::new_received_item(url, std::nullopt, app->ids(), app->wall_clock());
    auto ignore = [&] {
        app->log().append(fmt::format("DLNA remote play ignored non-stream url={}", url_for_log(current.url)));
    };
    if (!is_live_stream(current)) {
        ignore();
        co_return;
    }
    const bool local = http_client::names_local_host(current.url);
    // Only a playlist that reads as live is prepared as live (the listed
    // item's kind may still be the URL's guess while its own probe runs).
    if (!local && models::is_m3u8_url(current.url)) {
        current.stream_kind = co_await services.detect_stream_kind(current.url);
        if (!is_live_stream(current)) {
            ignore();
            co_return;
        }
    }
    bool ok = false;
    {
        auto inner = co_await state.lock();
        ok = models::accept_remote_play(inner->last_remote_play, models::media_key(current), arrived);
    }
    if (!ok) {
        app->log().append(fmt::format("DLNA remote play suppressed duplicate title={} url={}",
                                      cut_for_log(current.title), url_for_log(current.url)));
        co_return;
    }
    if (!fetches_allowed(*app, current.url)) {
        send_play_event(*app, std::move(current), std::nullopt);
        co_return;
    }
    auto prepared = co_await services.prewarm_stream_playback(current);
    send_play_event(*app, std::move(current), std::move(prepared));
}

}  // namespace mirava::app_state
