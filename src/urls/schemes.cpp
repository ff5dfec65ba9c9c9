/*
 * Compares the opening bytes of a URL with a fixed prefix, exactly or ignoring ASCII case; both
 * public checks go through the same helper.
 */
#include "urls/schemes.h"

#include "base/text.h"

namespace mirava::urls {
namespace {

bool starts_with_scheme(std::string_view url, std::string_view prefix, SchemeCase letters)
{
    // Text shorter than the prefix, such as "http:/", cannot match, so the head compared below has
    // the prefix's full length.
    if (url.size() < prefix.size())
        return false;
    const auto head = url.substr(0, prefix.size());
    return letters == SchemeCase::lower ? head == prefix : ascii_iequal(head, prefix);
}

}  // namespace

bool is_http_url(std::string_view url, HttpSchemes schemes, SchemeCase letters)
{
    return starts_with_scheme(url, "http://", letters) ||
           (schemes == HttpSchemes::http_and_https && starts_with_scheme(url, "https://", letters));
}

bool is_file_url(std::string_view url, SchemeCase letters) { return starts_with_scheme(url, "file://", letters); }

}  // namespace mirava::urls
