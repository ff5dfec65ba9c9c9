#pragma once
// One kind probe per URL at a time. A cast that arrives while a probe of the
// same URL is running waits for that probe's answer instead of starting its
// own: the answer is the one a second request at that moment would get, and
// a phone (or a burst of phones) that casts one URL many times in a row
// costs one probe rather than one per cast. Nothing is kept once the probe
// has answered: the next cast of that URL probes again.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "models/records.h"

namespace mirava::dlna {

using KindProbe = std::function<boost::asio::awaitable<StreamKind>(std::string url)>;

// The probe, shared between concurrent calls with the same URL text. When
// the running probe's task is aborted, a waiting call probes by itself.
KindProbe share_concurrent_probes(KindProbe probe);

}  // namespace mirava::dlna
