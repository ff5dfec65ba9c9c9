/*
 * Builds a comparison key by cutting the trimmed text apart from the back: fragment, then query,
 * then path, then userinfo. In that order no search can stop at a delimiter that belongs to a
 * later part. The pieces are put together again with only the letter case of scheme and host and
 * the order of the query changed; nothing is decoded.
 */
#include "urls/normalize.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"

namespace mirava::urls {
namespace {

// Host names compare without case; a bracketed IPv6 host keeps its port
// text, as does a host:port.
std::string normalized_host(std::string_view host)
{
    if (host.starts_with('[')) {
        const auto close = host.find(']', 1);
        if (close == std::string_view::npos)
            return ascii_lower(host);
        return "[" + ascii_lower(host.substr(1, close - 1)) + "]" + std::string(host.substr(close + 1));
    }
    const auto colon = host.find(':');
    if (colon == std::string_view::npos)
        return ascii_lower(host);
    return ascii_lower(host.substr(0, colon)) + std::string(host.substr(colon));
}

// Parameter order carries no meaning for the media a URL names.
std::string sorted_query(std::string_view query)
{
    // Empty and repeated parts are kept: "b=2&&a=1" becomes "&a=1&b=2", the empty part sorting
    // first.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto amp = query.find('&', start);
        parts.push_back(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    std::sort(parts.begin(), parts.end());
    return join(parts, "&");
}

}  // namespace

std::string normalize_url(std::string_view url)
{
    const std::string_view t = trim_unicode_whitespace(url);
    const auto separator = t.find("://");
    if (separator == std::string_view::npos || separator == 0 || separator + 3 == t.size())
        return ascii_lower(t);
    const std::string_view scheme = t.substr(0, separator);
    std::string_view rest = t.substr(separator + 3);

    std::optional<std::string_view> fragment;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::optional<std::string_view> query;
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    std::string_view authority = rest;
    std::string_view path;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash);
    }
    // "file:///C:/..." has no host to set apart from the path.
    if (authority.empty())
        return ascii_lower(t);

    std::string key = ascii_lower(scheme) + "://";
    std::string_view host = authority;
    // The last "@" ends the userinfo, so an earlier one stays inside it with its case unchanged.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        key += authority.substr(0, at);
        key += '@';
        host = authority.substr(at + 1);
    }
    key += normalized_host(host);
    key += path;
    if (query) {
        key += '?';
        key += sorted_query(*query);
    }
    if (fragment) {
        key += '#';
        key += *fragment;
    }
    return key;
}

}  // namespace mirava::urls
