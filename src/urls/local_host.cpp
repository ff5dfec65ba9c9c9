/*
 * Strips a host's URL notation to a bare name, answers for localhost names by text, and passes
 * what parses as an IP address to the range check.
 */
#include "urls/local_host.h"

#include <string>

#include "base/text.h"

namespace mirava::urls {

namespace asio = boost::asio;

bool is_local_host(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (auto zone = host.find('%'); zone != std::string_view::npos)
        host = host.substr(0, zone);
    if (host.ends_with('.'))
        host.remove_suffix(1);
    const std::string name = ascii_lower(host);
    if (name == "localhost" || name.ends_with(".localhost"))
        return true;
    // With an error_code a name that is no address is reported, not thrown, and counts as not
    // local.
    boost::system::error_code ec;
    auto address = asio::ip::make_address(name, ec);
    if (ec)
        return false;
    return is_local_address(address);
}

bool is_local_address(const asio::ip::address& address)
{
    const auto local_v4 = [](const asio::ip::address_v4& v4) {
        const auto bits = v4.to_uint();
        // 0xA9FE is 169.254, the top two bytes of the address.
        return (bits >> 24) == 127 || (bits >> 24) == 0 || (bits >> 16) == 0xA9FE;
    };
    if (address.is_v4())
        return local_v4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return local_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return v6.is_loopback() || v6.is_unspecified() || v6.is_link_local();
}

}  // namespace mirava::urls
