/*
 * Builds the text of SSDP messages and decides which targets a search is answered with.
 * is_search_request recognises a search, match_search_target turns its ST value into targets, and
 * build_search_response writes the reply for one target; build_notify writes the announcements.
 * Both builders collect header lines in order and let frame() close them. What stays the same for
 * an interface comes from SsdpIdentity and what changes per message from MessageStamp, so the
 * builders keep no state and equal inputs give equal bytes.
 */
#include "dlna/ssdp_messages.h"

#include "base/text.h"

#include <fmt/format.h>

#include "platform/uuid.h"
#include "upnp/http_text.h"
#include "upnp/text_helpers.h"

namespace mirava::dlna {

namespace {

// The first eight targets; the ninth is the responder's own udn.
constexpr std::array<std::string_view, 8> FIXED_SEARCH_TARGETS{
    "upnp:rootdevice",
    "urn:schemas-upnp-org:device:MediaRenderer:1",
    "urn:schemas-upnp-org:service:AVTransport:1",
    "urn:schemas-upnp-org:service:RenderingControl:1",
    "urn:schemas-upnp-org:service:ConnectionManager:1",
    "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1",
    "urn:samsung.com:device:MainTVServer2:1",
    "urn:dial-multiscreen-org:device:dialreceiver:1",
};
constexpr std::string_view SSDP_SERVER = "Windows/10.0 UPnP/1.1 Mirava/1.0 DLNADMR/1.0";
constexpr std::string_view VENDOR_SERVICE_ID_SUFFIX = "MIRAVARENDERERDLNA";
constexpr std::string_view VENDOR_UID = "73019258346170";

// Floor rounds towards the past also for times before 1970: 1.9 s gives 1 and -0.5 s gives -1,
// where a plain cast would give 0.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time)
{
    return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}


// Uses the address of the interface the message belongs to, so that a device on that network can
// reach the description.
std::string location_line(const SsdpIdentity& id)
{
    return fmt::format("LOCATION: http://{}:{}/description.xml", id.interface_ip.to_string(), id.http_port);
}

// The udn as a target stands alone and is not repeated after "::". With udn "uuid:x", the target
// "upnp:rootdevice" gives "uuid:x::upnp:rootdevice" and the target "uuid:x" gives just "uuid:x".
// The comparison is exact, which works because all_search_targets copies the udn unchanged.
std::string usn_line(const SsdpIdentity& id, std::string_view target)
{
    if (target == id.udn)
        return fmt::format("USN: {}", id.udn);
    return fmt::format("USN: {}::{}", id.udn, target);
}

// Shared by alive announcements and search replies. Only SERVICEID varies: the seconds and the
// suffix are joined without a separator, so 100 gives "100MIRAVARENDERERDLNA".
void add_vendor_lines(std::vector<std::string>& lines, const MessageStamp& stamp)
{
    lines.emplace_back("BITMAP: 0x1347");
    lines.emplace_back("BDLEPORT: 53344");
    lines.push_back(fmt::format("UID: {}", VENDOR_UID));
    lines.push_back(fmt::format("SERVICEID: {}{}", stamp.unix_seconds, VENDOR_SERVICE_ID_SUFFIX));
}

// Lines joined by CR LF and closed by one empty line.
std::string frame(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += "\r\n";
    }
    // This blank line ends the header block; without it a parser would take the message as
    // incomplete. The lines "A" and "B" become "A", CR LF, "B", CR LF, CR LF.
    out += "\r\n";
    return out;
}

// `sought` must be upper case, because it is looked up in an upper-cased ST, and must end in the
// colon before the version. `answer` brings back the mixed case that goes out in the reply.
struct VersionedPrefix {
    std::string_view sought;
    std::string_view answer;
};
constexpr std::array<VersionedPrefix, 4> VERSIONED_SEARCH_PREFIXES{{
    {"URN:SCHEMAS-UPNP-ORG:DEVICE:MEDIARENDERER:", "urn:schemas-upnp-org:device:MediaRenderer:"},
    {"URN:SCHEMAS-UPNP-ORG:SERVICE:AVTRANSPORT:", "urn:schemas-upnp-org:service:AVTransport:"},
    {"URN:SCHEMAS-UPNP-ORG:SERVICE:RENDERINGCONTROL:", "urn:schemas-upnp-org:service:RenderingControl:"},
    {"URN:SCHEMAS-UPNP-ORG:SERVICE:CONNECTIONMANAGER:", "urn:schemas-upnp-org:service:ConnectionManager:"},
}};

}  // namespace

// The wall clock is read once, so the seconds in SERVICEID and the time in DATE describe the same
// moment.
MessageStamp fresh_stamp(const platform::WallClock& wall_clock, const platform::IdSource& ids)
{
    const auto now = wall_clock();
    return MessageStamp{unix_seconds(now), now, ids()};
}

std::string boot_id_at(std::chrono::system_clock::time_point now) { return std::to_string(unix_seconds(now)); }

// Gives nine targets, the eight fixed ones and then the udn, and replies to a search for
// everything are built in this order.
std::vector<std::string> all_search_targets(const SsdpIdentity& identity)
{
    std::vector<std::string> targets(FIXED_SEARCH_TARGETS.begin(), FIXED_SEARCH_TARGETS.end());
    targets.push_back(identity.udn);
    return targets;
}

