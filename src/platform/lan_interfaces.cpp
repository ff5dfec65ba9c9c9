#include "platform/lan_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "base/text.h"
#include "urls/local_host.h"

namespace mirava::platform {

namespace {

boost::asio::ip::address_v4 to_address(const sockaddr* sa)
{
    if (!sa || sa->sa_family != AF_INET)
        return {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
}

}  // namespace

Result<std::vector<InterfaceAddress>> list_system_interfaces()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return make_error("platform.interfaces", os_error_text(errno));
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        out.push_back(InterfaceAddress{it->ifa_name ? it->ifa_name : "", to_address(it->ifa_addr),
                                       to_address(it->ifa_netmask)});
    }
    freeifaddrs(list);
    return out;
}

namespace {

// The address of one RTM_NEWADDR message as getifaddrs gives it: the local
// address when the message has one (a point-to-point link's own end),
// else the address.
std::optional<boost::asio::ip::address> message_address(const nlmsghdr* header)
{
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)
        return std::nullopt;
    const std::size_t length = info->ifa_family == AF_INET ? 4 : 16;
    const rtattr* address = nullptr;
    const rtattr* local = nullptr;
    int left = static_cast<int>(IFA_PAYLOAD(header));
    for (const rtattr* attr = IFA_RTA(info); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
        if (RTA_PAYLOAD(attr) < length)
            continue;
        if (attr->rta_type == IFA_ADDRESS)
            address = attr;
        else if (attr->rta_type == IFA_LOCAL)
            local = attr;
    }
    const rtattr* chosen = local ? local : address;
    if (!chosen)
        return std::nullopt;
    const auto* bytes = static_cast<const unsigned char*>(RTA_DATA(chosen));
    if (info->ifa_family == AF_INET) {
        boost::asio::ip::address_v4::bytes_type v4;
        std::memcpy(v4.data(), bytes, v4.size());
        return boost::asio::ip::address_v4(v4);
    }
    boost::asio::ip::address_v6::bytes_type v6;
    std::memcpy(v6.data(), bytes, v6.size());
    return boost::asio::ip::address_v6(v6);
}

enum class DumpOutcome { done, interrupted, failed };

// One dump of every address over `fd`; the addresses are appended to `out`.
DumpOutcome dump_addresses(int fd, std::uint32_t sequence, std::vector<boost::asio::ip::address>& out)
{
    struct {
        nlmsghdr header;
        ifaddrmsg info;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.info.ifa_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof(kernel)) < 0)
        return DumpOutcome::failed;
    bool interrupted = false;
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return DumpOutcome::failed;
        }
        int left = static_cast<int>(got);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_seq != sequence)
                continue;
            if (header->nlmsg_flags & NLM_F_DUMP_INTR)
                interrupted = true;
            if (header->nlmsg_type == NLMSG_DONE)
                return interrupted ? DumpOutcome::interrupted : DumpOutcome::done;
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                errno = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error < 0 ? -error->error : EIO;
                return DumpOutcome::failed;
            }
            if (header->nlmsg_type == RTM_NEWADDR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg)))
                if (auto address = message_address(header))
                    out.push_back(*address);
        }
    }
}

}  // namespace

// The addresses alone, from one netlink dump: getifaddrs also dumps every
// link with its statistics, which costs many times more, and the probes of
// every received item ask for the list several times.
Result<std::vector<boost::asio::ip::address>> list_own_addresses()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return make_error("platform.interfaces", os_error_text(errno));
    // A list that changed during the dump is read again (as getifaddrs does).
    constexpr int ATTEMPTS = 8;
    DumpOutcome outcome = DumpOutcome::failed;
    std::vector<boost::asio::ip::address> out;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        out.clear();
        outcome = dump_addresses(fd, static_cast<std::uint32_t>(attempt + 1), out);
        if (outcome != DumpOutcome::interrupted)
            break;
    }
    const int error = errno;
    ::close(fd);
    if (outcome != DumpOutcome::done)
        return make_error("platform.interfaces", outcome == DumpOutcome::failed ? os_error_text(error)
                                                                                 : std::string("address list kept changing"));
    return out;
}

