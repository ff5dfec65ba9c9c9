// A SUBSCRIBE as a control point sends it: the request line, CALLBACK (in
// angle brackets, quoted or bare), TIMEOUT and SID; the callback URL is then
// parsed and made into the target and head of the initial NOTIFY.
//
// Input: one request text (UTF-8, as the framer hands it over).
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <string>

#include "base/text.h"
#include "fuzz_support.h"
#include "upnp/event_subscription.h"
#include "upnp/text_helpers.h"
#include "urls/dot_segments.h"
#include "urls/parsed_url.h"

namespace {

using mirava::fuzz::check;
namespace upnp = mirava::upnp;

// The NOTIFY's request line must stay one line of three parts whatever the
// subscriber wrote.
void check_notify(const std::string& callback)
{
    auto parsed = boost::urls::parse_uri(callback);
    if (!parsed)
        return;
    boost::urls::url url = *parsed;
    url.normalize_scheme();
    url.normalize_authority();
    // The NOTIFY is refused for such a URL before a target is made.
    if (mirava::urls::has_rootless_path_after_authority(url))
        return;
    const std::string target = mirava::urls::request_target(url);
    check(target.starts_with("/"), "a NOTIFY target is an absolute path");
    check(target.find_first_of(" \t\r\n") == std::string::npos, "a NOTIFY target has no blank or line break");
    const std::string path = target.substr(0, target.find('?'));
    check(mirava::urls::remove_dot_segments(path) == path, "dot segments are gone after one removal");
    const std::string notify =
        upnp::build_event_notify(target, url.host(), 80, "uuid:0", upnp::initial_event_body(upnp::UpnpService::av_transport));
    check(notify.find("\r\n\r\n") == notify.find("\r\nCONNECTION: close\r\n") + 19, "one header block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string request = mirava::lossy_utf8(mirava::fuzz::bytes_of(data, size));
    if (const auto subscription = upnp::parse_event_subscription(request, "uuid:5b8c0d43-1c4e-4d7c-9a51-0f3e2d1c7b6a")) {
        check(subscription->sid == "uuid:5b8c0d43-1c4e-4d7c-9a51-0f3e2d1c7b6a", "the SID is the one given");
        check(mirava::ascii_lower(subscription->callback_url.substr(0, 7)) == "http://", "a callback is http");
        check_notify(subscription->callback_url);
    }
    // The header rules on every header of the input, as a peer may place them.
    for (std::string_view name : {"CALLBACK", "TIMEOUT", "SID", "NT"}) {
        if (auto value = upnp::find_header(request, name)) {
            check(value->find_first_of("\r\n") == std::string::npos, "a header value is one line");
            if (auto callback = upnp::parse_callback_header(*value))
                check_notify(*callback);
        }
    }
    const std::string once = mirava::urls::remove_dot_segments(request);
    check(mirava::urls::remove_dot_segments(once) == once, "dot-segment removal is idempotent");
    return 0;
}
