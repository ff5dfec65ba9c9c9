/*
 * Pins the text of the SSDP messages byte for byte and the rules for choosing which targets answer
 * a search. A fixed identity and a fixed stamp go into the builders, so the output can be compared
 * with literal strings. The later tests cover where stamps get their time and id, the fixed target
 * list, and how a requested target is matched against it.
 */
#include "dlna/ssdp_messages.h"

#include <gtest/gtest.h>

#include <chrono>

namespace mirava::dlna {
namespace {

// The address and port come back in the LOCATION line and the second value in BOOTID. The udn
// already starts with "uuid:", so it is put into USN as it is.
SsdpIdentity identity()
{
    return SsdpIdentity{"uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b", "1765859259",
                        boost::asio::ip::make_address_v4("10.77.1.2"), 8199};
}

MessageStamp stamp()
{
    // Sat, 6 Dec 2025 04:05:09 UTC: a one-digit day shows the day has no
    // leading zero.
    const auto now = std::chrono::sys_days{std::chrono::year{2025} / 12 / 6} + std::chrono::hours(4) +
                     std::chrono::minutes(5) + std::chrono::seconds(9);
    // The number and `now` are the same moment in two forms. The number starts the SERVICEID
    // value, and `now` gives the DATE line.
    return MessageStamp{1764993909, now, "0d5a9c4e-1111-4222-8333-944445555666"};
}

// Counts line ends, so the start line is included and the closing empty line is taken off again. A
// byebye has 9 line ends and counts as 8. The message must contain at least one line end, or the
// unsigned subtraction wraps around.
std::size_t header_lines(const std::string& message)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = message.find("\r\n", at)) != std::string::npos; at += 2)
        ++n;
    return n - 1;  // the closing empty line
}

TEST(SsdpMessages, AliveNotifyIsByteExact)
{
    const std::string expected =
        "NOTIFY * HTTP/1.1\r\n"
        "BITMAP: 0x1347\r\n"
        "BDLEPORT: 53344\r\n"
        "UID: 73019258346170\r\n"
        "SERVICEID: 1764993909MIRAVARENDERERDLNA\r\n"
        "HOST: 239.255.255.250:1900\r\n"
        "CACHE-CONTROL: max-age=66\r\n"
        "LOCATION: http://10.77.1.2:8199/description.xml\r\n"
        "OPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\n"
        "01-NLS: 0d5a9c4e-1111-4222-8333-944445555666\r\n"
        "NT: upnp:rootdevice\r\n"
        "NTS: ssdp:alive\r\n"
        "SERVER: Windows/10.0 UPnP/1.1 Mirava/1.0 DLNADMR/1.0\r\n"
        "USN: uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b::upnp:rootdevice\r\n"
        "BOOTID.UPNP.ORG: 1765859259\r\n"
        "CONFIGID.UPNP.ORG: 1\r\n"
        "\r\n";
    // For a target other than the udn, USN is the udn, then "::", then the target.
    const auto message = build_notify(identity(), "upnp:rootdevice", "ssdp:alive", stamp());
    EXPECT_EQ(message, expected);
    EXPECT_EQ(header_lines(message), 16u);
    // The 42 characters include the two quotation marks, which are part of the header value.
    EXPECT_EQ(SSDP_OPT_VALUE.size(), 42u);
}

TEST(SsdpMessages, ByebyeNotifyHasEightLinesAndUdnTargetUsesBareUsn)
{
    const auto id = identity();
    const std::string expected =
        "NOTIFY * HTTP/1.1\r\n"
        "HOST: 239.255.255.250:1900\r\n"
        "NT: uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b\r\n"
        "NTS: ssdp:byebye\r\n"
        "SERVER: Windows/10.0 UPnP/1.1 Mirava/1.0 DLNADMR/1.0\r\n"
        "USN: uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b\r\n"
        "BOOTID.UPNP.ORG: 1765859259\r\n"
        "CONFIGID.UPNP.ORG: 1\r\n"
        "\r\n";
    // The target here is the udn itself, so NT and USN are equal and no "::" is added.
    const auto message = build_notify(id, id.udn, "ssdp:byebye", stamp());
    EXPECT_EQ(message, expected);
    // An alive has 8 lines more: BITMAP, BDLEPORT, UID, SERVICEID, CACHE-CONTROL, LOCATION, OPT
    // and 01-NLS. A stamp is passed for a byebye too, but nothing from it appears in the text.
    EXPECT_EQ(header_lines(message), 8u);
    // The alive lines follow the NTS value whatever its letter case.
    EXPECT_EQ(header_lines(build_notify(id, id.udn, "SSDP:Alive", stamp())), 16u);
}

