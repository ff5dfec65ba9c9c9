#pragma once
// Which scheme a URL's text starts with, judged by its first bytes alone:
// nothing is trimmed, decoded or parsed, so " http://x" is no http URL.
#include <string_view>

namespace mirava::urls {

enum class HttpSchemes { http_and_https, http_only };
// `lower`: the scheme must be written in lower case ("HTTP://" is refused),
// for a caller that hands the text on to a program that reads it so.
enum class SchemeCase { any, lower };

// Starts with "http://" (or "https://" unless `http_only`). "http://" alone
// counts: whether a host follows is the caller's question.
bool is_http_url(std::string_view url, HttpSchemes schemes = HttpSchemes::http_and_https,
                 SchemeCase letters = SchemeCase::any);

// Starts with "file://".
bool is_file_url(std::string_view url, SchemeCase letters = SchemeCase::any);

}  // namespace mirava::urls
