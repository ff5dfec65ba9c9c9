#pragma once
// The texts of the renderer's SSDP datagrams: NOTIFY announcements, search
// replies and the choice of targets that answer a search. No sockets here.
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/uuid.h"

namespace mirava::dlna {

inline constexpr std::string_view SSDP_GROUP = "239.255.255.250";
inline constexpr std::uint16_t SSDP_PORT = 1900;
inline constexpr int SSDP_TTL = 4;
inline constexpr std::string_view SSDP_OPT_VALUE = "\"http://schemas.upnp.org/upnp/1/0/\"; ns=01";

// What every message of one interface says about the renderer.
struct SsdpIdentity {
    std::string udn;
    std::string boot_id;  // Unix seconds when the responder was built
    boost::asio::ip::address_v4 interface_ip;
    std::uint16_t http_port = 0;
};

// The values a message reads from the clock and the random source while it
// is built; tests pin them.
struct MessageStamp {
    std::int64_t unix_seconds = 0;
    std::chrono::system_clock::time_point now;
    std::string nls_uuid;
};
// The wall time comes from `wall_clock` (the system's in the program, a
// fixed one in a test that compares bytes).
MessageStamp fresh_stamp(const platform::WallClock& wall_clock, const platform::IdSource& ids);

// Unix seconds, as the responder built at `now` says in every message.
std::string boot_id_at(std::chrono::system_clock::time_point now);

std::vector<std::string> all_search_targets(const SsdpIdentity& identity);

std::string build_notify(const SsdpIdentity& identity, std::string_view target, std::string_view nts,
                         const MessageStamp& stamp);
std::string build_search_response(const SsdpIdentity& identity, std::string_view target,
                                  const MessageStamp& stamp);

// A datagram is a search only when it begins with the request line
// "M-SEARCH * HTTP/1.1" (ASCII case ignored) and carries MAN
// "ssdp:discover" (quoted or not, case ignored); anything else that merely
// mentions M-SEARCH is not answered.
bool is_search_request(std::string_view text);

std::vector<std::string> match_search_target(const SsdpIdentity& identity, const std::optional<std::string>& st);
std::string leading_digits(std::string_view text);

}  // namespace mirava::dlna