TEST(SsdpMessages, SearchResponseIsByteExact)
{
    const std::string expected =
        "HTTP/1.1 200 OK\r\n"
        "BITMAP: 0x1347\r\n"
        "BDLEPORT: 53344\r\n"
        "UID: 73019258346170\r\n"
        "SERVICEID: 1764993909MIRAVARENDERERDLNA\r\n"
        "CACHE-CONTROL: max-age=66\r\n"
        "DATE: Sat, 6 Dec 2025 04:05:09 +0000\r\n"
        "EXT:\r\n"
        "LOCATION: http://10.77.1.2:8199/description.xml\r\n"
        "OPT: \"http://schemas.upnp.org/upnp/1/0/\"; ns=01\r\n"
        "01-NLS: 0d5a9c4e-1111-4222-8333-944445555666\r\n"
        "ST: urn:schemas-upnp-org:device:MediaRenderer:2\r\n"
        "SERVER: Windows/10.0 UPnP/1.1 Mirava/1.0 DLNADMR/1.0\r\n"
        "X-User-Agent: redsonic\r\n"
        "USN: uuid:5f2b1c3e-8a7d-4e21-9b6f-0c1d2e3f4a5b::urn:schemas-upnp-org:device:MediaRenderer:2\r\n"
        "BOOTID.UPNP.ORG: 1765859259\r\n"
        "CONFIGID.UPNP.ORG: 1\r\n"
        "CONTENT-LENGTH: 0\r\n"
        "\r\n";
    // The target given is repeated in ST and at the end of USN. Unlike the alive message, the
    // response has DATE, EXT and CONTENT-LENGTH lines and no HOST.
    EXPECT_EQ(build_search_response(identity(), "urn:schemas-upnp-org:device:MediaRenderer:2", stamp()), expected);
}

TEST(SsdpMessages, StampsTakeTheTimeAndIdsTheyAreGiven)
{
    int drawn = 0;
    // Both sources are passed in as callables, so a test can fix the time and count the ids drawn.
    const auto pinned = fresh_stamp([] { return stamp().now; }, [&] { return "id-" + std::to_string(++drawn); });
    EXPECT_EQ(pinned.unix_seconds, stamp().unix_seconds);
    EXPECT_EQ(pinned.now, stamp().now);
    EXPECT_EQ(pinned.nls_uuid, "id-1");
    // The boot id is the Unix time in seconds, written as decimal text.
    EXPECT_EQ(boot_id_at(stamp().now), "1764993909");
    // The program's draw a new UUID for every message.
    const auto first = fresh_stamp(platform::system_wall_clock(), platform::random_uuids());
    const auto second = fresh_stamp(platform::system_wall_clock(), platform::random_uuids());
    EXPECT_NE(first.nls_uuid, second.nls_uuid);
    // A UUID in text form is 32 hex digits and 4 hyphens.
    EXPECT_EQ(first.nls_uuid.size(), 36u);
}

TEST(SsdpMessages, TargetsAreNineInFixedOrder)
{
    const auto targets = all_search_targets(identity());
    // Ends the test on a wrong size, since the indexing below would otherwise read past the end.
    ASSERT_EQ(targets.size(), 9u);
    EXPECT_EQ(targets[0], "upnp:rootdevice");
    EXPECT_EQ(targets[5], "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1");
    EXPECT_EQ(targets[6], "urn:samsung.com:device:MainTVServer2:1");
    EXPECT_EQ(targets[8], identity().udn);
}

TEST(SsdpMessages, SearchTargetsMatchAsPhonesAsk)
{
    const auto id = identity();
    const auto all = all_search_targets(id);
    struct Case {
        const char* name;
        std::optional<std::string> st;
        std::vector<std::string> expected;
    };
    // A versioned target is answered with the version that was asked for, but in the receiver's
    // own spelling, as the upper-case row shows. Only the leading digits of the version count, so
    // "1.5" is answered as 1, and a target with no digits gets no answer. The root device and the
    // receiver's own udn bring back the whole list.
    const Case cases[] = {
        {"absent", std::nullopt, {}},
        {"empty", std::string(""), {}},
        {"ssdp:all", std::string("ssdp:all"), all},
        {"rootdevice gives all nine", std::string("upnp:rootdevice"), all},
        {"version echoed", std::string("urn:schemas-upnp-org:device:MediaRenderer:2"),
         {"urn:schemas-upnp-org:device:MediaRenderer:2"}},
        {"upper-case value", std::string("URN:SCHEMAS-UPNP-ORG:SERVICE:AVTRANSPORT:1"),
         {"urn:schemas-upnp-org:service:AVTransport:1"}},
        {"no version", std::string("urn:schemas-upnp-org:service:AVTransport:"), {}},
        {"version digits only", std::string("urn:schemas-upnp-org:device:MediaRenderer:1.5"),
         {"urn:schemas-upnp-org:device:MediaRenderer:1"}},
        {"registrar", std::string("urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"),
         {"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"}},
        {"dial", std::string("urn:dial-multiscreen-org:device:dialreceiver:1"),
         {"urn:dial-multiscreen-org:device:dialreceiver:1"}},
        {"own udn in any case", std::string("UUID:5F2B1C3E-8A7D-4E21-9B6F-0C1D2E3F4A5B"), all},
        {"another device", std::string("uuid:00000000-0000-4000-8000-000000000000"), {}},
        {"media server", std::string("urn:schemas-upnp-org:device:MediaServer:1"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The vectors are compared in order, so the "all" rows also check that the fixed order of
        // targets is kept.
        EXPECT_EQ(match_search_target(id, c.st), c.expected);
    }
}

TEST(SsdpMessages, LeadingDigits)
{
    // Reading stops at the first character that is not a digit, so the 3 after the "a" is not
    // picked up. Text that starts with another character gives an empty result.
    EXPECT_EQ(leading_digits("12a3"), "12");
    EXPECT_EQ(leading_digits("a1"), "");
    EXPECT_EQ(leading_digits(""), "");
}

}  // namespace
}  // namespace mirava::dlna
