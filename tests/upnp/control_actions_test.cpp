/*
 * Feeds raw HTTP request text to the handlers of the three control services and compares their
 * replies, mostly as whole strings, so a changed space or header order fails. The transport and
 * rendering handlers change the RendererState they are given, which carries the result of one call
 * into the next; the order of calls within a test therefore matters. The transport handler also
 * returns an optional event for the application and writes to an in-memory log, and both are
 * checked next to the reply. Ids and times come from fixed sources, which keeps cast items
 * predictable.
 */
#include "upnp/control_actions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/last_line.h"
#include "upnp/upnp_response.h"

namespace mirava::upnp {
namespace {

const std::string DECL = R"(<?xml version="1.0" encoding="utf-8"?>)";
// Declaration and envelope are kept apart because the two reply forms join them differently: the
// empty action reply puts a line break between them, while replies with output values run on
// without one.
const std::string ENV = R"(<s:Envelope s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/" )"
                        R"(xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)";

std::string soap(std::string_view service, std::string_view action, std::string_view args = "")
{
    return fmt::format("POST /{0}/control HTTP/1.1\r\nHost: 10.0.0.2:8199\r\n"
                       "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                       "SOAPACTION: \"urn:schemas-upnp-org:service:{0}:1#{1}\"\r\n\r\n"
                       "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:{1}><InstanceID>0</InstanceID>{2}"
                       "</u:{1}></s:Body></s:Envelope>",
                       service, action, args);
}

// Gives the expected reply of an action with output values, all on one line. The outputs are
// inserted unescaped, so expected text has to be written in its escaped form, such as &amp; in a
// URL.
std::string one_line(std::string_view action, std::string_view urn, std::string_view outputs)
{
    return fmt::format("{}{}<s:Body><u:{}Response xmlns:u=\"{}\">{}</u:{}Response></s:Body></s:Envelope>", DECL, ENV,
                       action, urn, outputs, action);
}

// A new state reports STOPPED and has an empty current URI; the transport test below relies on
// both.
RendererState fresh() { return initial_renderer_state("Room", "uuid:0"); }

// A cast's item takes its id and time from these.
const platform::IdSource ids = [] { return std::string("item-1"); };
// 1772367307 seconds after the Unix epoch is 12:15:07 UTC on 1 March 2026, the time the live cast
// test expects as received_at.
const platform::WallClock wall_clock = [] { return platform::SystemTime(std::chrono::seconds(1772367307)); };

// Checks the parts shared by successful replies, whatever the action. The extra headers are
// compared as a list, so their order counts too.
void expect_soap_reply(const UpnpResponse& r)
{
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.content_type, XML_CONTENT_TYPE);
    EXPECT_EQ(r.extra_headers, (std::vector<std::string>{"EXT:", "Cache-Control: no-cache", "Pragma: no-cache"}));
}