namespace {

// The plain form of an address: ::ffff:a.b.c.d is a.b.c.d, and a zone does
// not make an address another one.
boost::asio::ip::address plain_address(const boost::asio::ip::address& a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    if (a.is_v6())
        return boost::asio::ip::address_v6(a.to_v6().to_bytes());
    return a;
}

// The address list as last dumped, kept while the kernel reports no change
// to it. A netlink socket joined to the address groups hears of every
// address added or removed; it is opened before the first dump, so a
// change made during or after a dump is pending on it at the next check,
// which then dumps again. A full receive queue (the kernel dropped a
// notification) counts as a change too. Without the socket every check
// dumps, as before. An IPv6 address is heard of late (holds), so one that
// the kept list lacks is looked for in a fresh dump.
class OwnAddressCache {
public:
    ~OwnAddressCache()
    {
        if (watch_ >= 0)
            ::close(watch_);
    }

    // Whether `wanted` (already plain) is one of the addresses this machine
    // has now; an error when the list cannot be read.
    Result<bool> holds(const boost::asio::ip::address& wanted)
    {
        std::lock_guard lock(mutex_);
        if (!watching() || changed_since_dump())
            listed_ = false;
        const auto listed = [&] { return std::find(addresses_.begin(), addresses_.end(), wanted) != addresses_.end(); };
        // The kernel announces an IPv6 address only once its duplicate check
        // has ended, from a work queue, a moment after the address is added
        // (and listed): a kept list may lack one that is there. So only a
        // list read now says an IPv6 address is not ours.
        if (listed_ && !listed() && wanted.is_v6())
            listed_ = false;
        if (!listed_) {
            auto own = list_own_addresses();
            if (!own)
                return own.error();
            addresses_.clear();
            for (const auto& a : *own)
                addresses_.push_back(plain_address(a));
            // Only a list the socket watches may be kept.
            listed_ = watch_ >= 0;
        }
        return listed();
    }

private:
    bool watching()
    {
        if (watch_ >= 0)
            return true;
        if (watch_failed_)
            return false;
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0) {
            watch_failed_ = true;
            return false;
        }
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(fd);
            watch_failed_ = true;
            return false;
        }
        watch_ = fd;
        return true;
    }

    // Reads every pending notification; true when there was any (or the
    // queue overflowed). A socket that fails otherwise is given up.
    bool changed_since_dump()
    {
        bool changed = false;
        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            const ssize_t got = ::recv(watch_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got >= 0) {
                changed = true;
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return changed;
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            ::close(watch_);
            watch_ = -1;
            watch_failed_ = true;
            return true;
        }
    }

    std::mutex mutex_;
    int watch_ = -1;
    bool watch_failed_ = false;
    bool listed_ = false;
    std::vector<boost::asio::ip::address> addresses_;
};

OwnAddressCache& own_address_cache()
{
    static OwnAddressCache cache;
    return cache;
}

}  // namespace

bool is_this_machine(const boost::asio::ip::address& address)
{
    if (urls::is_local_address(address))
        return true;
    const auto ours = own_address_cache().holds(plain_address(address));
    return !ours || *ours;
}

bool names_this_machine(std::string_view host)
{
    if (urls::is_local_host(host))
        return true;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (auto zone = host.find('%'); zone != std::string_view::npos)
        host = host.substr(0, zone);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    return !ec && is_this_machine(address);
}

std::vector<InterfaceAddress> collect_lan_ipv4(const std::vector<InterfaceAddress>& interfaces)
{
    std::vector<InterfaceAddress> out;
    for (const auto& entry : interfaces)
        if (entry.address.to_bytes()[0] != 127)
            out.push_back(entry);
    return out;
}

bool in_any_subnet(const std::vector<InterfaceAddress>& interfaces, boost::asio::ip::address_v4 peer)
{
    for (const auto& entry : interfaces) {
        const auto mask = entry.netmask.to_uint();
        if ((entry.address.to_uint() & mask) == (peer.to_uint() & mask))
            return true;
    }
    return false;
}

}  // namespace mirava::platform
