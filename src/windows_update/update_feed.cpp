#include "windows_update/update_feed.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <set>

#include "models/json.h"
#include "base/text.h"
#include "models/url_rules.h"
#include "urls/update_address.h"
#include "windows_update/version.h"

namespace mirava::windows_update {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 7> feed_keys = {"platform", "versionCode", "versionName", "zipUrl",
                                                       "fileName", "sha256",      "releaseNotes"};

Error invalid_feed(std::string_view reason)
{
    return make_error("update.invalid_feed", fmt::format("Invalid update feed: {}", reason));
}

std::string_view kind_of(const json& v)
{
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    case json::value_t::number_float: return "a floating-point number";
    case json::value_t::number_integer: return "a negative integer";
    default: return "an unsigned integer";
    }
}

std::string wrong_type(std::string_view key, const json& v, std::string_view expected)
{
    return fmt::format("invalid type for `{}`: {}, expected {}", key, kind_of(v), expected);
}

// The reader's own document: the record fields as read, before the rules.
struct FeedFields {
    std::optional<std::string> platform;
    std::uint64_t version_code = 0;
    std::optional<std::string> version_name;
    std::string zip_url;
    std::optional<std::string> file_name;
    std::optional<std::string> sha256;
    std::optional<std::string> release_notes;
};

// A text field that may be absent or null.
Result<std::optional<std::string>> optional_text(const json& object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string())
        return make_error("update.field", wrong_type(key, *it, "a string or null"));
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_text(const json& object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end())
        return make_error("update.field", fmt::format("missing field `{}`", key));
    if (!it->is_string())
        return make_error("update.field", wrong_type(key, *it, "a string"));
    return it->get<std::string>();
}

Result<std::uint64_t> required_code(const json& object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end())
        return make_error("update.field", fmt::format("missing field `{}`", key));
    if (!it->is_number_unsigned())
        return make_error("update.field", wrong_type(key, *it, "an unsigned 64-bit integer"));
    return it->get<std::uint64_t>();
}

// Parses the document and notes every one of the seven keys that the top
// object holds twice (the DOM keeps only the last).
Result<json> parse_document(std::string_view text, std::string_view record)
{
    // A byte-order mark is not JSON white space (the parser would skip it).
    if (text.starts_with("\xEF\xBB\xBF"))
        return make_error("update.json", "expected value at line 1 column 1");
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    auto note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
            auto key = parsed.get<std::string>();
            bool known = std::find(feed_keys.begin(), feed_keys.end(), key) != feed_keys.end();
            if (known && !seen.insert(key).second)
                duplicate = key;
        }
        return true;
    };
    json document;
    try {
        document = json::parse(text.begin(), text.end(), note_keys);
    } catch (const json::exception& e) {
        std::string_view what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, ...": the
        // library's tag says nothing to a reader.
        if (auto close = what.find("] "); what.starts_with("[json.") && close != std::string_view::npos)
            what.remove_prefix(close + 2);
        return make_error("update.json", std::string(what));
    }
    if (!document.is_object())
        return make_error("update.json", fmt::format("invalid type: {}, expected {}", kind_of(document), record));
    if (duplicate)
        return make_error("update.json", fmt::format("duplicate field `{}`", *duplicate));
    return document;
}

