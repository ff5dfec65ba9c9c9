/*
 * Turns the feed's JSON text into a checked AppUpdateInfo, and writes and reads that record as
 * JSON. parse_update_feed works in two stages: read_feed_fields settles names and types and fills
 * FeedFields, then the rules on version, platform, address, file name and digest run in a fixed
 * order, and the first failure is the one reported. Members is the view of a JSON object that the
 * field readers share. read_update_info uses the same readers for a record handed in, and leaves
 * the feed's rules to parse_update_feed.
 */
#include "windows_update/update_feed.h"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <array>
#include <set>

#include "models/json.h"
#include "models/json_value.h"
#include "base/text.h"
#include "models/url_rules.h"
#include "urls/update_address.h"
#include "windows_update/version.h"

namespace mirava::windows_update {

namespace {

namespace json = boost::json;

// A repeat of one of these names in the top object is an error. Other names are ignored, repeated
// or not.
constexpr std::array<std::string_view, 7> FEED_KEYS = {"platform", "versionCode", "versionName", "zipUrl",
                                                       "fileName", "sha256",      "releaseNotes"};

// Keeps only the reason's text: the inner codes "update.json" and "update.field" reach the feed's
// caller as "update.invalid_feed".
Error invalid_feed(std::string_view reason)
{
    return make_error("update.invalid_feed", fmt::format("Invalid update feed: {}", reason));
}

// The kinds the feed's messages name; "-0" is a negative integer there,
// though the value holds it as 0.
std::string_view kind_of(const json::value& v, bool negative_zero = false)
{
    switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::string: return "a string";
    case json::kind::array: return "a list";
    case json::kind::object: return "an object";
    case json::kind::double_: return "a floating-point number";
    // The kind does not tell the sign: an int64 of 5 is "an unsigned integer", one of -5 "a
    // negative integer". The one kind left for the default is uint64.
    case json::kind::int64: return v.get_int64() < 0 || negative_zero ? "a negative integer" : "an unsigned integer";
    default: return "an unsigned integer";
    }
}

// The reader's own document: the record fields as read, before the rules.
struct FeedFields {
    // An empty optional means the key was absent or null. The two plain fields have no such state,
    // because the read fails without them.
    std::optional<std::string> platform;
    std::uint64_t version_code = 0;
    std::optional<std::string> version_name;
    std::string zip_url;
    std::optional<std::string> file_name;
    std::optional<std::string> sha256;
    std::optional<std::string> release_notes;
};

// An object's members, and those written "-0" (a negative integer to the
// messages, 0 in the value).
struct Members {
    // A reference, so the JSON object must outlive this view of it.
    const json::object& object;
    // std::less<> lets contains() look up a string_view without building a string.
    std::set<std::string, std::less<>> negative_zero = {};

