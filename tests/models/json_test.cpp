/*
 * Pins the bytes that the JSON writers produce for settings, downloads and snapshots, and the
 * rules by which the settings and download list readers accept or refuse a text. Writer tests
 * compare with literal text, so member order, spacing and number form all count. The reader tables
 * start from valid text, alter it and check only whether it still reads; separate tests look at
 * the values and the error messages. Round trips join both sides by reading written text back. The
 * tests share constant texts and sample builders but no mutable state, so they can run in any
 * order.
 */
#include "models/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirava::models {
namespace {

// Leaves dedupe_key and variants unset, which is why compact texts built from this item show
// "dedupeKey":null and "variants":[]. Several tests spell these values out in their expected text,
// so a change here has to be repeated there.
CastMediaItem sample_item()
{
    CastMediaItem item;
    item.id = "0b6a8f2e-3c1d-4e5f-8a9b-1c2d3e4f5a6b";
    item.url = "http://box/a.m3u8";
    item.title = "Clip";
    item.received_at = "2026-03-01T12:15:07.123+00:00";
    item.source = "DLNA";
    item.stream_kind = StreamKind::live;
    return item;
}

// The task's stream_kind is vod while its item's is live, so a writer or reader that mixed up the
// two members of the same name would be caught.
DownloadTask sample_task()
{
    DownloadTask task;
    task.id = "t1";
    task.item = sample_item();
    task.item.dedupe_key = "k";
    task.item.variants.push_back({"720p", "http://box/720.m3u8", 2000000, 1280, 720});
    // The second variant has no bandwidth, width or height, so the round trip covers absent
    // numbers beside the present ones of the first.
    task.item.variants.push_back({"audio", "http://box/a.m3u8", std::nullopt, std::nullopt, std::nullopt});
    task.stream_kind = StreamKind::vod;
    task.output_path = "/home/u/Downloads/x.mp4";
    task.status = DownloadStatus::completed;
    task.progress = 1.0;
    // This is 2^64 - 1, the largest 64-bit value. A double cannot hold it exactly, so a path that
    // went through floating point would change the digits.
    task.downloaded_size = 18446744073709551615ull;
    task.speed = "";
    task.message = "Done";
    task.created_at = "2026-03-01T12:15:07+00:00";
    return task;
}

// Two-space indent, one space after each colon and no newline after the closing brace: five
// members and two braces make the seven lines. The comparison is of whole strings, so a reordered
// member fails too.
TEST(JsonWriter, SettingsFileIsSevenPrettyLines)
{
    AppSettings s{"Mirava-7C0E", "uuid:0b6a8f2e-3c1d-4e5f-8a9b-1c2d3e4f5a6b", false, true, false};
    EXPECT_EQ(write_settings_json(s),
              "{\n"
              "  \"deviceName\": \"Mirava-7C0E\",\n"
              "  \"udn\": \"uuid:0b6a8f2e-3c1d-4e5f-8a9b-1c2d3e4f5a6b\",\n"
              "  \"autoPlay\": false,\n"
              "  \"darkMode\": true,\n"
              "  \"downloadsEnabled\": false\n"
              "}");
}

// An empty list stays on one line as [] both at the top level and as a nested member, while a list
// with elements puts them on lines of their own, two spaces deeper per level.
TEST(JsonWriter, DownloadListPrettyNestsAndWritesEmptyListsInline)
{
    EXPECT_EQ(write_download_list_json({}), "[]");

    DownloadTask task = sample_task();
    // Keeps just the 720p variant and then drops its width, so that null appears between two
    // members that do have numbers.
    task.item.variants.resize(1);
    task.item.variants[0].width.reset();
    // The copy is taken after those edits; the changes below then touch only the second element,
    // and the expected text shows null, [], 0.25 and 0 there against set values in the first.
    DownloadTask second = task;
    second.item.variants.clear();
    second.item.dedupe_key.reset();
    second.progress = 0.25;
    second.downloaded_size = 0;
    EXPECT_EQ(write_download_list_json({task, second}),
              R"([
  {
    "id": "t1",
    "item": {
      "id": "0b6a8f2e-3c1d-4e5f-8a9b-1c2d3e4f5a6b",
      "url": "http://box/a.m3u8",
      "dedupeKey": "k",
      "title": "Clip",
      "receivedAt": "2026-03-01T12:15:07.123+00:00",
      "source": "DLNA",
      "streamKind": "live",
      "variants": [
        {
          "label": "720p",
          "url": "http://box/720.m3u8",
          "bandwidth": 2000000,
          "width": null,
          "height": 720
        }
      ]
    },
    "streamKind": "vod",
    "outputPath": "/home/u/Downloads/x.mp4",
    "status": "completed",
    "progress": 1.0,
    "downloadedSize": 18446744073709551615,
    "speed": "",
    "message": "Done",
    "createdAt": "2026-03-01T12:15:07+00:00"
  },
  {
    "id": "t1",
    "item": {
      "id": "0b6a8f2e-3c1d-4e5f-8a9b-1c2d3e4f5a6b",
      "url": "http://box/a.m3u8",
      "dedupeKey": null,
      "title": "Clip",
      "receivedAt": "2026-03-01T12:15:07.123+00:00",
      "source": "DLNA",
      "streamKind": "live",
      "variants": []
    },
    "streamKind": "vod",
    "outputPath": "/home/u/Downloads/x.mp4",
    "status": "completed",
    "progress": 0.25,
    "downloadedSize": 0,
    "speed": "",
    "message": "Done",
    "createdAt": "2026-03-01T12:15:07+00:00"
  }
])");
}

