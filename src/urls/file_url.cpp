/*
 * Turns a file URL into a path in a fixed order: scheme check, cut at the query or fragment,
 * percent-decoding, UTF-8 check, and last the choice between drive, rooted and share forms.
 */
#include "urls/file_url.h"

#include "base/text.h"
#include "urls/schemes.h"

namespace mirava::urls {
namespace {

Result<std::string> percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const auto byte = percent_escape_at(text, i);
        if (!byte)
            return make_error("file_url.percent", std::string(BAD_PERCENT_ENCODING));
        out.push_back(*byte);
        i += 2;
    }
    return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string path_of_decoded(std::string s)
{
    if (!s.empty() && s[0] == '/') {
        // "/C:/x" names a drive path; the leading slash is the URL's.
        if (s.size() >= 4 && s[2] == ':' && is_ascii_letter(s[1]))
            return s.substr(1);
        return s;
    }
    if (s.size() >= 2 && s[1] == ':' && is_ascii_letter(s[0]))
        return s;
    return "//" + s;
}

}  // namespace

Result<std::string> file_url_to_path(std::string_view url)
{
    if (!is_file_url(url, SchemeCase::lower))
        return make_error("file_url.scheme", std::string(ONLY_FILE_URLS));
    std::string_view rest = url.substr(std::string_view("file://").size());
    // Cut before decoding, so an escaped "%3F" or "%23" stays part of the file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto decoded = percent_decode(rest);
    if (!decoded)
        return decoded.error();
    // Checked on the decoded bytes, because escapes such as "%FF" can form sequences that are not
    // UTF-8.
    if (!is_valid_utf8(*decoded))
        return make_error("file_url.utf8", std::string(FILE_URL_NOT_UTF8));
    return path_of_decoded(std::move(*decoded));
}

}  // namespace mirava::urls
