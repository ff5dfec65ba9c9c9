/*
 * Pins down how feed text becomes either an update record or a precise error message, and how that
 * record travels to JSON and back. Feed inputs mostly start in feed(), which edits a valid record
 * and serialises it for parse_update_feed. Raw JSON literals take over where the exact text
 * matters, such as a repeated key or the number 1e4. Cases sit in tables that a loop walks, with
 * the case name as the trace. The later tests call the file-name, digest and JSON functions
 * directly, without a feed around them.
 */
#include "windows_update/update_feed.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace mirava::windows_update {
namespace {

using json = boost::json::value;

// The sixteen hex digits four times over, so 64 characters. Tests cut one off for 63 or add one
// for 65.
constexpr std::string_view DIGEST = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A valid feed with some keys changed (null removes a key).
std::string feed(boost::json::object changes = {})
{
    // There is no fileName here, so the name is taken from zipUrl unless a case supplies one.
    boost::json::object f = {{"platform", "windows"}, {"versionCode", 1006}, {"versionName", "0.1.6"},
                             {"zipUrl", "https://example.com/m/Mirava-0.1.6.zip"}, {"sha256", DIGEST}};
    // A null removes its key, so an explicit JSON null cannot be produced this way; cases that
    // need one write the text or edit a parsed document. Erasing a key that is absent, as with
    // fileName, does nothing.
    for (const auto& change : changes) {
        if (change.value().is_null())
            f.erase(change.key());
        else
            f[change.key()] = change.value();
    }
    return boost::json::serialize(f);
}

// Turns both outcomes into text, so a feed accepted by mistake fails the comparison with
// "<accepted>" in the output instead of reading an error that is not there.
std::string error_of(std::string_view text)
{
    auto r = parse_update_feed(text);
    return r ? std::string("<accepted>") : r.error().message;
}

TEST(UpdateFeed, RefusesWhatIsNotOneValidRecord)
{
    struct Case {
        std::string name;
        std::string text;
        std::string error_prefix;  // the whole text unless it ends in ": "
    };
    // Each case breaks one rule, except "version 0 before platform", which breaks two to fix the
    // order of the checks: the version is reported first. 18446744073709551616 is 2^64, one more
    // than an unsigned 64-bit integer holds. The letter g case replaces the first digit and keeps
    // 64 characters, so the digit check has to refuse it and not the length check. Duplicate keys
    // need raw text because a boost::json::object holds a key once.
    const Case cases[] = {
        {"empty body", "", "Invalid update feed: "},
        {"not JSON", "<html>", "Invalid update feed: "},
        {"byte-order mark", "\xEF\xBB\xBF" + feed(), "Invalid update feed: "},
        {"trailing text", feed() + " x", "Invalid update feed: "},
        {"two documents", feed() + feed(), "Invalid update feed: "},
        {"a list", "[1]", "Invalid update feed: invalid type: a list, expected struct AppUpdateFeed"},
        {"duplicate versionCode", R"({"versionCode":1006,"versionCode":1007,"zipUrl":"https://a/b.zip"})",
         "Invalid update feed: duplicate field `versionCode`"},
        {"duplicate zipUrl", R"({"versionCode":1006,"zipUrl":"http://a/b.zip","zipUrl":"https://a/b.zip"})",
         "Invalid update feed: duplicate field `zipUrl`"},
        {"zipUrl missing", feed({{"zipUrl", nullptr}}), "Invalid update feed: missing field `zipUrl`"},
        {"zipUrl null", R"({"versionCode":1006,"zipUrl":null})", "Invalid update feed: invalid type for `zipUrl`"},
        {"versionCode missing", feed({{"versionCode", nullptr}}), "Invalid update feed: missing field `versionCode`"},
        {"versionCode text", feed({{"versionCode", "1006"}}), "Invalid update feed: invalid type for `versionCode`"},
        {"versionCode fraction", R"({"versionCode":1006.0,"zipUrl":"https://a/b.zip"})", "Invalid update feed: "},
        {"versionCode exponent", R"({"versionCode":1e4,"zipUrl":"https://a/b.zip"})", "Invalid update feed: "},
        {"versionCode negative", R"({"versionCode":-1,"zipUrl":"https://a/b.zip"})", "Invalid update feed: "},
        {"versionCode minus zero", R"({"versionCode":-0,"zipUrl":"https://a/b.zip"})", "Invalid update feed: "},
        {"versionCode above 64 bits", R"({"versionCode":18446744073709551616,"zipUrl":"https://a/b.zip"})",
         "Invalid update feed: "},
        {"platform a number", feed({{"platform", 1}}), "Invalid update feed: invalid type for `platform`"},
        {"sha256 a number", feed({{"sha256", 5}}), "Invalid update feed: invalid type for `sha256`"},
        {"version 0", feed({{"versionCode", 0}}), "Invalid update version."},
        {"version 0 before platform", feed({{"versionCode", 0}, {"platform", "linux"}}), "Invalid update version."},
        {"platform capital W", feed({{"platform", "Windows"}}), "Update feed is not for Windows."},
        {"platform leading blank", feed({{"platform", " windows"}}), "Update feed is not for Windows."},
        {"platform empty", feed({{"platform", ""}}), "Update feed is not for Windows."},
        {"http zipUrl", feed({{"zipUrl", "http://example.com/a.zip"}}), "Invalid update download URL."},
        {"malformed zipUrl", feed({{"zipUrl", "https://"}}), "Invalid update download URL."},
        {"sha256 63 digits", feed({{"sha256", std::string(DIGEST.substr(1))}}), "Invalid update sha256 value."},
        {"sha256 65 digits", feed({{"sha256", std::string(DIGEST) + "0"}}), "Invalid update sha256 value."},
        {"sha256 letter g", feed({{"sha256", "g" + std::string(DIGEST.substr(1))}}), "Invalid update sha256 value."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = error_of(c.text);
        // A prefix ending in ": " promises a reason after it, so the message must also be longer
        // than the prefix; a bare "Invalid update feed: " fails.
        if (c.error_prefix.ends_with(": "))
            EXPECT_TRUE(error.starts_with(c.error_prefix) && error.size() > c.error_prefix.size()) << error;
        else
            EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
    }
}

TEST(UpdateFeed, AcceptsAndNormalisesTheRecord)
{
    // White space around the document is accepted, and so is a missing platform. The nested
    // versionCode of 0 sits under an unknown key and must not be mistaken for the real one.
    auto r = parse_update_feed("\n " + feed({{"platform", nullptr},
                                             {"versionName", " 0.1.6\u3000"},
                                             {"zipUrl", "HTTPS://Example.COM:443/a/../Mirava.zip"},
                                             {"sha256", " " + std::string(DIGEST.substr(0, 30)) + "\n\t" +
                                                            "ABCDEF" + std::string(DIGEST.substr(36)) + "\r\n"},
                                             {"releaseNotes", "  line one\nline two \u00a0"},
                                             {"extra", {{"whatever", {1, 2, {{"versionCode", 0}}}}}}}) +
                               "\t\r\n");
    // Has to stop the test on failure, since the lines below read through the result.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->version_code, 1006u);
    EXPECT_EQ(r->version_name, "0.1.6");
    // Scheme and host become lower case, the default port 443 goes, and "/a/.." is resolved, while
    // the case of the path stays.
    EXPECT_EQ(r->zip_url, "https://example.com/Mirava.zip");
    EXPECT_EQ(r->file_name, "Mirava.zip");
    // Characters 30 to 35 were replaced by ABCDEF with a newline and tab before them: 30 + 6 + 28
    // is still 64 digits. White space inside and around the digest is dropped and the letters are
    // lowered.
    EXPECT_EQ(r->sha256, std::string(DIGEST.substr(0, 30)) + "abcdef" + std::string(DIGEST.substr(36)));
    // Only the ends are trimmed, U+00A0 included; the line break between the two lines stays.
    EXPECT_EQ(r->release_notes, "line one\nline two");
}

TEST(UpdateFeed, OptionalFieldsReadAsNull)
{
    struct Case {
        std::string name;
        boost::json::object changes;
    };
    // A key that is absent, null, blank or empty must give the same result. The null case also
    // covers a null platform, which is accepted like a missing one.
    const Case cases[] = {
        {"absent", {{"sha256", nullptr}, {"releaseNotes", nullptr}}},
        {"null", boost::json::parse(R"({"sha256":null,"releaseNotes":null,"platform":null})").as_object()},
        {"blank", {{"sha256", " \t\n"}, {"releaseNotes", "\u2003 \n"}}},
        {"empty", {{"sha256", ""}, {"releaseNotes", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The document is edited here and not through feed(), which would turn every null into a
        // removed key.
        auto document = boost::json::parse(feed()).as_object();
        for (const auto& change : c.changes) {
            // Only the "absent" case reads null as removal; in the "null" case the null itself is
            // stored and sent.
            if (change.value().is_null() && c.name == "absent")
                document.erase(change.key());
            else
                document[change.key()] = change.value();
        }
        auto r = parse_update_feed(boost::json::serialize(document));
        ASSERT_TRUE(r) << r.error().message;
        // Blank text must become no value at all, not an empty string.
        EXPECT_EQ(r->sha256, std::nullopt);
        EXPECT_EQ(r->release_notes, std::nullopt);
    }
}

TEST(UpdateFeed, ReplacedBytesInStringsAreRead)
{
    // The check decodes the body lossily before parsing; U+FFFD is text.
    auto r = parse_update_feed(feed({{"releaseNotes", "bad \xEF\xBF\xBD byte"}}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->release_notes, "bad \xEF\xBF\xBD byte");
}

TEST(UpdateFeed, FileNameIsGivenOrDerived)
{
    struct Case {
        std::string name;
        boost::json::object changes;
        std::string result;  // a file name, or the error text
    };
    // A given name that is not blank is trimmed and then checked. Otherwise the last part of the
    // address path is used if it ends in .zip in any case, without query or fragment. Failing
    // that, a name is built: versionName 0.1.6 and code 1006 give
    // Mirava-Windows-0.1.6-1006-x64.zip, with 0.1.5 standing in for a missing versionName. Built
    // names pass the same check, so "1.0/beta" is refused for its slash. The NUL case passes the
    // length 9 because the string would otherwise end after "evil".
    const Case cases[] = {
        {"from the address, escapes and case kept",
         {{"fileName", nullptr}, {"zipUrl", "https://example.com/dl/New%20Build.ZIP?x=1#f"}}, "New%20Build.ZIP"},
        {"space in the address is encoded first", {{"fileName", nullptr}, {"zipUrl", "https://example.com/New Build.zip"}},
         "New%20Build.zip"},
        {"address ends with a slash", {{"fileName", nullptr}, {"zipUrl", "https://example.com/dl/"}},
         "Mirava-Windows-0.1.6-1006-x64.zip"},
        {"no zip in the address, no versionName",
         {{"fileName", nullptr}, {"versionName", nullptr}, {"zipUrl", "https://example.com/setup.exe"}},
         "Mirava-Windows-0.1.5-1006-x64.zip"},
        {"a slash in versionName reaches the derived name",
         {{"fileName", nullptr}, {"versionName", "1.0/beta"}, {"zipUrl", "https://example.com/setup.exe"}},
         "Invalid update file name."},
        {"given, upper-case extension", {{"fileName", "update.ZIP"}}, "update.ZIP"},
        {"given blank: derived", {{"fileName", "   "}, {"zipUrl", "https://example.com/b.zip"}}, "b.zip"},
        {"given with a folder", {{"fileName", "updates/x.zip"}}, "Invalid update file name."},
        {"given with a backslash", {{"fileName", "..\\x.zip"}}, "Invalid update file name."},
        {"given not ending in zip", {{"fileName", "x.zip.exe"}}, "Invalid update file name."},
        {"given with a drive", {{"fileName", "C:x.zip"}}, "Invalid update file name."},
        {"given .zip with a trailing blank", {{"fileName", ".zip "}}, ".zip"},
        {"given with a NUL", {{"fileName", std::string("evil\0.zip", 9)}}, "Invalid update file name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_update_feed(feed(c.changes));
        // File names and error texts share one column, so a case states its outcome without saying
        // which kind it is.
        EXPECT_EQ(r ? r->file_name : r.error().message, c.result);
    }
}

TEST(UpdateFeed, FileNameRule)
{
    struct Case {
        std::string_view name;
        bool valid;
    };
    // The extension must come last and may be in any case, and nothing is required before it.
    // "a.zip.download", the form of a partial download's name, is therefore refused. U+0085 lies
    // in the C1 range and is refused, while U+00A0 is the first character after that range and is
    // allowed.
    const Case cases[] = {
        {"a.zip", true}, {"A.ZiP", true}, {".zip", true}, {"a.zip.download", false}, {".", false},
        {"..", false},   {"a/b.zip", false}, {"a\\b.zip", false}, {"a:b.zip", false}, {"", false},
        // No control character: C0, DEL or C1.
        {std::string_view("a\0.zip", 6), false}, {"a\n.zip", false}, {"a\x1F.zip", false}, {"a\x7F.zip", false},
        {"a\u0085.zip", false}, {"a\u00A0b.zip", true}, {"\u00E9t\u00E9.zip", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_update_file_name(c.name), c.valid);
    }
}

TEST(UpdateFeed, DigestNormalisation)
{
    struct Case {
        std::string_view text;
        std::string_view normalized;
    };
    // Space, tab, newline, form feed and carriage return go wherever they stand. Other Unicode
    // white space goes only at the ends, so U+00A0 between A and B survives.
    const Case cases[] = {
        {"AB cd\tEF\n01\f23\r45", "abcdef012345"},
        {"a\vb", "a\vb"},  // a vertical tab stays
        {"\u00a0AB\u3000", "ab"},  // Unicode white space only at the ends
        {"A\u00a0B", "a\u00a0b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_sha256_text(c.text), c.normalized);
    }
    // Unlike normalize_sha256_text, this one leaves U+00A0 at the start and only lowers the
    // letters here.
    EXPECT_EQ(normalize_digest_text("\u00a0AB"), "\u00a0ab");
    EXPECT_TRUE(is_sha256_hex(DIGEST));
    EXPECT_TRUE(is_sha256_hex("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(is_sha256_hex(DIGEST.substr(1)));
    // 63 digits and one byte outside ASCII make 64 bytes, so the length is right and the last byte
    // itself must be refused.
    EXPECT_FALSE(is_sha256_hex(std::string(DIGEST.substr(1)) + "\xC3"));
}

TEST(UpdateFeed, RecordAndReplyJsonKeepKeyOrder)
{
    AppUpdateInfo info{1006, "0.1.6", "https://a/b.zip", "b.zip", std::string(DIGEST), std::nullopt};
    // Compared as text, because comparing parsed objects would not notice a change in key order. A
    // missing releaseNotes is written as null, not left out.
    const std::string record = R"({"versionCode":1006,"versionName":"0.1.6","zipUrl":"https://a/b.zip",)"
                               R"("fileName":"b.zip","sha256":")" + std::string(DIGEST) + R"(","releaseNotes":null})";
    EXPECT_EQ(write_update_info_json(info), record);
    EXPECT_EQ(write_update_check_json(info), R"({"status":"updateAvailable","update":)" + record + "}");
    // This reply spells version_name and version_code with underscores, while the record uses
    // versionName and versionCode; a reader has to handle both spellings.
    EXPECT_EQ(write_update_check_json(std::nullopt), R"({"status":"upToDate","version_name":"0.1.5","version_code":1005})");
    // What the page sends back reads as the same record.
    auto back = read_update_info(boost::json::parse(record));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, info);
}

TEST(UpdateFeed, InstallArgumentReader)
{
    struct Case {
        std::string name;
        std::string json_text;
        std::string error;  // empty: accepted
    };
    // The argument may be an object or a list in field order. A list needs all six places, so the
    // optional ones must be filled with null, whereas an object may omit them and carry unknown
    // keys. Only presence and type are checked: "u" passes as an address and "f" as a file name,
    // and WindowsUpdater::install judges the content.
    const Case cases[] = {
        {"minimal object", R"({"versionCode":1006,"versionName":"v","zipUrl":"u","fileName":"f","other":[1]})", ""},
        {"list of six", R"([1006,"v","u","f",null,null])", ""},
        {"list of five", R"([1006,"v","u","f",null])", "invalid length 5"},
        {"a string", R"("x")", "invalid type: a string, expected struct AppUpdateInfo"},
        {"no versionName", R"({"versionCode":1006,"zipUrl":"u","fileName":"f"})", "missing field `versionName`"},
        {"negative code", R"({"versionCode":-1,"versionName":"v","zipUrl":"u","fileName":"f"})",
         "invalid type for `versionCode`"},
        {"sha256 a number", R"({"versionCode":1,"versionName":"v","zipUrl":"u","fileName":"f","sha256":1})",
         "invalid type for `sha256`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_update_info(boost::json::parse(c.json_text));
        if (c.error.empty())
            EXPECT_TRUE(r) << r.error().message;
        else
            EXPECT_TRUE(!r && r.error().message.starts_with(c.error)) << (r ? "accepted" : r.error().message);
    }
}

}  // namespace
}  // namespace mirava::windows_update