TEST(ControlActions, EmptyReplyHasItsExactForm)
{
    const std::string play = empty_action_reply("Play", AV_TRANSPORT_URN);
    EXPECT_EQ(play, DECL + "\n" + ENV +
                        "\n  <s:Body>\n    <u:PlayResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                        "</u:PlayResponse>\n  </s:Body>\n</s:Envelope>");
    // The name stands in both the opening and the closing tag and the URN once, around 241 fixed
    // bytes: 241 + 2 * 4 for Play + 42 for the AVTransport URN = 291. The loop below applies the
    // same sum to other names, the empty one included.
    EXPECT_EQ(play.size(), 291u);
    for (std::string_view name : {"Stop", "SetAVTransportURI", "Unknown", ""}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(empty_action_reply(name, RENDERING_CONTROL_URN).size(),
                  241 + 2 * name.size() + RENDERING_CONTROL_URN.size());
    }
    EXPECT_EQ(seek_reply_body(), empty_action_reply("Seek", AV_TRANSPORT_URN));
}

TEST(ControlActions, FixedRepliesAreByteExact)
{
    auto log = runtime::DiagnosticsLog::memory();
    struct Case {
        std::string service;
        std::string action;
        std::size_t bytes;
        std::string body;
    };
    // The byte counts are written out as a second check beside the text, so a change made alike to
    // the handler and to the expected strings above still shows. The last row spells out its sum:
    // 241 fixed bytes, 42 for the URN and twice the 21 letters of the action name, 325 in all.
    const Case cases[] = {
        {"AVTransport", "GetTransportSettings", 385,
         one_line("GetTransportSettings", AV_TRANSPORT_URN,
                  "<PlayMode>NORMAL</PlayMode><RecQualityMode>NOT_IMPLEMENTED</RecQualityMode>")},
        {"AVTransport", "GetDeviceCapabilities", 428,
         one_line("GetDeviceCapabilities", AV_TRANSPORT_URN,
                  "<PlayMedia>NETWORK</PlayMedia><RecMedia>NOT_IMPLEMENTED</RecMedia>"
                  "<RecQualityModes>NOT_IMPLEMENTED</RecQualityModes>")},
        {"AVTransport", "GetCurrentTransportActions", 355,
         one_line("GetCurrentTransportActions", AV_TRANSPORT_URN, "<Actions>Play,Stop,Seek</Actions>")},
        {"ConnectionManager", "GetCurrentConnectionIDs", 354,
         one_line("GetCurrentConnectionIDs", CONNECTION_MANAGER_URN, "<ConnectionIDs>0</ConnectionIDs>")},
        {"ConnectionManager", "GetCurrentConnectionInfo", 554,
         one_line("GetCurrentConnectionInfo", CONNECTION_MANAGER_URN,
                  "<RcsID>0</RcsID><AVTransportID>0</AVTransportID><ProtocolInfo>http-get:*:video/*:*</ProtocolInfo>"
                  "<PeerConnectionManager></PeerConnectionManager><PeerConnectionID>-1</PeerConnectionID>"
                  "<Direction>Input</Direction><Status>OK</Status>")},
        {"AVTransport", "Seek", 291 + 0, empty_action_reply("Seek", AV_TRANSPORT_URN)},
        {"AVTransport", "SetNextAVTransportURI", 241 + 42 + 2 * 21,
         empty_action_reply("SetNextAVTransportURI", AV_TRANSPORT_URN)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto s = fresh();
        // The service column picks the handler. The connection manager takes only the request,
        // since its answers depend on no renderer state.
        UpnpResponse reply = c.service == "AVTransport" ? handle_av_transport(s, soap(c.service, c.action), *log, ids, wall_clock).response
                                                        : handle_connection_manager(soap(c.service, c.action));
        expect_soap_reply(reply);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.body.size(), c.bytes);
    }
}

TEST(ControlActions, ProtocolInfoListsTheSink)
{
    const auto reply = handle_connection_manager(soap("ConnectionManager", "GetProtocolInfo"));
    const std::string sink =
        "http-get:*:video/x-flv:*,http-get:*:video/flv:*,http-get:*:application/x-flv:*,"
        "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_HP_HD_AAC;DLNA.ORG_OP=11;DLNA.ORG_FLAGS=01700000000000000000000000000000,"
        "http-get:*:video/mp4:*,http-get:*:application/vnd.apple.mpegurl:*,http-get:*:application/x-mpegurl:*,"
        "http-get:*:video/x-matroska:DLNA.ORG_PN=MKV;DLNA.ORG_OP=11;DLNA.ORG_FLAGS=01700000000000000000000000000000,"
        "http-get:*:video/x-matroska:*,"
        "http-get:*:video/webm:DLNA.ORG_PN=WEBM;DLNA.ORG_OP=11;DLNA.ORG_FLAGS=01700000000000000000000000000000,"
        "http-get:*:video/webm:*,http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=11,http-get:*:video/mpeg:*,"
        "http-get:*:video/avi:DLNA.ORG_PN=AVI;DLNA.ORG_OP=11,http-get:*:video/avi:*,"
        "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVHIGH_PRO;DLNA.ORG_OP=11,http-get:*:video/x-ms-wmv:*,"
        "http-get:*:video/*:*,http-get:*:audio/mp3:*,http-get:*:audio/mpeg:*,http-get:*:audio/mp4:*,"
        "http-get:*:audio/x-wav:*,http-get:*:audio/*:*";
    EXPECT_EQ(reply.body,
              one_line("GetProtocolInfo", CONNECTION_MANAGER_URN, "<Source></Source><Sink>" + sink + "</Sink>"));
}

TEST(ControlActions, TransportFollowsPlayPauseStop)
{
    auto log = runtime::DiagnosticsLog::memory();
    auto s = fresh();
    // Asks for the state through the handler, so the checks see what a control point would see. It
    // captures s by reference and picks up changes made between calls. Each call also writes a log
    // line, so a last_line check after it sees this query and not the action before it.
    auto info = [&] {
        return handle_av_transport(s, soap("AVTransport", "GetTransportInfo"), *log, ids, wall_clock).response.body;
    };
    auto state_reply = [](std::string_view state) {
        return one_line("GetTransportInfo", AV_TRANSPORT_URN,
                        fmt::format("<CurrentTransportState>{}</CurrentTransportState>"
                                    "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>",
                                    state));
    };
    EXPECT_EQ(info(), state_reply("STOPPED"));
    EXPECT_EQ(testing::last_line(*log), "DLNA AVTransport action=GetTransportInfo currentUriBefore=");

    // Without a URI every transport action leaves no media present, and Play
    // asks for nothing.
    auto played = handle_av_transport(s, soap("AVTransport", "Play", "<Speed>1</Speed>"), *log, ids, wall_clock);
    EXPECT_FALSE(played.event);
    EXPECT_EQ(played.response.body, empty_action_reply("Play", AV_TRANSPORT_URN));
    EXPECT_EQ(info(), state_reply("NO_MEDIA_PRESENT"));

    // Setting the field directly gives Play something to work with without going through
    // SetAVTransportURI, which would raise an event of its own.
    s.current_uri = "http://a.example/live.flv?a=1&b=2";
    played = handle_av_transport(s, soap("AVTransport", "Play"), *log, ids, wall_clock);
    ASSERT_TRUE(played.event);
    // get_if gives null when the event holds another alternative, so the pointer is asserted
    // before it is read.
    auto* play = std::get_if<RemoteMediaEvent::PlayRequested>(&played.event->value);
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->url, s.current_uri);
    EXPECT_EQ(info(), state_reply("PLAYING"));

    // Pause changes the reported state but raises no event, unlike Play with a URI.
    EXPECT_FALSE(handle_av_transport(s, soap("AVTransport", "Pause"), *log, ids, wall_clock).event);
    EXPECT_EQ(info(), state_reply("PAUSED_PLAYBACK"));
    handle_av_transport(s, soap("AVTransport", "Stop"), *log, ids, wall_clock);
    EXPECT_EQ(info(), state_reply("STOPPED"));
    // The log shows the URI with its bare ampersand; escaping is applied only where the URI goes
    // into an XML reply.
    EXPECT_EQ(testing::last_line(*log), "DLNA AVTransport action=GetTransportInfo currentUriBefore=http://a.example/live.flv?a=1&b=2");

    // A state of nothing but spaces counts as no state and is reported as STOPPED.
    s.transport_state = "  ";
    EXPECT_EQ(info(), state_reply("STOPPED"));

    // Seek and unknown actions change nothing.
    s.transport_state = "PLAYING";
    EXPECT_EQ(handle_av_transport(s, soap("AVTransport", "Seek", "<Unit>REL_TIME</Unit><Target>0:01:00</Target>"), *log, ids, wall_clock)
                  .response.body,
              seek_reply_body());
    // Action names match by exact case, so play is not Play. This service then answers with the
    // fixed name Unknown, while the other two services echo the name they were sent.
    auto unknown = handle_av_transport(s, soap("AVTransport", "play"), *log, ids, wall_clock);
    EXPECT_EQ(unknown.response.body, empty_action_reply("Unknown", AV_TRANSPORT_URN));
    EXPECT_FALSE(unknown.event);
    EXPECT_EQ(s.transport_state, "PLAYING");
    // With neither a SOAPACTION header nor a body there is no name to find, and the log says so
    // with a placeholder.
    handle_av_transport(s, "POST /AVTransport/control HTTP/1.1\r\n\r\n", *log, ids, wall_clock);
    EXPECT_EQ(testing::last_line(*log), "DLNA AVTransport action=<unknown> currentUriBefore=http://a.example/live.flv?a=1&b=2");
}

