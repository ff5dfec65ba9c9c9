#pragma once
// The registry of stream-playback sessions, by session id.
#include <map>
#include <memory>
#include <string>

#include "runtime/async_mutex.h"

namespace mirava {

class StreamSession;

class TransmuxManager {
public:
    using Sessions = std::map<std::string, std::shared_ptr<StreamSession>>;
    explicit TransmuxManager(boost::asio::any_io_executor executor) : sessions(std::move(executor)) {}
    runtime::Locked<Sessions> sessions;
};

}  // namespace mirava