Result<FeedFields> read_feed_fields(std::string_view text)
{
    auto document = parse_document(text, "struct AppUpdateFeed");
    if (!document)
        return document.error();
    FeedFields fields;
    auto platform = optional_text(*document, "platform");
    if (!platform)
        return platform.error();
    auto code = required_code(*document, "versionCode");
    if (!code)
        return code.error();
    auto name = optional_text(*document, "versionName");
    if (!name)
        return name.error();
    auto zip_url = required_text(*document, "zipUrl");
    if (!zip_url)
        return zip_url.error();
    auto file_name = optional_text(*document, "fileName");
    if (!file_name)
        return file_name.error();
    auto sha256 = optional_text(*document, "sha256");
    if (!sha256)
        return sha256.error();
    auto notes = optional_text(*document, "releaseNotes");
    if (!notes)
        return notes.error();
    return FeedFields{std::move(*platform), *code,          std::move(*name), std::move(*zip_url),
                      std::move(*file_name), std::move(*sha256), std::move(*notes)};
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

std::string derive_file_name(std::string_view zip_url, std::string_view version_name, std::uint64_t version_code)
{
    auto segment = urls::last_path_segment(zip_url);
    if (ascii_lower(segment).ends_with(".zip"))
        return std::string(segment);
    return fmt::format("Mirava-Windows-{}-{}-{}.zip", version_name, version_code, "x64");
}

std::string nullable_json(const std::optional<std::string>& text) { return text ? json_quote(*text) : "null"; }

}  // namespace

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

std::string normalize_sha256_text(std::string_view text) { return normalize_digest_text(trim_unicode_whitespace(text)); }

bool is_sha256_hex(std::string_view text)
{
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
    if (name.find_first_of("/\\:") != std::string_view::npos || has_control_character(name))
        return false;
    return ascii_lower(name).ends_with(".zip");
}

Result<AppUpdateInfo> parse_update_feed(std::string_view text)
{
    auto fields = read_feed_fields(text);
    if (!fields)
        return invalid_feed(fields.error().message);
    if (fields->version_code == 0)
        return make_error("update.invalid_version", "Invalid update version.");
    if (fields->platform && *fields->platform != "windows")
        return make_error("update.wrong_platform", "Update feed is not for Windows.");
    auto zip_url = urls::validate_update_address(fields->zip_url);
    if (!zip_url)
        return zip_url.error();

    AppUpdateInfo info;
    info.version_code = fields->version_code;
    info.zip_url = std::move(*zip_url);
    info.version_name = fields->version_name ? trimmed(*fields->version_name) : std::string();
    if (info.version_name.empty())
        info.version_name = std::string(CURRENT_VERSION);
    info.file_name = fields->file_name ? trimmed(*fields->file_name) : std::string();
    if (info.file_name.empty())
        info.file_name = derive_file_name(info.zip_url, info.version_name, info.version_code);
    if (!is_valid_update_file_name(info.file_name))
        return make_error("update.invalid_file_name", "Invalid update file name.");
    if (fields->sha256) {
        auto digest = normalize_sha256_text(*fields->sha256);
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
    return fmt::format(R"({{"versionCode":{},"versionName":{},"zipUrl":{},"fileName":{},"sha256":{},"releaseNotes":{}}})",
                       info.version_code, json_quote(info.version_name), json_quote(info.zip_url),
                       json_quote(info.file_name), nullable_json(info.sha256), nullable_json(info.release_notes));
}

std::string write_update_check_json(const std::optional<AppUpdateInfo>& update)
{
    if (update)
        return R"({"status":"updateAvailable","update":)" + write_update_info_json(*update) + "}";
    return fmt::format(R"({{"status":"upToDate","version_name":{},"version_code":{}}})", json_quote(CURRENT_VERSION),
                       VERSION_CODE);
}

Result<AppUpdateInfo> read_update_info(const nlohmann::json& value)
{
    json object;
    if (value.is_array()) {
        if (value.size() != 6)
            return make_error("update.field", fmt::format("invalid length {}, expected struct AppUpdateInfo with 6 elements",
                                                          value.size()));
        const char* names[] = {"versionCode", "versionName", "zipUrl", "fileName", "sha256", "releaseNotes"};
        object = json::object();
        for (std::size_t i = 0; i < 6; ++i)
            object[names[i]] = value[i];
    } else if (value.is_object()) {
        object = value;
    } else {
        return make_error("update.field", fmt::format("invalid type: {}, expected struct AppUpdateInfo", kind_of(value)));
    }
    AppUpdateInfo info;
    auto code = required_code(object, "versionCode");
    if (!code)
        return code.error();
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