TEST(ControlActions, PositionAndMediaInfo)
{
    auto log = runtime::DiagnosticsLog::memory();
    auto s = fresh();
    s.current_uri = "http://a.example/v.mp4?a=1&b=2";
    // Fractions are cut off, not rounded: 3725.9 becomes 3725 seconds, which is 1 hour, 2 minutes
    // and 5 seconds, or 01:02:05. Rounding would give 01:02:06.
    s.position_seconds = 3725.9;
    s.has_duration = true;
    s.duration_seconds = 7200;
    EXPECT_EQ(handle_av_transport(s, soap("AVTransport", "GetPositionInfo"), *log, ids, wall_clock).response.body,
              one_line("GetPositionInfo", AV_TRANSPORT_URN,
                       "<Track>0</Track><TrackDuration>02:00:00</TrackDuration><TrackMetaData></TrackMetaData>"
                       "<TrackURI>http://a.example/v.mp4?a=1&amp;b=2</TrackURI><RelTime>01:02:05</RelTime>"
                       "<AbsTime>01:02:05</AbsTime><RelCount>0</RelCount><AbsCount>0</AbsCount>"));
    // MediaDuration stays at zero here although the state has a duration of 7200 seconds; only
    // GetPositionInfo reports it.
    EXPECT_EQ(handle_av_transport(s, soap("AVTransport", "GetMediaInfo"), *log, ids, wall_clock).response.body,
              one_line("GetMediaInfo", AV_TRANSPORT_URN,
                       "<NrTracks>1</NrTracks><MediaDuration>00:00:00</MediaDuration>"
                       "<CurrentURI>http://a.example/v.mp4?a=1&amp;b=2</CurrentURI>"
                       "<CurrentURIMetaData></CurrentURIMetaData><NextURI></NextURI><NextURIMetaData></NextURIMetaData>"
                       "<PlayMedium>NETWORK</PlayMedium><RecordMedium>NOT_IMPLEMENTED</RecordMedium>"
                       "<WriteStatus>NOT_IMPLEMENTED</WriteStatus>"));
    // duration_seconds still holds 7200, so this shows that the flag alone decides whether a
    // duration is reported.
    s.has_duration = false;
    const auto body = handle_av_transport(s, soap("AVTransport", "GetPositionInfo"), *log, ids, wall_clock).response.body;
    EXPECT_NE(body.find("<TrackDuration>00:00:00</TrackDuration>"), std::string::npos);
    // A state text XML cannot hold still gives a reply a phone can read.
    s.current_uri = "http://a.example/\x1B.mp4";
    // XML 1.0 does not allow the escape character even as a numeric reference, so it is replaced
    // by U+FFFD and not escaped.
    EXPECT_NE(handle_av_transport(s, soap("AVTransport", "GetMediaInfo"), *log, ids, wall_clock)
                  .response.body.find("<CurrentURI>http://a.example/\uFFFD.mp4</CurrentURI>"),
              std::string::npos);
}

