#pragma once
// The registry of local-media playback sessions: session id to the
// session's one-shot stop signal.
#include <map>
#include <string>

#include "runtime/async_mutex.h"
#include "runtime/oneshot.h"

namespace mirava {

class LocalMediaManager {
public:
    using Stops = std::map<std::string, runtime::OneshotSender<bool>>;
    explicit LocalMediaManager(boost::asio::any_io_executor executor) : stops(std::move(executor)) {}
    runtime::Locked<Stops> stops;
};

}  // namespace mirava
