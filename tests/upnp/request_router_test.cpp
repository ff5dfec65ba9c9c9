/*
 * Feeds raw HTTP request text to route_request and checks the response, the changes made to the
 * renderer state, the optional event and the optional subscription id. The tests go through
 * description downloads, SOAP control calls, event subscriptions and the fallback to 404. The id
 * source passed in is part of each check: no_ids fails the test if the router calls it, while
 * other sources supply the id that must turn up in the result. Within a test the state and the log
 * are shared between requests, so the order of calls matters where a log line or a state field is
 * read afterwards.
 */
#include "upnp/request_router.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/last_line.h"
#include "upnp/descriptions.h"

namespace mirava::upnp {
namespace {

// For requests that make neither a subscription nor a received item: they
// must take no id.
const platform::IdSource no_ids = [] {
    // ADD_FAILURE records the failure without leaving the function, so a string still has to be
    // returned for the caller to go on with.
    ADD_FAILURE() << "an id was taken for a request that makes no subscription and no item";
    return std::string("unused");
};

const platform::WallClock wall_clock = platform::system_wall_clock();

// The UDN is repeated in EXPECTED_DESCRIPTION, so the two have to be changed together.
RendererState fresh() { return initial_renderer_state("Mirava-AB12", "uuid:5f2b3c4d-0000-4000-8000-000000000001"); }

// Compared byte for byte, including the indentation and the absence of a line break after the
// closing root tag. In the friendly name the ampersand and the angle brackets are escaped, but the
// double quotes stay as they are, which XML allows in element text.
const char* const EXPECTED_DESCRIPTION = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0" xmlns:dlna="urn:schemas-dlna-org:device-1-0" xmlns:sec="http://www.sec.co.kr/dlna">
  <specVersion><major>1</major><minor>0</minor></specVersion>
    <device>
    <deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
    <friendlyName>Tom &amp; "Jerry" &lt;TV&gt;</friendlyName>
    <manufacturer>DLNA</manufacturer>
    <manufacturerURL>https://www.dlna.org/</manufacturerURL>
    <modelDescription>DLNA Digital Media Renderer</modelDescription>
    <modelName>Generic DLNA Renderer</modelName>
    <modelNumber>1.0</modelNumber>
    <modelURL>https://www.dlna.org/</modelURL>
    <serialNumber>1234567890</serialNumber>
    <UDN>uuid:5f2b3c4d-0000-4000-8000-000000000001</UDN>
    <dlna:X_DLNADOC>DMR-1.50</dlna:X_DLNADOC>
    <dlna:X_DLNACAP>av-upload,image-upload,audio-upload</dlna:X_DLNACAP>
    <sec:ProductCap>DCM10,DMRCP</sec:ProductCap>
    <sec:X_ProductCap>DCM10,DMRCP</sec:X_ProductCap>
    <serviceList>
      <service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><serviceId>urn:upnp-org:serviceId:AVTransport</serviceId><controlURL>/AVTransport/control</controlURL><eventSubURL>/AVTransport/event</eventSubURL><SCPDURL>/AVTransport.xml</SCPDURL></service>
      <service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType><serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId><controlURL>/RenderingControl/control</controlURL><eventSubURL>/RenderingControl/event</eventSubURL><SCPDURL>/RenderingControl.xml</SCPDURL></service>
      <service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType><serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId><controlURL>/ConnectionManager/control</controlURL><eventSubURL>/ConnectionManager/event</eventSubURL><SCPDURL>/ConnectionManager.xml</SCPDURL></service>
    </serviceList>
  </device>
</root>)";

TEST(RequestRouter, ServesTheDeviceDescription)
{
    auto log = runtime::DiagnosticsLog::memory();
    auto s = fresh();
    s.device_name = "Tom & \"Jerry\" <TV>";
    // Three spellings that must give the same document: the method in any of these letter cases,
    // either of the two paths, a query string that is dropped, bare line feeds, runs of blanks and
    // tabs between the parts, and a request line with no line end at all.
    for (std::string_view request : {"GET /description.xml HTTP/1.1\r\nHost: x\r\n\r\n", "get /desc.xml?x=1 HTTP/1.1\n\n",
                                     "Get \t /description.xml   HTTP/1.1"}) {
        SCOPED_TRACE(std::string(request));
        auto result = route_request(s, request, *log, no_ids, wall_clock);
        EXPECT_EQ(result.response.status, 200);
        EXPECT_EQ(result.response.reason, "OK");
        EXPECT_EQ(result.response.content_type, XML_CONTENT_TYPE);
        EXPECT_TRUE(result.response.extra_headers.empty());
        EXPECT_EQ(result.response.body, EXPECTED_DESCRIPTION);
        EXPECT_FALSE(result.event);
    }
}

// The action names, in document order, of a service description.
std::vector<std::string> action_names(std::string_view scpd)
{
    std::vector<std::string> names;
    // The regex iterator walks std::string iterators, so the view is copied into a string that
    // outlives the loop.
    const std::string text(scpd);
    // The name has to follow the action tag with nothing but white space between, which keeps the
    // names of arguments out of the list. It is static so that the pattern is compiled once, and
    // because the iterators refer to it while they run.
    static const std::regex action(R"(<action>\s*<name>([A-Za-z]+)</name>)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), action); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

TEST(RequestRouter, ServesTheServiceDescriptions)
{
    auto log = runtime::DiagnosticsLog::memory();
    struct Case {
        std::string path;
        std::string_view document;
        std::vector<std::string> actions;
        // The expected number of state variables in the document, counted by their opening tags.
        std::size_t variables;
    };
    const Case cases[] = {
        {"/AVTransport.xml", AV_TRANSPORT_SCPD,
         {"SetAVTransportURI", "SetNextAVTransportURI", "Play", "Pause", "Stop", "Seek", "GetPositionInfo",
          "GetTransportInfo", "GetMediaInfo", "GetCurrentTransportActions", "GetDeviceCapabilities",
          "GetTransportSettings"},
         31},
        {"/RenderingControl.xml", RENDERING_CONTROL_SCPD, {"GetVolume", "SetVolume", "GetMute", "SetMute"}, 5},
        {"/ConnectionManager.xml", CONNECTION_MANAGER_SCPD,
         {"GetProtocolInfo", "GetCurrentConnectionIDs", "GetCurrentConnectionInfo"}, 10},
    };
    auto s = fresh();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = route_request(s, "GET " + c.path + " HTTP/1.1\r\n\r\n", *log, no_ids, wall_clock);
        EXPECT_EQ(result.response.status, 200);
        // The body must be the very document the constant holds; the checks after this one look at
        // the constant itself.
        EXPECT_EQ(result.response.body, c.document);
        EXPECT_TRUE(c.document.starts_with(
            "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n  <specVersion>\n"
            "    <major>1</major>\n    <minor>0</minor>\n  </specVersion>\n  <actionList>\n"));
        EXPECT_TRUE(c.document.ends_with("  </serviceStateTable>\n</scpd>"));
        EXPECT_EQ(action_names(c.document), c.actions);
        std::size_t variables = 0;
        // The blank at the end of the search text asks for an opening tag with attributes, so
        // closing tags are not counted. Searching again from at + 1 moves past the match just
        // found and guarantees that the loop ends.
        for (auto at = c.document.find("<stateVariable "); at != std::string_view::npos;
             at = c.document.find("<stateVariable ", at + 1))
            ++variables;
        EXPECT_EQ(variables, c.variables);
    }

    // One action and two variables written out whole, as a check of the form.
    EXPECT_NE(RENDERING_CONTROL_SCPD.find(R"(    <action>
      <name>SetVolume</name>
      <argumentList>
        <argument>
          <name>InstanceID</name>
          <direction>in</direction>
          <relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable>
        </argument>
        <argument>
          <name>Channel</name>
          <direction>in</direction>
          <relatedStateVariable>A_ARG_TYPE_Channel</relatedStateVariable>
        </argument>
        <argument>
          <name>DesiredVolume</name>
          <direction>in</direction>
          <relatedStateVariable>Volume</relatedStateVariable>
        </argument>
      </argumentList>
    </action>)"),
              std::string_view::npos);
    // The range of 0 to 100 and the default of 50 match what clients are told here with the volume
    // a new renderer state starts with.
    EXPECT_NE(RENDERING_CONTROL_SCPD.find(R"(    <stateVariable sendEvents="yes">
      <name>Volume</name>
      <dataType>ui2</dataType>
      <allowedValueRange>
        <minimum>0</minimum>
        <maximum>100</maximum>
        <step>1</step>
      </allowedValueRange>
      <defaultValue>50</defaultValue>
    </stateVariable>)"),
              std::string_view::npos);
    EXPECT_NE(AV_TRANSPORT_SCPD.find(R"(    <stateVariable sendEvents="yes">
      <name>TransportState</name>
      <dataType>string</dataType>
      <allowedValueList>
        <allowedValue>STOPPED</allowedValue>
        <allowedValue>PLAYING</allowedValue>
        <allowedValue>PAUSED_PLAYBACK</allowedValue>
        <allowedValue>TRANSITIONING</allowedValue>
        <allowedValue>NO_MEDIA_PRESENT</allowedValue>
      </allowedValueList>
      <defaultValue>STOPPED</defaultValue>
    </stateVariable>)"),
              std::string_view::npos);
}

TEST(RequestRouter, RoutesControlRequests)
{
    auto log = runtime::DiagnosticsLog::memory();
    auto s = fresh();
    // The action comes from the SOAPACTION header, after the #, and the query on the path does not
    // disturb the routing. This call takes an id, because it creates a received item, so it gets a
    // source of its own instead of no_ids.
    auto cast = route_request(s, "POST /AVTransport/control?x HTTP/1.1\r\nSOAPACTION: \"#SetAVTransportURI\"\r\n\r\n"
                                 "<CurrentURI>http://a.example/v.mp4</CurrentURI>", *log,
                              [] { return std::string("item-1"); }, wall_clock);
    // ASSERT stops the test here, since the next line dereferences the event. There std::get
    // throws if the event holds another kind of value, which also fails the test.
    ASSERT_TRUE(cast.event);
    EXPECT_EQ(std::get<RemoteMediaEvent::MediaItem>(cast.event->value).item.id, "item-1");
    EXPECT_EQ(cast.response.extra_headers.size(), 3u);
    EXPECT_EQ(s.current_uri, "http://a.example/v.mp4");

    // A volume change alters the state and answers the caller but raises no event, and the method
    // is accepted in lower case.
    auto volume = route_request(s, "post /RenderingControl/control HTTP/1.1\r\nSOAPACTION: \"#SetVolume\"\r\n\r\n"
                                   "<DesiredVolume>9</DesiredVolume>", *log, no_ids, wall_clock);
    EXPECT_FALSE(volume.event);
    EXPECT_EQ(s.volume, 9);
    EXPECT_NE(volume.response.body.find("u:SetVolumeResponse"), std::string::npos);

    // There is no SOAPACTION header here, so the action has to be found from the tag in the body.
    auto ids =
        route_request(s, "POST /ConnectionManager/control HTTP/1.1\r\n\r\n<u:GetCurrentConnectionIDs/>", *log, no_ids, wall_clock);
    // The exact length guards the whole answer against stray changes without writing it out.
    EXPECT_EQ(ids.response.body.size(), 354u);
}

TEST(RequestRouter, AnswersSubscriptionsWithStubs)
{
    auto log = runtime::DiagnosticsLog::memory();
    auto s = fresh();
    std::set<std::string> sids;
    // A new subscription with a callback, a renewal with a SID and two bare requests are all
    // answered alike. The renewal gets a new id instead of uuid:old, and the requested 60 seconds
    // are answered with 1800.
    for (std::string_view request :
         {"SUBSCRIBE /AVTransport/event HTTP/1.1\r\nCALLBACK: <http://10.0.0.3:4000/>\r\nTIMEOUT: Second-60\r\n\r\n",
          "SUBSCRIBE /AVTransport/event HTTP/1.1\r\nSID: uuid:old\r\n\r\n",
          "subscribe /RenderingControl/event?x HTTP/1.1\r\n\r\n", "SUBSCRIBE /ConnectionManager/event HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(std::string(request));
        auto result = route_request(s, request, *log, platform::random_uuids(), wall_clock);
        const auto& r = result.response;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.content_type, XML_CONTENT_TYPE);
        // This has to be fatal, as the checks below index both header lines.
        ASSERT_EQ(r.extra_headers.size(), 2u);
        // The pattern is that of a random UUID: the third group starts with the version digit 4
        // and the fourth with 8, 9, a or b. regex_match needs the whole header line to fit, so
        // nothing may trail the id.
        EXPECT_TRUE(std::regex_match(r.extra_headers[0],
                                     std::regex("SID: uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
        EXPECT_EQ(r.extra_headers[1], "TIMEOUT: Second-1800");
        // The id goes on to the notification as the header line gives it.
        ASSERT_TRUE(result.subscription_id);
        EXPECT_EQ(r.extra_headers[0], "SID: " + *result.subscription_id);
        sids.insert(r.extra_headers[0]);
    }
    // The set drops repeats, so a size of four proves that no two requests were given the same id.
    EXPECT_EQ(sids.size(), 4u);
    // The id is the one the source gives.
    const platform::IdSource fixed = [] { return std::string("0f0e0d0c-0b0a-4908-8706-050403020100"); };
    // The source returns the bare UUID and the router puts uuid: in front, both in the header and
    // in subscription_id.
    auto given = route_request(s, "SUBSCRIBE /AVTransport/event HTTP/1.1\r\n\r\n", *log, fixed, wall_clock);
    EXPECT_EQ(given.response.extra_headers.at(0), "SID: uuid:0f0e0d0c-0b0a-4908-8706-050403020100");
    EXPECT_EQ(given.subscription_id, "uuid:0f0e0d0c-0b0a-4908-8706-050403020100");

    // Unsubscribing succeeds for an id that was never handed out here, and it takes no new one.
    auto un = route_request(s, "UNSUBSCRIBE /AVTransport/event HTTP/1.1\r\nSID: uuid:x\r\n\r\n", *log, no_ids, wall_clock);
    EXPECT_EQ(un.response.status, 200);
    EXPECT_EQ(un.response.body, "");
    EXPECT_TRUE(un.response.extra_headers.empty());
    EXPECT_FALSE(un.subscription_id);
}

TEST(RequestRouter, EverythingElseIsALoggedNotFound)
{
    auto log = runtime::DiagnosticsLog::memory();
    auto s = fresh();
    struct Case {
        std::string request;
        std::string log_line;
    };
    // With the slash this is 301 characters, longer than the part of the request line that is
    // logged.
    const std::string long_target = "/" + std::string(300, 'p');
    // The log shows the method in upper case and the path without its query, while firstLine keeps
    // the letter case and the query but has runs of white space reduced to one blank. Paths must
    // match exactly, so a capital D, a trailing slash or a full URL as the target is not found. In
    // the last case the path is logged whole, but firstLine stops after 220 characters: "GET ",
    // the slash and 215 times p.
    const Case cases[] = {
        {"", "DLNA HTTP route not found method= path= firstLine="},
        {"\r\nGET /description.xml HTTP/1.1", "DLNA HTTP route not found method= path= firstLine="},
        {"HEAD /description.xml HTTP/1.1\r\n\r\n",
         "DLNA HTTP route not found method=HEAD path=/description.xml firstLine=HEAD /description.xml HTTP/1.1"},
        {"GET /AVTransport/control HTTP/1.1\r\n\r\n",
         "DLNA HTTP route not found method=GET path=/AVTransport/control firstLine=GET /AVTransport/control HTTP/1.1"},
        {"POST /description.xml HTTP/1.1\r\n\r\n",
         "DLNA HTTP route not found method=POST path=/description.xml firstLine=POST /description.xml HTTP/1.1"},
        {"get /Description.xml?q=1 HTTP/1.1\r\n\r\n",
         "DLNA HTTP route not found method=GET path=/Description.xml firstLine=get /Description.xml?q=1 HTTP/1.1"},
        {"GET /description.xml/ HTTP/1.1\r\n\r\n",
         "DLNA HTTP route not found method=GET path=/description.xml/ firstLine=GET /description.xml/ HTTP/1.1"},
        {"GET http://10.0.0.2:8199/description.xml HTTP/1.1\r\n\r\n",
         "DLNA HTTP route not found method=GET path=http://10.0.0.2:8199/description.xml "
         "firstLine=GET http://10.0.0.2:8199/description.xml HTTP/1.1"},
        {"UNSUBSCRIBE /AVTransport/control HTTP/1.1\r\n\r\n",
         "DLNA HTTP route not found method=UNSUBSCRIBE path=/AVTransport/control "
         "firstLine=UNSUBSCRIBE /AVTransport/control HTTP/1.1"},
        {"OPTIONS\t\t*  HTTP/1.1\r\n\r\n", "DLNA HTTP route not found method=OPTIONS path=* firstLine=OPTIONS * HTTP/1.1"},
        {"GET " + long_target + " HTTP/1.1\r\n\r\n",
         "DLNA HTTP route not found method=GET path=" + long_target + " firstLine=" +
             ("GET " + long_target).substr(0, 220) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto result = route_request(s, c.request, *log, no_ids, wall_clock);
        EXPECT_EQ(result.response.status, 404);
        EXPECT_EQ(result.response.reason, "Not Found");
        EXPECT_EQ(result.response.content_type, "text/plain");
        EXPECT_EQ(result.response.body, "Not Found");
        EXPECT_TRUE(result.response.extra_headers.empty());
        EXPECT_FALSE(result.event);
        // A refused request leaves neither an event nor a subscription id behind, so a caller has
        // nothing to act on but the response.
        EXPECT_FALSE(result.subscription_id);
        EXPECT_EQ(testing::last_line(*log), c.log_line);
    }
}

}  // namespace
}  // namespace mirava::upnp