// Both arguments are whole elements, not values, so a test can leave one out with an empty string
// or control the exact escaping inside it.
std::string set_uri_request(std::string_view current_uri_element, std::string_view metadata_element)
{
    return soap("AVTransport", "SetAVTransportURI",
                std::string(current_uri_element) + std::string(metadata_element));
}

TEST(ControlActions, SetAVTransportUriRaisesAMediaItem)
{
    auto log = runtime::DiagnosticsLog::memory();
    auto s = fresh();
    // Each field starts with a value that differs from the one expected after the cast, so a reset
    // that is left out shows. The volume is the exception: it must survive, because it belongs to
    // the renderer and not to the media.
    s.transport_state = "PLAYING";
    s.position_seconds = 50;
    s.has_duration = true;
    s.duration_seconds = 100;
    s.volume = 20;
    // The URL is escaped once, as element text. The metadata is an XML document carried as text,
    // so its tags are escaped as well and the title can be read only after the outer layer has
    // been decoded.
    const std::string request = set_uri_request(
        "<CurrentURI>http://media.example/show.m3u8?t=1&amp;u=2</CurrentURI>",
        "<CurrentURIMetaData>&lt;DIDL-Lite&gt;&lt;item&gt;&lt;dc:title&gt;Evening news&lt;/dc:title&gt;"
        "&lt;/item&gt;&lt;/DIDL-Lite&gt;</CurrentURIMetaData>");

    auto result = handle_av_transport(s, request, *log, ids, wall_clock);
    expect_soap_reply(result.response);
    EXPECT_EQ(result.response.body, empty_action_reply("SetAVTransportURI", AV_TRANSPORT_URN));
    ASSERT_TRUE(result.event);
    auto* media = std::get_if<RemoteMediaEvent::MediaItem>(&result.event->value);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->item.url, "http://media.example/show.m3u8?t=1&u=2");
    EXPECT_EQ(media->item.title, "Evening news");
    EXPECT_EQ(media->item.source, "DLNA");
    // The metadata has no dc:uri element, and the item gets no dedupe key. The live cast test
    // below shows the opposite case.
    EXPECT_EQ(media->item.dedupe_key, std::nullopt);
    EXPECT_EQ(s.current_uri, "http://media.example/show.m3u8?t=1&u=2");
    EXPECT_EQ(s.transport_state, "STOPPED");
    EXPECT_EQ(s.position_seconds, 0);
    EXPECT_FALSE(s.has_duration);
    EXPECT_EQ(s.volume, 20);

    // One cast writes three lines in a fixed order: the action, the diagnostics, then the parsed
    // URL. The first still shows an empty URI because it is written before the state changes.
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "DLNA AVTransport action=SetAVTransportURI currentUriBefore=");
    // This is the metadata after decoding. Its size is what metadataBytes reports, not the longer
    // escaped form in the request.
    const std::string metadata =
        "<DIDL-Lite><item><dc:title>Evening news</dc:title></item></DIDL-Lite>";
    // The diagnostics repeat the request body in its escaped form. The body starts after the first
    // blank line, and the 4 skips the two line breaks that form it.
    EXPECT_EQ(lines[1],
              "DLNA SetAVTransportURI diagnostics userAgent=<none> contentType=text/xml; charset=\"utf-8\" "
              "contentLength=<none> bareCurrentUri=http://media.example/show.m3u8?t=1&u=2 "
              "flexCurrentUri=http://media.example/show.m3u8?t=1&u=2 flexNextUri=<none> metadataBytes=" +
                  std::to_string(metadata.size()) +
                  " embeddedUrls=http://media.example/show.m3u8?t=1&u=2 metadata=" + metadata + " body=" +
                  std::string(request.substr(request.find("\r\n\r\n") + 4)));
    EXPECT_EQ(lines[2], "DLNA SetAVTransportURI parsed CurrentURI url=http://media.example/show.m3u8?t=1&u=2");

    // The same URL again is a second event: repeats are the application's business.
    EXPECT_TRUE(handle_av_transport(s, request, *log, ids, wall_clock).event);
}