    const json::value* find(std::string_view key) const { return object.if_contains(key); }
    std::string wrong_type(std::string_view key, const json::value& v, std::string_view expected) const
    {
        return fmt::format("invalid type for `{}`: {}, expected {}", key, kind_of(v, negative_zero.contains(key)),
                           expected);
    }
};

// A text field that may be absent or null.
Result<std::optional<std::string>> optional_text(const Members& members, std::string_view key)
{
    const auto* v = members.find(key);
    if (!v || v->is_null())
        return std::optional<std::string>{};
    if (!v->is_string())
        return make_error("update.field", members.wrong_type(key, *v, "a string or null"));
    // An empty string comes back as a present value; parse_update_feed decides what blank text
    // means.
    return std::optional<std::string>(std::string(v->get_string()));
}

// Unlike optional_text, a null is refused here, and as a wrong type ("null, expected a string")
// rather than as a missing field.
Result<std::string> required_text(const Members& members, std::string_view key)
{
    const auto* v = members.find(key);
    if (!v)
        return make_error("update.field", fmt::format("missing field `{}`", key));
    if (!v->is_string())
        return make_error("update.field", members.wrong_type(key, *v, "a string"));
    return std::string(v->get_string());
}

Result<std::uint64_t> required_code(const Members& members, std::string_view key)
{
    const auto* v = members.find(key);
    if (!v)
        return make_error("update.field", fmt::format("missing field `{}`", key));
    // Either integer kind can carry a valid code: 18446744073709551615 fits only uint64, while 5
    // may be held as int64. 5.0 is a double and is refused; "-0" needs the set, since its value
    // alone looks like a plain 0.
    const bool is_unsigned =
        v->is_uint64() || (v->is_int64() && v->get_int64() >= 0 && !members.negative_zero.contains(key));
    if (!is_unsigned)
        return make_error("update.field", members.wrong_type(key, *v, "an unsigned 64-bit integer"));
    return v->is_uint64() ? v->get_uint64() : static_cast<std::uint64_t>(v->get_int64());
}

// The feed as read: its top object and which members were written "-0".
struct FeedDocument {
    json::object object;
    std::set<std::string, std::less<>> negative_zero;
};

// Parses the document and notes every one of the seven keys that the top
// object holds twice (the value keeps only the last).
Result<FeedDocument> parse_document(std::string_view text, std::string_view record)
{
    // A byte-order mark is not JSON white space (the reader would skip it).
    if (text.starts_with("\xEF\xBB\xBF"))
        return make_error("update.json", "expected value at line 1 column 1");
    // The callbacks below fill these locals while read_json_value runs, so they are complete only
    // after it returns.
    std::optional<std::string> duplicate;
    std::set<std::string, std::less<>> negative_zero;
    bool negative_zero_document = false;
    models::JsonReadWatch watch;
    watch.repeated_name = [&](std::size_t depth, std::string_view key) {
        bool known = std::find(FEED_KEYS.begin(), FEED_KEYS.end(), key) != FEED_KEYS.end();
        // Depth 1 is the top object: a repeated name inside a nested value does not count. The
        // first repeat is kept for the message.
        if (depth == 1 && known && !duplicate)
            duplicate = std::string(key);
    };
    watch.negative_zero = [&](std::size_t depth, std::string_view key) {
        if (depth == 1)
            negative_zero.emplace(key);
        // Depth 0 is the document itself being "-0", which has no key and matters only to the
        // "invalid type" message below.
        negative_zero_document = negative_zero_document || depth == 0;
    };
    auto document = models::read_json_value(text, watch);
    if (!document)
        return make_error("update.json", document.error().message);
    if (!document->is_object())
        return make_error("update.json",
                          fmt::format("invalid type: {}, expected {}", kind_of(*document, negative_zero_document), record));
    // Checked last, so a syntax error or a top value that is not an object is reported ahead of a
    // repeated name.
    if (duplicate)
        return make_error("update.json", fmt::format("duplicate field `{}`", *duplicate));
    return FeedDocument{std::move(document->get_object()), std::move(negative_zero)};
}

// Reads the fields in the order of FEED_KEYS, so when several are wrong the first in that order is
// reported, wherever it stands in the text.
Result<FeedFields> read_feed_fields(std::string_view text)
{
    auto document = parse_document(text, "struct AppUpdateFeed");
    if (!document)
        return document.error();
    // This view refers into `document`, which therefore has to stay alive and unmoved until the
    // last field is read.
    const Members object{document->object, std::move(document->negative_zero)};
    auto platform = optional_text(object, "platform");
    if (!platform)
        return platform.error();
    auto code = required_code(object, "versionCode");
    if (!code)
        return code.error();
    auto name = optional_text(object, "versionName");
    if (!name)
        return name.error();
    auto zip_url = required_text(object, "zipUrl");
    if (!zip_url)
        return zip_url.error();
    auto file_name = optional_text(object, "fileName");
    if (!file_name)
        return file_name.error();
    auto sha256 = optional_text(object, "sha256");
    if (!sha256)
        return sha256.error();
    auto notes = optional_text(object, "releaseNotes");
    if (!notes)
        return notes.error();
    // The values go by position and must follow the declaration order of FeedFields; two swapped
    // optional texts would still compile.
    return FeedFields{std::move(*platform), *code,          std::move(*name), std::move(*zip_url),
                      std::move(*file_name), std::move(*sha256), std::move(*notes)};
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Expects the normalised address. A last segment "App.ZIP" is kept as it is; "latest" with version
// name "1.2" and code 7 gives "Mirava-Windows-1.2-7-x64.zip". The version name comes from the
// feed, so the result still has to pass is_valid_update_file_name.
std::string derive_file_name(std::string_view zip_url, std::string_view version_name, std::uint64_t version_code)
{
    auto segment = urls::last_path_segment(zip_url);
    if (ascii_lower(segment).ends_with(".zip"))
        return std::string(segment);
    return fmt::format("Mirava-Windows-{}-{}-{}.zip", version_name, version_code, "x64");
}

std::string nullable_json(const std::optional<std::string>& text) { return text ? models::json_quote(*text) : "null"; }

}  // namespace

// Drops ASCII white space anywhere, not only at the ends, so a digest written in groups is joined:
// "AB cd" becomes "abcd". Length and digits are left to is_sha256_hex.
std::string normalize_digest_text(std::string_view text)
{
    // Only ASCII letters are lower-cased: a character outside ASCII has no
    // lower-case form among the hexadecimal digits, so the result passes or
    // fails is_sha256_hex exactly as with full Unicode case mapping.
    std::string out;
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ')
            continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// The trim comes first because normalize_digest_text drops only ASCII spaces: a wider Unicode
// space goes at the ends, but one in the middle stays and fails is_sha256_hex.
std::string normalize_sha256_text(std::string_view text) { return normalize_digest_text(trim_unicode_whitespace(text)); }

bool is_sha256_hex(std::string_view text)
{
    // 32 bytes at two digits each. The size counts bytes, which equals characters here because
    // only ASCII digits pass the next test.
    if (text.size() != 64)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool is_valid_update_file_name(std::string_view name)
{
    if (name == "." || name == "..")
        return false;
    // These characters could make the name point to another folder, a drive or an alternate stream
    // on Windows: "a/b.zip" and "C:a.zip" are refused.
    if (name.find_first_of("/\\:") != std::string_view::npos || has_control_character(name))
        return false;
    return ascii_lower(name).ends_with(".zip");
}

Result<AppUpdateInfo> parse_update_feed(std::string_view text)
{
    auto fields = read_feed_fields(text);
    if (!fields)
        return invalid_feed(fields.error().message);
    // Zero is a valid unsigned integer to the reader, so it is refused here, with a message of its
    // own instead of "Invalid update feed".
    if (fields->version_code == 0)
        return make_error("update.invalid_version", "Invalid update version.");
    // An absent or null platform is accepted; one that is given must be exactly "windows", with no
    // trimming or case folding.
    if (fields->platform && *fields->platform != "windows")
        return make_error("update.wrong_platform", "Update feed is not for Windows.");
    auto zip_url = urls::validate_update_address(fields->zip_url);
    if (!zip_url)
        return zip_url.error();

    AppUpdateInfo info;
    // The order matters from here on: the file name may be derived from the normalised address and
    // the final version name, so both are set before it.
    info.version_code = fields->version_code;
    info.zip_url = std::move(*zip_url);
    info.version_name = fields->version_name ? trimmed(*fields->version_name) : std::string();
    // A name of white space alone counts as absent and falls back to this build's own version
    // name.
    if (info.version_name.empty())
        info.version_name = std::string(CURRENT_VERSION);
    info.file_name = fields->file_name ? trimmed(*fields->file_name) : std::string();
    if (info.file_name.empty())
        info.file_name = derive_file_name(info.zip_url, info.version_name, info.version_code);
    // Covers a name given by the feed and a derived one alike.
    if (!is_valid_update_file_name(info.file_name))
        return make_error("update.invalid_file_name", "Invalid update file name.");
    if (fields->sha256) {
        auto digest = normalize_sha256_text(*fields->sha256);
        // A blank digest counts as none. After this block info.sha256 is either unset or 64
        // lower-case digits, the form the download compares with.
        if (!digest.empty() && !is_sha256_hex(digest))
            return make_error("update.invalid_sha256", "Invalid update sha256 value.");
        if (!digest.empty())
            info.sha256 = std::move(digest);
    }
    if (fields->release_notes) {
        auto notes = trimmed(*fields->release_notes);
        if (!notes.empty())
            info.release_notes = std::move(notes);
    }
    return info;
}

std::string write_update_info_json(const AppUpdateInfo& info)
{
    // Doubled braces are fmt's escape for literal ones. The texts carry no quotes in the pattern
    // because json_quote supplies them, which lets nullable_json put a bare null in the same
    // place.
    return fmt::format(R"({{"versionCode":{},"versionName":{},"zipUrl":{},"fileName":{},"sha256":{},"releaseNotes":{}}})",
                       info.version_code, models::json_quote(info.version_name), models::json_quote(info.zip_url),
                       models::json_quote(info.file_name), nullable_json(info.sha256),
                       nullable_json(info.release_notes));
}

std::string write_update_check_json(const std::optional<AppUpdateInfo>& update)
{
    if (update)
        return R"({"status":"updateAvailable","update":)" + write_update_info_json(*update) + "}";
    // "status" tells the two shapes apart. The keys here are version_name and version_code, while
    // the record above uses versionName and versionCode, so a reader must match each as spelt.
    return fmt::format(R"({{"status":"upToDate","version_name":{},"version_code":{}}})",
                       models::json_quote(CURRENT_VERSION), VERSION_CODE);
}

// Takes the record as an object or as a list of its six values. The list is first rebuilt as an
// object, so both forms go through the same field readers and give the same messages.
Result<AppUpdateInfo> read_update_info(const json::value& value)
{
    json::object given;
    if (const auto* list = value.if_array()) {
        if (list->size() != 6)
            return make_error("update.field", fmt::format("invalid length {}, expected struct AppUpdateInfo with 6 elements",
                                                          list->size()));
        // This order is the list form's contract: element 0 is the version code and element 5 the
        // release notes, as write_update_info_json orders its keys.
        const char* names[] = {"versionCode", "versionName", "zipUrl", "fileName", "sha256", "releaseNotes"};
        for (std::size_t i = 0; i < 6; ++i)
            given[names[i]] = (*list)[i];
    } else if (value.is_object()) {
        given = value.get_object();
    } else {
        return make_error("update.field", fmt::format("invalid type: {}, expected struct AppUpdateInfo", kind_of(value)));
    }
    // The set of "-0" members stays empty, since only the value is given and not its text; an
    // int64 of 0 is accepted.
    const Members object{given};
    auto code = required_code(object, "versionCode");
    if (!code)
        return code.error();
    // The version name, and the file name below, are required here though optional in the feed:
    // parse_update_feed fills both before it returns a record.
    auto name = required_text(object, "versionName");
    if (!name)
        return name.error();
    auto zip_url = required_text(object, "zipUrl");
    if (!zip_url)
        return zip_url.error();
    auto file_name = required_text(object, "fileName");
    if (!file_name)
        return file_name.error();
    auto sha256 = optional_text(object, "sha256");
    if (!sha256)
        return sha256.error();
    auto notes = optional_text(object, "releaseNotes");
    if (!notes)
        return notes.error();
    return AppUpdateInfo{*code, std::move(*name), std::move(*zip_url), std::move(*file_name), std::move(*sha256),
                         std::move(*notes)};
}

}  // namespace mirava::windows_update
