/*
 * Builds the media functions the receiver hand-off calls, and lets overlapping kind probes of one
 * URL share a single result. The first caller for a URL registers a watch channel and runs the
 * probe; later callers copy the receiver and wait on it.
 */
#include "app_state/media_services.h"

#include <map>
#include <mutex>

#include "app_state/transmux_manager.h"
#include "runtime/watch.h"
#include "stream_analyzer/hls_variants.h"
#include "stream_analyzer/stream_kind.h"

namespace mirava::app_state {

namespace asio = boost::asio;

namespace {

// A plain coroutine taking the manager by value: its frame holds the pointer, so the preparation
// survives the function object that started it.
asio::awaitable<std::optional<models::PreparedStream>> prewarm(std::shared_ptr<TransmuxManager> transmux,
                                                               models::CastMediaItem item)
{
    co_return co_await transmux->prewarm(std::move(item));
}

// The running probes by URL; each carries its answer once it has one.
struct RunningProbes {
    using Answer = std::optional<models::StreamKind>;
    KindProbe probe;
    std::mutex mutex;
    std::map<std::string, runtime::WatchReceiver<Answer>> running;
};

asio::awaitable<models::StreamKind> probe_shared(std::shared_ptr<RunningProbes> probes, std::string url)
{
    std::optional<runtime::WatchSender<RunningProbes::Answer>> lead;
    runtime::WatchReceiver<RunningProbes::Answer> answer;
    {
        // Lookup and insertion happen under one hold, so two simultaneous calls cannot both become
        // the leader. Nothing is awaited while this mutex is held.
        std::lock_guard lock(probes->mutex);
        if (auto it = probes->running.find(url); it != probes->running.end()) {
            answer = it->second;
        } else {
            auto [sender, receiver] = runtime::make_watch<RunningProbes::Answer>(std::nullopt);
            probes->running.emplace(url, std::move(receiver));
            lead.emplace(std::move(sender));
        }
    }
    if (!lead) {
        // The value is read before waiting, since the answer may have arrived already. A false
        // result from changed() means the sender went away, which leads to the caller's own probe
        // below.
        for (;;) {
            if (auto kind = answer.borrow())
                co_return *kind;
            if (!co_await answer.changed())
                break;
        }
        co_return co_await probes->probe(std::move(url));
    }
    // However the probe ends, a later call starts another; the entry goes
    // before the answer, so that no call finds an entry that will never
    // answer.
    struct Leave {
        // If the coroutine is destroyed during the probe, this guard still runs before `lead` is
        // destroyed, because `lead` was declared earlier. Waiters thus see the channel close only
        // after the entry is gone.
        RunningProbes& probes;
        const std::string& url;
        ~Leave()
        {
            std::lock_guard lock(probes.mutex);
            probes.running.erase(url);
        }
    };
    models::StreamKind kind{};
    {
        Leave leave{*probes, url};
        // The URL is copied here, not moved, because the guard still needs it as the key to erase.
        kind = co_await probes->probe(url);
    }
    lead->send(kind);
    co_return kind;
}

}  // namespace

KindProbe share_overlapping_probes(KindProbe probe)
{
    auto probes = std::make_shared<RunningProbes>();
    probes->probe = std::move(probe);
    return [probes](std::string url) { return probe_shared(probes, std::move(url)); };
}

MediaServices default_media_services()
{
    // Every URL here came from a phone on the LAN.
    return MediaServices{
        share_overlapping_probes([](std::string url) {
            return mirava::stream_analyzer::detect_stream_kind(std::move(url), stream_analyzer::UrlOrigin::lan_peer);
        }),
        [](std::string url) {
            return mirava::stream_analyzer::detect_hls_variants(std::move(url), stream_analyzer::UrlOrigin::lan_peer);
        }, {}};
}

std::function<asio::awaitable<std::optional<models::PreparedStream>>(models::CastMediaItem item)> prewarm_on(
    std::shared_ptr<TransmuxManager> transmux)
{
    return [transmux = std::move(transmux)](models::CastMediaItem item) { return prewarm(transmux, std::move(item)); };
}

}  // namespace mirava::app_state