TEST(ControlActions, SetAVTransportUriWithoutUrlChangesNothing)
{
    auto log = runtime::DiagnosticsLog::memory();
    auto s = fresh();
    s.current_uri = "http://old.example/a.mp4";
    s.transport_state = "PLAYING";
    // Two spaces trim to nothing, so this counts as a missing URL. The sender still gets the
    // normal empty reply; only the log tells that the cast was ignored.
    auto result = handle_av_transport(s, set_uri_request("<CurrentURI>  </CurrentURI>", ""), *log, ids, wall_clock);
    EXPECT_FALSE(result.event);
    EXPECT_EQ(result.response.body, empty_action_reply("SetAVTransportURI", AV_TRANSPORT_URN));
    EXPECT_EQ(s.current_uri, "http://old.example/a.mp4");
    EXPECT_EQ(s.transport_state, "PLAYING");
    EXPECT_EQ(testing::last_line(*log), "DLNA SetAVTransportURI without parseable bare CurrentURI probes=flexCurrentUri=<none> "
                          "flexNextUri=<none> embeddedUrls=<none>");

    // A cast URL that would forge log lines is no URL either, and every
    // line about it stays one line; nor is one too long to send in every
    // state event.
    for (const std::string& uri : {std::string("http://evil.example/a\r\n[2026-01-01T00:00:00.000Z] DLNA forged"),
                                   std::string("http://evil.example/a&#13;&#10;[2026-01-01T00:00:00.000Z] DLNA forged"),
                                   "http://big.example/" + std::string(16 * 1024, 'a')}) {
        // The trace is cut to 60 characters because the last URL is over 16000 long. Of the first
        // two, one has real line breaks and the other has character references that become line
        // breaks only when the XML is decoded, so a check made before decoding would miss it.
        SCOPED_TRACE(uri.substr(0, 60));
        auto forged = handle_av_transport(s, set_uri_request("<CurrentURI>" + std::string(uri) + "</CurrentURI>", ""), *log, ids, wall_clock);
        EXPECT_FALSE(forged.event);
        EXPECT_EQ(s.current_uri, "http://old.example/a.mp4");
        EXPECT_EQ(s.transport_state, "PLAYING");
        EXPECT_NE(testing::last_line(*log).find("DLNA SetAVTransportURI without parseable bare CurrentURI"),
                  std::string::npos);
        // The whole log is searched, not just the last line, because the diagnostics also repeat
        // parts of the request, such as its body.
        for (const auto& line : log->lines())
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
}

TEST(ControlActions, LiveServiceCastGetsKeyAndTitle)
{
    auto log = runtime::DiagnosticsLog::memory();
    auto s = fresh();
    // The metadata has a title of just 1 and a dc:uri value that is an identifier and not a URL.
    // The item takes its dedupe key, and the title it is given in place of the 1, from that
    // identifier.
    auto result = handle_av_transport(
        s, set_uri_request("<CurrentURI>http://live.xhscdn.com/live/ab.flv</CurrentURI>",
                           "<CurrentURIMetaData>&lt;dc:title&gt;1&lt;/dc:title&gt;&lt;dc:uri&gt;room_8f3a-22"
                           "&lt;/dc:uri&gt;</CurrentURIMetaData>"), *log, ids, wall_clock);
    ASSERT_TRUE(result.event);
    const auto& item = std::get<RemoteMediaEvent::MediaItem>(result.event->value).item;
    // The title joins a fixed word to part of the identifier: room_8f3a-22 loses its underscore
    // and its ending and becomes room8f3a. The dedupe key keeps the identifier whole, after a
    // prefix that names where it came from.
    EXPECT_EQ(item.title, "直播 room8f3a");
    EXPECT_EQ(item.dedupe_key, "metadata:dc-uri:room_8f3a-22");
    EXPECT_EQ(item.stream_kind, models::StreamKind::live);
    EXPECT_EQ(item.id, "item-1");
    EXPECT_EQ(item.received_at, "2026-03-01T12:15:07+00:00");
}

TEST(ControlActions, VolumeAndMute)
{
    struct Case {
        std::string desired;
        int want;
    };
    // The text is trimmed, may start with a plus and must be a whole number from 0 to 255; what
    // passes is then capped at 100. So 255 gives 100, while 256 is refused and leaves the volume
    // alone. Cases that expect 40 are the refused ones, as 40 is the starting volume and no row
    // asks for it.
    const Case volumes[] = {
        {"<DesiredVolume> 75 </DesiredVolume>", 75}, {"<DesiredVolume>+30</DesiredVolume>", 30},
        {"<DesiredVolume>150</DesiredVolume>", 100}, {"<DesiredVolume>255</DesiredVolume>", 100},
        {"<DesiredVolume>0</DesiredVolume>", 0},     {"<DesiredVolume>256</DesiredVolume>", 40},
        {"<DesiredVolume>-1</DesiredVolume>", 40},   {"<DesiredVolume>7.5</DesiredVolume>", 40},
        {"<DesiredVolume></DesiredVolume>", 40},     {"<DesiredVolume>+</DesiredVolume>", 40},
        {"<u:DesiredVolume>10</u:DesiredVolume>", 40},  // only the bare element counts
        {"", 40},
    };
    for (const auto& c : volumes) {
        SCOPED_TRACE(c.desired);
        auto s = fresh();
        s.volume = 40;
        const auto reply = handle_rendering_control(s, soap("RenderingControl", "SetVolume", c.desired));
        expect_soap_reply(reply);
        EXPECT_EQ(reply.body, empty_action_reply("SetVolume", RENDERING_CONTROL_URN));
        EXPECT_EQ(s.volume, c.want);
    }

    auto s = fresh();
    // Writing the field directly gets past the cap in SetVolume, which shows that GetVolume
    // applies the limit again when it reads.
    s.volume = 200;  // never answered above 100
    EXPECT_EQ(handle_rendering_control(s, soap("RenderingControl", "GetVolume")).body,
              one_line("GetVolume", RENDERING_CONTROL_URN, "<CurrentVolume>100</CurrentVolume>"));

    struct MuteCase {
        std::string desired;
        bool want;
    };
    // TRUE, Yes and 1 switch mute on, the words in mixed case too. Other text switches it off,
    // even on, so an unknown value is not ignored the way a bad volume is.
    const MuteCase mutes[] = {
        {"<DesiredMute>TRUE</DesiredMute>", true}, {"<DesiredMute>Yes</DesiredMute>", true},
        {"<DesiredMute>1</DesiredMute>", true},    {"<DesiredMute>0</DesiredMute>", false},
        {"<DesiredMute>false</DesiredMute>", false}, {"<DesiredMute>on</DesiredMute>", false},
    };
    for (const auto& c : mutes) {
        SCOPED_TRACE(c.desired);
        auto m = fresh();
        // Mute starts at the opposite of the wanted value, so a handler that did nothing would
        // fail each row.
        m.mute = !c.want;
        handle_rendering_control(m, soap("RenderingControl", "SetMute", c.desired));
        EXPECT_EQ(m.mute, c.want);
        EXPECT_EQ(handle_rendering_control(m, soap("RenderingControl", "GetMute")).body,
                  one_line("GetMute", RENDERING_CONTROL_URN,
                           c.want ? "<CurrentMute>1</CurrentMute>" : "<CurrentMute>0</CurrentMute>"));
    }
    auto unchanged = fresh();
    unchanged.mute = true;
    // A request without a DesiredMute element is different from one with an unknown value: it
    // leaves mute as it was.
    handle_rendering_control(unchanged, soap("RenderingControl", "SetMute"));
    EXPECT_TRUE(unchanged.mute);
}

TEST(ControlActions, UnknownActionsEchoTheirNameOnlyWhenItIsAnXmlName)
{
    struct Case {
        std::string_view action;
        std::string_view echoed;  // "" means the "u:Response" fallback
    };
    // The echoed name becomes part of an element name in the reply, so a space, quote or angle
    // bracket in it would make the XML unreadable. Names that fail the check are dropped whole,
    // not repaired. The last literal is split in two because b is a hex digit and would otherwise
    // be read as part of the escape.
    const Case cases[] = {
        {"play", "play"},
        {"X_Vendor-Op.2", "X_Vendor-Op.2"},
        {"\u97f3\u91cf", "\u97f3\u91cf"},  // non-ASCII letters are name characters
        {"a b", ""},
        {"x\"y", ""},
        {"<x>&", ""},
        {"2Up", ""},     // a name cannot start with a digit
        {"ns:Op", ""},   // "u:ns:OpResponse" breaks namespaces
        {"a\xFF" "b", ""},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action));
        auto s = fresh();
        EXPECT_EQ(handle_rendering_control(s, soap("RenderingControl", c.action)).body,
                  empty_action_reply(c.echoed, RENDERING_CONTROL_URN));
        // The same table runs through both services, so they have to agree on which names they
        // echo.
        EXPECT_EQ(handle_connection_manager(soap("ConnectionManager", c.action)).body,
                  empty_action_reply(c.echoed, CONNECTION_MANAGER_URN));
    }
    EXPECT_NE(empty_action_reply("", RENDERING_CONTROL_URN).find("<u:Response xmlns:u="), std::string::npos);
    // The body has an action element but there is no SOAPACTION header, and the reply falls back
    // to the nameless form: the element in the body does not supply the name.
    EXPECT_EQ(handle_connection_manager("POST /ConnectionManager/control HTTP/1.1\r\n\r\n<u:Nothing/>").body,
              empty_action_reply("", CONNECTION_MANAGER_URN));
    EXPECT_NE(handle_connection_manager("POST / HTTP/1.1\r\n\r\n").body.find("<u:Response xmlns:u="),
              std::string::npos);
}

}  // namespace
}  // namespace mirava::upnp
