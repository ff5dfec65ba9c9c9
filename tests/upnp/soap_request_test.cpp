/*
 * Checks what is read out of raw SOAP request text: the action name, single elements, the media
 * URL, the title and the key for live streams. Small builders wrap a fragment in headers and an
 * envelope, so the functions meet it among the same surrounding text as in a full request. Many
 * cases turn on how often entities are decoded and on which source wins when several could answer.
 * An absent value is mostly std::nullopt, but the action name can be an empty string and the probe
 * texts use a visible marker instead.
 */
#include "upnp/soap_request.h"

#include <gtest/gtest.h>

namespace mirava::upnp {
namespace {

// Each header passed in has to bring its own line end, because the blank line that closes the
// header block is added directly after them.
std::string post(std::string_view headers, std::string_view body)
{
    return std::string("POST /AVTransport/control HTTP/1.1\r\nHost: 10.0.0.2:8199\r\n") + std::string(headers) +
           "\r\n" + std::string(body);
}

// The namespace is itself an http URL and stands before the inner text, so a search over the whole
// request meets it first.
std::string envelope(std::string_view inner)
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
           std::string(inner) + "</s:Body></s:Envelope>";
}

TEST(SoapRequest, FindsTheActionName)
{
    struct Case {
        std::string name;
        std::string request;
        std::optional<std::string> want;
    };
    // The header decides whenever it is there: its value loses the quotes and what precedes the #,
    // or is taken whole without one. A header ending in # therefore gives an empty name and not
    // the Play of the body. Without a header the body's tag is used, with or without a prefix, and
    // its letter case has to match.
    const Case cases[] = {
        {"quoted header", post("SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#Play\"\r\n", ""), "Play"},
        {"header without #", post("SOAPAction: \"Stop\"\r\n", ""), "Stop"},
        {"header ending in #", post("SOAPACTION: \"urn:x#\"\r\n", envelope("<u:Play/>")), ""},
        {"header beats body", post("SOAPACTION: urn:x#Pause\r\n", envelope("<u:Play/>")), "Pause"},
        {"next uri tag", post("", envelope("<u:SetNextAVTransportURI xmlns:u=\"x\"><NextURI>a</NextURI>"
                                           "</u:SetNextAVTransportURI>")),
         "SetNextAVTransportURI"},
        {"bare tag", post("", envelope("<GetVolume>\n<InstanceID>0</InstanceID></GetVolume>")), "GetVolume"},
        {"self-closing tag", post("", envelope("<u:Stop/>")), "Stop"},
        {"lower case tag", post("", envelope("<u:play></u:play>")), std::nullopt},
        {"nothing", post("", ""), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(soap_action_name(c.request), c.want);
    }
}

TEST(SoapRequest, CapturesElements)
{
    const std::string text = "<u:SetVolume><InstanceID>0</InstanceID><Channel>Master</Channel>"
                             "<DesiredVolume> 75 </DesiredVolume></u:SetVolume>"
                             "<dc:URI\n a=\"1\">first\nline</DC:uri><uri>second</uri>"
                             "<Empty/><Blank>  </Blank><Esc>a &amp;amp; b</Esc>";
    // White space around the value is trimmed.
    EXPECT_EQ(capture_element(text, "DesiredVolume"), "75");
    EXPECT_EQ(capture_element(text, "u:desiredvolume"), "75");  // prefix of the tag is dropped
    // The prefixed element comes first and wins. Its opening tag runs over a line break, its
    // closing tag differs in case, and the line break inside the value is kept.
    EXPECT_EQ(capture_element(text, "uri"), "first\nline");
    // An empty or blank element is reported like a missing one, so callers never have to test for
    // an empty string here.
    EXPECT_EQ(capture_element(text, "Empty"), std::nullopt);
    EXPECT_EQ(capture_element(text, "Blank"), std::nullopt);
    // Entities are decoded once: the doubly escaped ampersand keeps one level of escaping.
    EXPECT_EQ(capture_element(text, "Esc"), "a &amp; b");
    EXPECT_EQ(capture_element(text, "Missing"), std::nullopt);
    EXPECT_EQ(capture_element_plain(text, "desiredvolume"), "75");
    EXPECT_EQ(capture_element_plain(text, "URI"), "second");  // the prefixed one does not count
    // A pattern that does not compile yields no value instead of letting an exception out.
    EXPECT_EQ(capture_first_group(text, "(unclosed"), std::nullopt);
    EXPECT_EQ(capture_first_group(text, "Channel"), std::nullopt);  // no group
}

// An element's name may first appear elsewhere (a header, an attribute, a
// closing tag, a longer name), its opening tag may carry a long prefix, and
// its letters may be of any case, also the non-ASCII ones that case folding
// pairs with k and s (the Kelvin sign, the long s).
TEST(SoapRequest, CapturesTheFirstElementWhereverItsNameFirstAppears)
{
    struct Case {
        std::string name;
        std::string text;
        std::string tag;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"name in a header first", "X-Hint: CurrentURI\r\n\r\n<CurrentURI>a</CurrentURI>", "CurrentURI", "a"},
        {"name in an attribute first", "<x n=\"CurrentURI\"><CurrentURI>b</CurrentURI></x>", "CurrentURI", "b"},
        {"longer name first", "<CurrentURIMetaData>m</CurrentURIMetaData><CurrentURI>c</CurrentURI>", "CurrentURI",
         "c"},
        {"stray closing tag first", "</CurrentURI><CurrentURI>d</CurrentURI>", "CurrentURI", "d"},
        {"long prefix", "<a-very-long.prefix:currenturi>e</A-VERY-LONG.PREFIX:CURRENTURI>", "CurrentURI", "e"},
        {"name without any <", "CurrentURI only", "CurrentURI", std::nullopt},
        {"name nowhere", "<NextURI>f</NextURI>", "CurrentURI", std::nullopt},
        {"kelvin sign", "<\u212Aey>g</\u212Aey>", "key", "g"},
        {"long s", "<u:\u017Fpeed>h</u:\u017Fpeed>", "Speed", "h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture_element(c.text, c.tag), c.want);
    }
    // The titles' patterns open with their name: the same holds for them.
    EXPECT_EQ(extract_title("dc:title <x>dc:title</x> <dc:title>T</dc:title>", "http://a.example/v.mp4"), "T");
    EXPECT_EQ(extract_title("title <b>title</b> <TITLE>U</TITLE>", "http://a.example/v.mp4"), "U");
}

TEST(SoapRequest, ExtractsTheMediaUrl)
{
    // The part before the filler is 17 bytes long, so the whole URL has exactly MAX_CAST_URL_BYTES
    // and one more byte must be refused.
    const std::string longest_url = "http://a.example/" + std::string(MAX_CAST_URL_BYTES - 17, 'a');
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> want;
    };
    // A value that starts with a scheme, in either case, is taken as the URL. Otherwise a
    // lower-case http or https URL is looked for inside the text, ending at white space or a
    // quote, and decoded a second time: &amp;amp; becomes &amp; when the element is read and &
    // after that. NextURI is tried only if CurrentURI holds no URL; one that is refused for a
    // control character or its length ends the search.
    const Case cases[] = {
        {"plain", "<CurrentURI>http://a.example/v.mp4?x=1&amp;y=2</CurrentURI>", "http://a.example/v.mp4?x=1&y=2"},
        {"upper-case scheme with blanks", "<u:CurrentURI>  HTTPS://A.example/V.m3u8 \n</u:CurrentURI>",
         "HTTPS://A.example/V.m3u8"},
        {"url inside a sentence", "<CurrentURI>watch this: https://a.example/x?a=1&amp;amp;b=2 now</CurrentURI>",
         "https://a.example/x?a=1&b=2"},
        {"url ends at Unicode white space", "<CurrentURI>看 http://a.example/x\u3000后</CurrentURI>",
         "http://a.example/x"},
        {"url ends at a quote", "<CurrentURI>see 'http://a.example/q'</CurrentURI>", "http://a.example/q"},
        {"upper-case scheme inside text is not found", "<CurrentURI>x HTTP://a.example/</CurrentURI>", std::nullopt},
        {"next uri when current has none", "<CurrentURI>none</CurrentURI><NextURI>http://b.example/n</NextURI>",
         "http://b.example/n"},
        {"empty current uri", "<CurrentURI/><CurrentURI></CurrentURI>", std::nullopt},
        {"metadata uri is not the current uri",
         "<CurrentURIMetaData>http://c.example/m</CurrentURIMetaData>", std::nullopt},
        // A control character anywhere inside makes it no URL at all.
        {"raw line break inside", "<CurrentURI>http://a.example/x\r\nForged: 1</CurrentURI>", std::nullopt},
        {"line break as a reference", "<CurrentURI>http://a.example/x&#10;[fake] line</CurrentURI>", std::nullopt},
        {"escape as a hex reference", "<CurrentURI>http://a.example/&#x1b;[2J</CurrentURI>", std::nullopt},
        {"tab inside a sentence", "<CurrentURI>see\thttp://a.example/x</CurrentURI>", std::nullopt},
        {"control in current, next is clean",
         "<CurrentURI>http://a.example/&#7;</CurrentURI><NextURI>http://b.example/n</NextURI>", std::nullopt},
        // A URL inside a sentence is decoded once more, so a reference
        // escaped twice turns into a control character only then.
        {"line break referenced twice inside a sentence",
         "<CurrentURI>watch https://a.example/x&amp;#10;[fake] line</CurrentURI>", std::nullopt},
        // 16 KiB at most, counted in bytes of the decoded URL.
        {"longest url", "<CurrentURI>" + longest_url + "</CurrentURI>", longest_url},
        {"one byte too long", "<CurrentURI>" + longest_url + "b</CurrentURI>", std::nullopt},
        {"too long inside a sentence", "<CurrentURI>see " + longest_url + "&amp;amp;</CurrentURI>", std::nullopt},
        {"too long in current, next is short",
         "<CurrentURI>" + longest_url + "b</CurrentURI><NextURI>http://b.example/n</NextURI>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The envelope carries an http namespace in each case, so the cases that want nothing also
        // show that the search stays inside the URI elements.
        EXPECT_EQ(extract_bare_uri(post("", envelope(c.body))), c.want);
    }
}

TEST(SoapRequest, ListsEmbeddedUrls)
{
    std::string eight;
    for (int i = 1; i <= 8; ++i)
        eight += "http://h" + std::to_string(i) + ".example/ ";
    // Eight URLs go in, and the list stops after the first six in order of appearance.
    const auto first_six = find_embedded_urls(eight);
    ASSERT_EQ(first_six.size(), 6u);
    EXPECT_EQ(first_six.front(), "http://h1.example/");
    EXPECT_EQ(first_six.back(), "http://h6.example/");

    // Repeats count against the six matches and are listed once.
    const auto repeated = find_embedded_urls("http://a/x&amp;y http://a/x&y http://a/x&amp;y https://b/");
    // Entities are decoded before the comparison, so the first three matches are one and the same
    // URL and it keeps its first place.
    EXPECT_EQ(repeated, (std::vector<std::string>{"http://a/x&y", "https://b/"}));

    // The list is never empty here: one marker entry stands for no match, and it must not be taken
    // for a URL.
    EXPECT_EQ(find_embedded_urls("no links"), std::vector<std::string>{"<none>"});

    const std::string request = post("", envelope("<CurrentURI> a\tb </CurrentURI>"));
    // The tab inside the value is printed as a blank, which keeps the text on one line. The one
    // embedded URL is the namespace of the envelope.
    EXPECT_EQ(describe_uri_probes(request), "flexCurrentUri=a b flexNextUri=<none> embeddedUrls=http://schemas.xmlsoap.org/soap/envelope/");
}

// DIDL-Lite as phones send it: escaped inside the metadata element, or raw.
const std::string ESCAPED_DIDL =
    "<CurrentURIMetaData>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
    "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot;&gt;&lt;item&gt;"
    "&lt;dc:title&gt;Tom &amp;amp; Jerry&lt;/dc:title&gt;&lt;upnp:uri&gt;room_8f3a-22&lt;/upnp:uri&gt;"
    "&lt;/item&gt;&lt;/DIDL-Lite&gt;</CurrentURIMetaData>";
// Here the title's ampersand is escaped once. In the escaped form above it is escaped twice, as
// one decoding only uncovers the markup and a second one is needed for the title.
const std::string RAW_DIDL =
    "<CurrentURIMetaData><DIDL-Lite><item><dc:title>Raw &amp; ready</dc:title></item></DIDL-Lite>"
    "</CurrentURIMetaData>";

TEST(SoapRequest, ExtractsTitles)
{
    // The same metadata can give different titles for these two addresses, as only the live one
    // has placeholder titles replaced.
    const std::string live = "http://live.xhscdn.com/live/abc.flv";
    const std::string vod = "http://a.example/v.mp4";
    struct Case {
        std::string name;
        std::string body;
        std::string url;
        std::optional<std::string> want;
    };
    // On a live address a missing title, "1" or "01" is replaced by a fixed word and up to eight
    // characters of the metadata uri. From room_8f3a-22 the ASCII letters and digits are kept,
    // giving room8f3a. A uri with none of those gives its first eight characters, counted as
    // characters and not as bytes. Without a uri the placeholder stays, and "11" counts as a real
    // title. A dc:title wins over a plain title even when it comes later.
    const Case cases[] = {
        {"escaped didl", ESCAPED_DIDL, vod, "Tom & Jerry"},
        {"raw didl", RAW_DIDL, vod, "Raw & ready"},
        {"title in next metadata",
         "<NextURIMetaData>&lt;dc:title&gt;Next&lt;/dc:title&gt;</NextURIMetaData>", vod, "Next"},
        {"plain title element", "<CurrentURIMetaData>&lt;title&gt; Plain &lt;/title&gt;</CurrentURIMetaData>", vod,
         "Plain"},
        {"dc:title beats title", "<title>T</title>" + RAW_DIDL, vod, "Raw & ready"},
        {"blank title", "<CurrentURIMetaData>&lt;dc:title&gt;  &lt;/dc:title&gt;</CurrentURIMetaData>", vod,
         std::nullopt},
        {"no metadata", "<CurrentURI>x</CurrentURI>", vod, std::nullopt},
        {"live placeholder 1",
         "<CurrentURIMetaData>&lt;dc:title&gt;1&lt;/dc:title&gt;&lt;dc:uri&gt;room_8f3a-22&lt;/dc:uri&gt;"
         "</CurrentURIMetaData>",
         live, "直播 room8f3a"},
        {"live placeholder 01",
         "<CurrentURIMetaData>&lt;dc:title&gt;01&lt;/dc:title&gt;&lt;dc:uri&gt;room_8f3a-22&lt;/dc:uri&gt;"
         "</CurrentURIMetaData>",
         live, "直播 room8f3a"},
        {"live without title",
         "<CurrentURIMetaData>&lt;upnp:URI&gt;直播间一二三四五六七八九&lt;/upnp:URI&gt;</CurrentURIMetaData>", live,
         "直播 直播间一二三四五"},
        {"live 11 is a real title",
         "<CurrentURIMetaData>&lt;dc:title&gt;11&lt;/dc:title&gt;&lt;dc:uri&gt;room&lt;/dc:uri&gt;"
         "</CurrentURIMetaData>",
         live, "11"},
        {"live real title", ESCAPED_DIDL, live, "Tom & Jerry"},
        {"live without metadata uri", "<CurrentURIMetaData>&lt;dc:title&gt;1&lt;/dc:title&gt;</CurrentURIMetaData>",
         live, "1"},
        {"placeholder off the live service",
         "<CurrentURIMetaData>&lt;dc:title&gt;1&lt;/dc:title&gt;&lt;dc:uri&gt;room&lt;/dc:uri&gt;"
         "</CurrentURIMetaData>",
         vod, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_title(post("", envelope(c.body)), c.url), c.want);
    }
}

TEST(SoapRequest, LiveKeysAndHelpers)
{
    const std::string request = post("", envelope(ESCAPED_DIDL));
    EXPECT_EQ(metadata_uri(request), "room_8f3a-22");
    // The path has to have live as a whole segment, so livestream gives no key; the next check
    // shows that the case of host and path does not matter.
    EXPECT_EQ(live_dedupe_key(request, "https://www.xiaohongshu.com/livestream/x"), std::nullopt);
    // The words dc-uri in the key are fixed text: the element in this request carries the upnp
    // prefix.
    EXPECT_EQ(live_dedupe_key(request, "https://XIAOHONGSHU.com/Live/x"), "metadata:dc-uri:room_8f3a-22");
    EXPECT_EQ(live_dedupe_key(request, "https://xiaohongshu.com/video/x"), std::nullopt);
    // A live address alone is not enough, since the key is built from the metadata uri and there
    // is none here.
    EXPECT_EQ(live_dedupe_key(post("", envelope("<CurrentURI>x</CurrentURI>")), "http://live.xhscdn.com/live/a"),
              std::nullopt);
    // A metadata element without a uri falls back to the next one's.
    EXPECT_EQ(metadata_uri(post("", envelope("<CurrentURIMetaData>&lt;a&gt;&lt;/a&gt;</CurrentURIMetaData>"
                                             "<NextURIMetaData>&lt;uri&gt; n1 &lt;/uri&gt;</NextURIMetaData>"))),
              "n1");

    // The limit counts the characters kept, not those read: eleven go in, three are dropped and
    // eight remain.
    EXPECT_EQ(keep_ascii_alphanumeric("ab-12_cd ef", 8), "ab12cdef");
    // Text without ASCII letters or digits leaves nothing, the case in which the live title falls
    // back to the uri's own characters.
    EXPECT_EQ(keep_ascii_alphanumeric("直播间", 8), "");
    EXPECT_EQ(keep_ascii_alphanumeric("a1", 8), "a1");

    // The body starts after the first blank line, and later blank lines belong to it.
    EXPECT_EQ(request_body("POST / HTTP/1.1\r\nA: b\r\n\r\nbody\n\nmore"), "body\n\nmore");
    EXPECT_EQ(request_body("POST / HTTP/1.1\nA: b\n\nbody"), "body");
    // Without a blank line the headers have not ended, so the body is empty.
    EXPECT_EQ(request_body("POST / HTTP/1.1\r\n"), "");
}

}  // namespace
}  // namespace mirava::upnp
