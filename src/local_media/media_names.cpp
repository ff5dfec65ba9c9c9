/*
 * Derives a display name and a content type from the spelling of a URL or path alone, without
 * opening the media. The URL functions drop the query and fragment first, both type lookups end in
 * the same extension table, and the encoder makes a name fit into a single path segment.
 */
#include "local_media/media_names.h"

#include "base/text.h"
#include "models/url_rules.h"

namespace mirava::local_media {

namespace {

std::string_view cut_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

std::string file_name_from_url(std::string_view url)
{
    std::string_view rest = cut_query(url);
    while (rest.ends_with('/'))
        rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    return is_blank(name) ? std::string("media") : std::string(name);
}

std::string_view mime_type_for_extension(std::string_view extension)
{
    const std::string e = ascii_lower(extension);
    if (e == "webm")
        return "video/webm";
    if (e == "mp4" || e == "m4v")
        return "video/mp4";
    if (e == "mov")
        return "video/quicktime";
    if (e == "mkv")
        return "video/x-matroska";
    if (e == "flv")
        return "video/x-flv";
    if (e == "mp3")
        return "audio/mpeg";
    if (e == "m4a" || e == "aac")
        return "audio/mp4";
    return "application/octet-stream";
}

std::string_view mime_type_for_url(std::string_view url)
{
    const std::string_view rest = cut_query(url);
    const auto dot = rest.rfind('.');
    return mime_type_for_extension(dot == std::string_view::npos ? rest : rest.substr(dot + 1));
}

std::string_view mime_type_for_path(const std::filesystem::path& path)
{
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // A dot at index 0 marks a hidden file, not an extension; ".." needs its own test because its
    // last dot is at index 1.
    if (name == ".." || dot == std::string::npos || dot == 0)
        return mime_type_for_extension("");
    return mime_type_for_extension(std::string_view(name).substr(dot + 1));
}

std::string percent_encode_component(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte above 127 would be negative and index outside HEX. Byte
        // 0xC3 splits into 12 and 3, giving "%C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 15]);
        }
    }
    return out;
}

}  // namespace mirava::local_media