// Only "ssdp:alive", in any letter case, gets the long form. Any other nts, such as a byebye,
// leaves out the vendor lines, CACHE-CONTROL, LOCATION, OPT and 01-NLS, as a leaving device has
// nothing to fetch or cache.
std::string build_notify(const SsdpIdentity& identity, std::string_view target, std::string_view nts,
                         const MessageStamp& stamp)
{
    const bool alive = ascii_iequal(nts, "ssdp:alive");
    std::vector<std::string> lines;
    lines.emplace_back("NOTIFY * HTTP/1.1");
    if (alive)
        add_vendor_lines(lines, stamp);
    lines.push_back(fmt::format("HOST: {}:{}", SSDP_GROUP, SSDP_PORT));
    if (alive) {
        // Listeners may forget the renderer 66 seconds after the last announcement, so alive
        // messages have to be repeated within that time. build_search_response states the same
        // lifetime; change both together.
        lines.emplace_back("CACHE-CONTROL: max-age=66");
        lines.push_back(location_line(identity));
        lines.push_back(fmt::format("OPT: {}", SSDP_OPT_VALUE));
        lines.push_back(fmt::format("01-NLS: {}", stamp.nls_uuid));
    }
    lines.push_back(fmt::format("NT: {}", target));
    lines.push_back(fmt::format("NTS: {}", nts));
    lines.push_back(fmt::format("SERVER: {}", SSDP_SERVER));
    lines.push_back(usn_line(identity, target));
    lines.push_back(fmt::format("BOOTID.UPNP.ORG: {}", identity.boot_id));
    lines.emplace_back("CONFIGID.UPNP.ORG: 1");
    return frame(lines);
}

// The target appears twice, as ST and within USN, and a searching device compares ST with what it
// asked for. EXT is sent without a value, and CONTENT-LENGTH is 0 because nothing follows the
// blank line.
std::string build_search_response(const SsdpIdentity& identity, std::string_view target,
                                  const MessageStamp& stamp)
{
    std::vector<std::string> lines;
    lines.emplace_back("HTTP/1.1 200 OK");
    add_vendor_lines(lines, stamp);
    lines.emplace_back("CACHE-CONTROL: max-age=66");
    lines.push_back(fmt::format("DATE: {}", upnp::rfc2822_utc(stamp.now)));
    lines.emplace_back("EXT:");
    lines.push_back(location_line(identity));
    lines.push_back(fmt::format("OPT: {}", SSDP_OPT_VALUE));
    lines.push_back(fmt::format("01-NLS: {}", stamp.nls_uuid));
    lines.push_back(fmt::format("ST: {}", target));
    lines.push_back(fmt::format("SERVER: {}", SSDP_SERVER));
    lines.emplace_back("X-User-Agent: redsonic");
    lines.push_back(usn_line(identity, target));
    lines.push_back(fmt::format("BOOTID.UPNP.ORG: {}", identity.boot_id));
    lines.emplace_back("CONFIGID.UPNP.ORG: 1");
    lines.emplace_back("CONTENT-LENGTH: 0");
    return frame(lines);
}

bool is_search_request(std::string_view text)
{
    if (!ascii_iequal(first_line(text), "M-SEARCH * HTTP/1.1"))
        return false;
    const auto man = upnp::find_header(text, "MAN");
    if (!man)
        return false;
    std::string_view value = *man;
    // The length check keeps a lone quote from counting as both the opening and the closing one. A
    // quoted "ssdp:discover" has 15 characters, and the 13 between the quotes remain.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return ascii_iequal(value, "ssdp:discover");
}

// Stops at the first character outside ASCII 0 to 9: "12:X" gives "12", and "X1" gives an empty
// string.
std::string leading_digits(std::string_view text)
{
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9')
        ++n;
    return std::string(text.substr(0, n));
}

namespace {

// The ST must contain the whole target, not the other way round: extra text around a target still
// matches, but a mere part of one matches nothing. An ST that contains the udn keeps all nine
// targets.
std::vector<std::string> retain_matching_targets(std::vector<std::string> targets, std::string_view upper_st,
                                                 const SsdpIdentity& identity)
{
    const bool names_udn = upper_st.find(ascii_upper(identity.udn)) != std::string_view::npos;
    std::vector<std::string> kept;
    for (auto& target : targets)
        if (names_udn || upper_st.find(ascii_upper(target)) != std::string_view::npos)
            kept.push_back(std::move(target));
    return kept;
}

}  // namespace

// The broadest match is tried first: everything, then one versioned type, then whole targets by
// name. No match gives an empty list, which means no reply.
std::vector<std::string> match_search_target(const SsdpIdentity& identity, const std::optional<std::string>& st)
{
    if (!st || st->empty())
        return {};
    const std::string up = ascii_upper(*st);
    if (up.find("SSDP:ALL") != std::string::npos || up.find("UPNP:ROOTDEVICE") != std::string::npos)
        return all_search_targets(identity);
    for (const auto& row : VERSIONED_SEARCH_PREFIXES) {
        const auto at = up.find(row.sought);
        if (at == std::string::npos)
            continue;
        // Echoes the version that was asked for, so a search for AVTransport:2 is answered as
        // AVTransport:2. Only the digits are taken from the request; the rest of the target comes
        // from the table.
        const auto digits = leading_digits(std::string_view(up).substr(at + row.sought.size()));
        // A prefix without a version number does not end the search: the later rows and then the
        // whole-target comparison still get their turn.
        if (!digits.empty())
            return {std::string(row.answer) + digits};
    }
    // Searches for the udn and for the Microsoft, Samsung and DIAL targets are matched here, as
    // the table has no rows for them.
    return retain_matching_targets(all_search_targets(identity), up, identity);
}

}  // namespace mirava::dlna
