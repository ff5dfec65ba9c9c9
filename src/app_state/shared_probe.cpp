/*
 * Wraps a kind probe so that overlapping calls with the same URL text share one run. The first
 * call stores a watch receiver in the map under the URL and runs the probe; later calls copy that
 * receiver and suspend on it until the answer comes through the watch.
 */
#include "app_state/shared_probe.h"

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames
// (its frames use their own operator new and delete in pairs).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/watch.h"

namespace mirava::dlna {

namespace asio = boost::asio;

namespace {

using Answer = std::optional<StreamKind>;

struct Running {
    std::mutex mutex;
    std::map<std::string, runtime::WatchReceiver<Answer>, std::less<>> probes;
};

// Removes the leader's entry however its probe ends (answer, exception or
// abort); its sender is dropped after it, which wakes the waiting calls.
class Leading {
public:
    Leading(std::shared_ptr<Running> running, std::string url, runtime::WatchSender<Answer> sender)
        : running_(std::move(running)), url_(std::move(url)), sender_(std::move(sender))
    {
    }
    Leading(const Leading&) = delete;
    Leading& operator=(const Leading&) = delete;
    ~Leading()
    {
        std::lock_guard lock(running_->mutex);
        running_->probes.erase(url_);
    }
    void answer(StreamKind kind) { sender_.send(kind); }

private:
    std::shared_ptr<Running> running_;
    std::string url_;
    runtime::WatchSender<Answer> sender_;
};

// Looks at the held value before suspending, so an answer sent before the wait began is returned
// at once. When changed() gives false the last value is returned, and an empty one tells
// probe_once that no kind arrived.
asio::awaitable<Answer> wait_for(runtime::WatchReceiver<Answer> answer)
{
    for (;;) {
        if (auto kind = answer.borrow())
            co_return kind;
        if (!co_await answer.changed())
            co_return answer.borrow();
    }
}

asio::awaitable<StreamKind> probe_once(KindProbe probe, std::shared_ptr<Running> running, std::string url)
{
    std::optional<runtime::WatchReceiver<Answer>> joined;
    std::optional<runtime::WatchSender<Answer>> leading;
    {
        // Lookup and insertion share one lock, so two calls cannot both find the URL absent and
        // both lead. The block closes before the first co_await.
        std::lock_guard lock(running->mutex);
        if (auto it = running->probes.find(url); it != running->probes.end()) {
            joined = it->second;
        } else {
            auto [sender, receiver] = runtime::make_watch<Answer>(std::nullopt);
            running->probes.emplace(url, std::move(receiver));
            leading = std::move(sender);
        }
    }
    if (joined) {
        if (auto kind = co_await wait_for(std::move(*joined)))
            co_return *kind;
        // This run is not entered in the map: if three calls were left without an answer, each
        // starts its own probe.
        co_return co_await probe(std::move(url));
    }
    // Takes a copy of the URL, because the probe call below moves the original and the destructor
    // still needs the key.
    Leading leader(running, url, std::move(*leading));
    const StreamKind kind = co_await probe(std::move(url));
    leader.answer(kind);
    co_return kind;
}

}  // namespace

KindProbe share_concurrent_probes(KindProbe probe)
{
    return [probe = std::move(probe), running = std::make_shared<Running>()](std::string url) {
        return probe_once(probe, running, std::move(url));
    };
}

}  // namespace mirava::dlna