// These forms have no spaces or line breaks between tokens, unlike the settings file and the
// download list. Spaces inside string values, such as in "Service Running", stay.
TEST(JsonWriter, CompactFormsHaveNoWhitespace)
{
    AppStateSnapshot snap;
    snap.settings = {"Box", "uuid:x", true, false, true};
    snap.service = {true, "192.168.1.5", 49152, "Service Running"};
    snap.received_items.push_back(sample_item());
    snap.download_directory = "/home/u/Downloads/Mirava";
    EXPECT_EQ(write_snapshot_json(snap),
              R"({"settings":{"deviceName":"Box","udn":"uuid:x","autoPlay":true,"darkMode":false,"downloadsEnabled":true},)"
              R"("service":{"isRunning":true,"deviceIp":"192.168.1.5","httpPort":49152,"message":"Service Running"},)"
              R"("receivedItems":[{"id":"0b6a8f2e-3c1d-4e5f-8a9b-1c2d3e4f5a6b","url":"http://box/a.m3u8","dedupeKey":null,)"
              R"("title":"Clip","receivedAt":"2026-03-01T12:15:07.123+00:00","source":"DLNA","streamKind":"live","variants":[]}],)"
              R"("downloads":[],"downloadDirectory":"/home/u/Downloads/Mirava"})");

    // A default status is written as not running, with an empty address, a null port and the
    // message "Starting". The search covers just this part, since the rest of the snapshot was
    // compared above.
    snap.service = ServiceStatus{};
    EXPECT_NE(write_snapshot_json(snap).find(R"("service":{"isRunning":false,"deviceIp":"","httpPort":null,"message":"Starting"})"),
              std::string::npos);

    // The expected text is put together from write_item_json, so the item inside the payload must
    // be byte for byte the item written alone. A stream that is not there is still written, as
    // null.
    PlayEventPayload play{sample_item(), std::nullopt};
    EXPECT_EQ(write_play_event_payload(play), R"({"item":)" + write_item_json(sample_item()) + R"(,"preparedStream":null})");
    play.prepared_stream = PreparedStream{"0123abcd", "http://127.0.0.1:5000/stream.m3u8"};
    EXPECT_EQ(write_play_event_payload(play), R"({"item":)" + write_item_json(sample_item()) +
                                                  R"(,"preparedStream":{"id":"0123abcd","playbackUrl":"http://127.0.0.1:5000/stream.m3u8"}})");

    // The reply is a bare JSON string, quotes included, not an object.
    EXPECT_EQ(write_stream_kind_reply(StreamKind::vod), "\"vod\"");
    EXPECT_EQ(write_variants_json({}), "[]");
    // A height of 0 is written as 0 and only an absent value becomes null, so the writer has to
    // test for presence and not for a non-zero number.
    EXPECT_EQ(write_variants_json({{"a", "u", 1, 2, 3}, {"b", "v", std::nullopt, std::nullopt, 0}}),
              R"([{"label":"a","url":"u","bandwidth":1,"width":2,"height":3},)"
              R"({"label":"b","url":"v","bandwidth":null,"width":null,"height":0}])");
}

TEST(JsonWriter, StringEscapes)
{
    struct Case {
        std::string_view text;
        std::string_view quoted;
    };
    // The control character case passes its length, 4, because a view made from the bare literal
    // would end at the leading NUL and test an empty string.
    const Case cases[] = {
        {"say \"hi\"\nnext", R"("say \"hi\"\nnext")"},
        {"back\\slash/solidus", R"("back\\slash/solidus")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xE7\x9B\xB4\xE6\x92\xAD \xC3\xA9", "\"\xE7\x9B\xB4\xE6\x92\xAD \xC3\xA9\""},  // raw UTF-8
        {"", "\"\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},  // the output stays UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(json_quote(c.text), c.quoted);
    }
}

// Fixed notation runs from 1e-5 up to below 1e16, with ".0" added to whole values; outside that
// range an exponent without plus sign or padding is used. So 0.00001 stays fixed but 5e-6 does
// not, and 9999999999999998.0 stays fixed but 1e16 does not. NaN and the infinities have no JSON
// number and become null, which the list reader refuses for progress.
TEST(JsonWriter, ProgressShortestForms)
{
    struct Case {
        double value;
        std::string_view text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.5, "0.5"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {5e-6, "5e-6"},
        {1.5e-7, "1.5e-7"},
        {123.456, "123.456"},
        {100.0, "100.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {2.5e20, "2.5e20"},
        {1e300, "1e300"},
        {-0.5, "-0.5"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(write_progress_json(c.value), c.text);
    }
}

// Compares whole values with ==, so a member that the writer drops or the reader misplaces shows
// up when its value differs from what the reader leaves there.
TEST(JsonRoundTrip, WrittenFilesReadBackEqual)
{
    AppSettings s{"\xE7\x9B\xB4 \"Box\"\n", "uuid:x", true, false, true};
    auto settings = read_settings_json(write_settings_json(s));
    // Stops here on a failed read, because the next line dereferences the result and would have no
    // value to use.
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(*settings, s);

    std::vector<DownloadTask> tasks{sample_task(), sample_task()};
    tasks[1].progress = 0.1 + 0.2;
    tasks[1].item.title = std::string("nul\0byte\x01", 9);
    // The values fall on both sides of the switch between fixed and exponent form (1e-5 and 5e-6,
    // for example), and 1e-310 is below the normal range of a double. Each must come back equal,
    // so the digits written have to be enough to identify it.
    for (double p : {1.0 / 3.0, 5e-6, 1e-5, 2.5e20, 1e-310, 0.30000000000000004}) {
        tasks.push_back(sample_task());
        tasks.back().progress = p;
    }
    auto list = read_download_list_json(write_download_list_json(tasks));
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(*list, tasks);
}

// A compact download list of one task; each case edits it once.
const std::string VARIANT_TEXT = R"({"label":"720p","url":"http://box/720.m3u8","bandwidth":2000000,"width":1280,"height":720})";
// These strings are built at start-up from the ones above them. Within one source file that
// happens in order of definition, so the variant text must stay before the item and the item
// before the list.
const std::string ITEM_TEXT = R"({"id":"i1","url":"http://box/a.m3u8","dedupeKey":null,"title":"T",)"
                              R"("receivedAt":"2026-03-01T12:15:07+00:00","source":"DLNA","streamKind":"live",)"
                              R"("variants":[)" + VARIANT_TEXT + "]}";
// The item comes before the task's own streamKind, and the two hold different values, "live" and
// "unknown". An edit of "streamKind":"live" therefore lands in the item.
const std::string LIST_TEXT = R"([{"id":"t1","item":)" + ITEM_TEXT +
                              R"(,"streamKind":"unknown","outputPath":"/tmp/x.mp4","status":"stopped","progress":0.25,)"
                              R"("downloadedSize":10,"speed":"","message":"m","createdAt":"2026-03-01T12:15:07+00:00"}])";

// Replaces the first occurrence only and works on its own copy, so the shared texts stay as they
// are. A pattern that is not found fails the test; otherwise a case meant to be accepted could
// pass on unedited text.
std::string edited(std::string text, std::string_view from, std::string_view to)
{
    const auto at = text.find(from);
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not compile
    // in a function that returns a string.
    EXPECT_NE(at, std::string::npos) << from;
    // replace would throw std::out_of_range for npos, so the text goes back unchanged after the
    // failure has been recorded.
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Shows which departures from the written form still read. dedupeKey may be null or missing;
// variants may be missing but not null; width may be missing and bandwidth null. Names and enum
// values match by exact case after escapes are decoded. Unknown members are skipped, even repeated
// ones, but must be well-formed JSON, while a known member given twice is refused.
TEST(JsonReader, DownloadListRules)
{
    struct Case {
        std::string_view name;
        std::string_view from;  // first occurrence is replaced
        std::string_view to;
        bool reads;
    };
    // Cases that swap a value's type push the old content into an unknown member "x": "variants":[
    // becomes "variants":null,"x":[ and the brackets still match. The refusal then comes from the
    // rule and not from broken syntax. Width must be plain digits within 32 bits: 4294967295
    // reads, 4294967296 does not, and neither do 1920.0, 1e3 or -0. Bandwidth has the same kind of
    // limit at 64 bits.
    const Case cases[] = {
        {"unchanged", "", "", true},
        {"variants null", R"("variants":[)", R"("variants":null,"x":[)", false},
        {"variants missing", R"(,"variants":[)", R"(,"x":[)", true},
        {"dedupeKey missing", R"("dedupeKey":null,)", "", true},
        {"dedupeKey text", R"("dedupeKey":null)", R"("dedupeKey":"k")", true},
        {"dedupeKey number", R"("dedupeKey":null)", R"("dedupeKey":5)", false},
        {"title null", R"("title":"T")", R"("title":null)", false},
        {"title missing", R"("title":"T",)", "", false},
        {"title in other case", R"("title")", R"("Title")", false},
        {"title name escaped", R"("title")", R"("ti\u0074le")", true},
        {"progress null", R"("progress":0.25)", R"("progress":null)", false},
        {"progress integer", R"("progress":0.25)", R"("progress":1)", true},
        {"progress exponent", R"("progress":0.25)", R"("progress":25E-2)", true},
        {"progress text", R"("progress":0.25)", R"("progress":"0.25")", false},
        {"progress overflow", R"("progress":0.25)", R"("progress":1e400)", false},
        {"kind capitalised", R"("streamKind":"live")", R"("streamKind":"Live")", false},
        {"kind with space", R"("streamKind":"live")", R"("streamKind":" live")", false},
        {"kind as object", R"("streamKind":"live")", R"("streamKind":{"live":null})", false},
        {"kind vod", R"("streamKind":"live")", R"("streamKind":"vod")", true},
        {"status capitalised", R"("status":"stopped")", R"("status":"Stopped")", false},
        {"status unknown value", R"("status":"stopped")", R"("status":"paused")", false},
        {"width fraction", R"("width":1280)", R"("width":1920.0)", false},
        {"width negative", R"("width":1280)", R"("width":-1)", false},
        {"width minus zero", R"("width":1280)", R"("width":-0)", false},
        {"width exponent", R"("width":1280)", R"("width":1e3)", false},
        {"width too wide", R"("width":1280)", R"("width":4294967296)", false},
        {"width widest", R"("width":1280)", R"("width":4294967295)", true},
        {"width text", R"("width":1280)", R"("width":"1280")", false},
        {"width missing", R"(,"width":1280)", "", true},
        {"bandwidth null", R"("bandwidth":2000000)", R"("bandwidth":null)", true},
        {"bandwidth widest", R"("bandwidth":2000000)", R"("bandwidth":18446744073709551615)", true},
        {"bandwidth too wide", R"("bandwidth":2000000)", R"("bandwidth":18446744073709551616)", false},
        {"size null", R"("downloadedSize":10)", R"("downloadedSize":null)", false},
        {"size negative", R"("downloadedSize":10)", R"("downloadedSize":-1)", false},
        {"label missing", R"("label":"720p",)", "", false},
        {"variant as array", VARIANT_TEXT, R"(["720p","http://box/720.m3u8",null,null,null])", false},
        {"item as array", R"("item":{)", R"("item":[],"x":{)", false},
        {"speed repeated", R"("speed":"")", R"("speed":"","speed":"")", false},
        {"unknown members", R"("speed":"")", R"("speed":"","extra":{"a":[1,{"b":null}]},"extra":-1.5e3)", true},
        {"unknown member malformed", R"("speed":"")", R"("speed":"","extra":[1,])", false},
        {"message missing", R"("message":"m",)", "", false},
        {"escaped text", R"("title":"T")", R"("title":"\ud83d\ude00 \u00e9 \/ \"")", true},
        {"lone high surrogate", R"("title":"T")", R"("title":"\ud800")", false},
        {"lone low surrogate", R"("title":"T")", R"("title":"\udc00x")", false},
        {"invalid UTF-8", R"("title":"T")", "\"title\":\"\xFF\"", false},
        {"raw control character", R"("title":"T")", "\"title\":\"a\tb\"", false},
        {"trailing comma", R"("createdAt":"2026-03-01T12:15:07+00:00")", R"("createdAt":"2026-03-01T12:15:07+00:00",)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty pattern marks the unedited case, which proves that the base text reads; without
        // it the refusals below could have some other cause.
        const auto text = c.from.empty() ? LIST_TEXT : edited(LIST_TEXT, c.from, c.to);
        auto got = read_download_list_json(text);
        // The message is fetched only when the read failed, as a successful result holds no error.
        // It explains a case that was expected to read but did not.
        EXPECT_EQ(got.has_value(), c.reads) << (got ? "" : got.error().message);
    }
}

// Exactly one list may fill the text, with nothing but space, tab, carriage return and line feed
// around it. A form feed, a byte order mark or a second value makes the read fail.
TEST(JsonReader, WholeTextRules)
{
    struct Case {
        std::string_view name;
        // An owning string, because several texts are joined on the spot and a view would outlive
        // the temporary it points into.
        std::string text;
        bool reads;
    };
    // The last case strips the outer brackets with substr(1, size - 2) and adds {} as a second
    // element. The first element is good, yet the whole read fails; no partial list is returned.
    const Case cases[] = {
        {"empty list", "[]", true},
        {"whitespace around", " \t\r\n" + LIST_TEXT + " \n\r\t ", true},
        {"byte order mark", "\xEF\xBB\xBF" + LIST_TEXT, false},
        {"text after", LIST_TEXT + " x", false},
        {"second value", LIST_TEXT + "[]", false},
        {"form feed", "\f[]", false},
        {"empty text", "", false},
        {"only whitespace", "  \n", false},
        {"object instead of list", "{}", false},
        {"null", "null", false},
        {"one bad element fails all", "[" + LIST_TEXT.substr(1, LIST_TEXT.size() - 2) + ",{}]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_download_list_json(c.text);
        EXPECT_EQ(got.has_value(), c.reads) << (got ? "" : got.error().message);
    }
}

// Reading and writing are not symmetric here: a member left out on input comes back as an explicit
// null or [] on output.
TEST(JsonReader, MissingOptionalsReadAsNoneAndWriteBackAsNull)
{
    // Each removal takes one neighbouring comma with it, since a leftover comma would be a syntax
    // error and hide what is tested.
    auto text = edited(edited(LIST_TEXT, R"("dedupeKey":null,)", ""), R"(,"variants":[)" + VARIANT_TEXT + "]", "");
    auto list = read_download_list_json(text);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_FALSE((*list)[0].item.dedupe_key);
    EXPECT_TRUE((*list)[0].item.variants.empty());
    const auto written = write_download_list_json(*list);
    EXPECT_NE(written.find("\"dedupeKey\": null"), std::string::npos);
    EXPECT_NE(written.find("\"variants\": []"), std::string::npos);

    auto progress_one = read_download_list_json(edited(LIST_TEXT, R"("progress":0.25)", R"("progress":1)"));
    ASSERT_TRUE(progress_one);
    EXPECT_EQ((*progress_one)[0].progress, 1.0);
    // The comma in the pattern ends the number, so 1.0 has to be the full text of the value. An
    // integer 1 on input is thus normalised to the writer's form.
    EXPECT_NE(write_download_list_json(*progress_one).find("\"progress\": 1.0,"), std::string::npos);
}

// Members are strict about type: neither "true" nor 1 passes for a bool, and null is refused. As
// in the download list, a known name may not repeat even with an equal value, while unknown names
// may.
TEST(JsonReader, SettingsRules)
{
    // The base text comes from the writer and is in the pretty form, so the patterns below need
    // the space after the colon and, for the removed udn line, its indent and newline.
    const std::string good = write_settings_json({"Box", "uuid:x", false, true, false});
    struct Case {
        std::string_view name;
        std::string_view from;
        std::string_view to;
        bool reads;
    };
    const Case cases[] = {
        {"unchanged", "", "", true},
        {"bool as text", R"("autoPlay": false)", R"("autoPlay": "true")", false},
        {"bool as number", R"("autoPlay": false)", R"("autoPlay": 1)", false},
        {"bool null", R"("darkMode": true)", R"("darkMode": null)", false},
        {"udn missing", "  \"udn\": \"uuid:x\",\n", "", false},
        {"udn twice, same value", R"("udn": "uuid:x",)", R"("udn": "uuid:x", "udn": "uuid:x",)", false},
        {"extra member", R"("udn": "uuid:x",)", R"("udn": "uuid:x", "volume": 7, "volume": 8,)", true},
        {"name as number", R"("deviceName": "Box")", R"("deviceName": 5)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = c.from.empty() ? good : edited(good, c.from, c.to);
        auto got = read_settings_json(text);
        EXPECT_EQ(got.has_value(), c.reads) << (got ? "" : got.error().message);
    }
    EXPECT_FALSE(read_settings_json("[]"));
    EXPECT_FALSE(read_settings_json(LIST_TEXT));
}

// Messages carry the problem and a place, with lines and columns counted from 1. Exact text is
// compared where the place is settled by the rule; otherwise only a part of the message is.
TEST(JsonReader, FailureNamesProblemAndPlace)
{
    const std::string twice = "{\n  \"udn\": \"a\",\n  \"udn\": \"b\"\n}";
    auto got = read_settings_json(twice);
    ASSERT_FALSE(got);
    // Column 7 is the closing quote of the second "udn": two spaces, then the quote at 3, the
    // letters at 4 to 6 and the quote at 7. deviceName is missing as well, but the duplicate is
    // met first.
    EXPECT_EQ(got.error().message, "duplicate member \"udn\" at line 3 column 7");

    got = read_settings_json("{\"deviceName\": \"x\"}");
    ASSERT_FALSE(got);
    // Column 19 is the closing brace, the point at which a member is known to be absent. Three
    // later members are missing too, and only udn is named.
    EXPECT_EQ(got.error().message, "missing member \"udn\" at line 1 column 19");

    got = read_settings_json("{\n  \"autoPlay\": \"true\"");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(" at line 2 column "), std::string::npos) << got.error().message;

    got = read_settings_json("\xEF\xBB\xBF{}");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("byte order mark"), std::string::npos);
}

}  // namespace
}  // namespace mirava::models
