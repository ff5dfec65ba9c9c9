// One datagram on port 1900 as the search listener reads it: any bytes,
// from a sender on the LAN; and the search-target rules on its ST value.
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "dlna/ssdp_responder.h"
#include "fuzz_support.h"
#include "runtime/diagnostics_log.h"
#include "upnp/text_helpers.h"

namespace {

using mirava::fuzz::check;
namespace asio = boost::asio;
namespace dlna = mirava::dlna;

const dlna::SsdpIdentity& identity()
{
    static const dlna::SsdpIdentity id{"uuid:5b8c0d43-1c4e-4d7c-9a51-0f3e2d1c7b6a", "1700000000",
                                       asio::ip::make_address_v4("192.168.50.1"), 49152};
    return id;
}

const std::vector<mirava::platform::InterfaceAddress>& lan()
{
    static const std::vector<mirava::platform::InterfaceAddress> interfaces{
        {"eth0", asio::ip::make_address_v4("192.168.50.1"), asio::ip::make_address_v4("255.255.255.0")}};
    return interfaces;
}

// A reply names a target this renderer has, or a versioned form of one of
// its device and service types.
bool is_own_target(const std::string& target)
{
    const auto all = dlna::all_search_targets(identity());
    if (std::find(all.begin(), all.end(), target) != all.end())
        return true;
    const auto colon = target.rfind(':');
    if (colon == std::string::npos || !target.starts_with("urn:schemas-upnp-org:"))
        return false;
    const std::string digits = target.substr(colon + 1);
    return !digits.empty() && dlna::leading_digits(digits) == digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes = mirava::fuzz::bytes_of(data, size);
    auto log = mirava::runtime::DiagnosticsLog::memory();
    const asio::ip::udp::endpoint sender(asio::ip::make_address_v4("192.168.50.23"), 50000);
    const auto replies = dlna::answer_datagram(identity(), lan(), bytes, sender, *log);
    for (const auto& reply : replies) {
        check(reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with("\r\n\r\n"), "a reply is one framed message");
        check(reply.find("\r\n\r\n") == reply.size() - 4, "a reply carries no second header block");
    }
    const auto st = mirava::upnp::find_header(mirava::lossy_utf8(bytes), "ST");
    for (const auto& target : dlna::match_search_target(identity(), st))
        check(is_own_target(target), "a search is answered only with the renderer's own targets");
    return 0;
}
