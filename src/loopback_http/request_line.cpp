/*
 * Reads the method and target from a request's first line, under rules the caller picks. The words
 * are views into the request text, so the result copies them and can outlive it. Malformed input
 * is not rejected here: an empty line gives an empty method and the default target.
 */
#include "loopback_http/request_line.h"

#include <vector>

#include "base/text.h"

namespace mirava::loopback_http {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_ascii_whitespace(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i]))
            ++i;
        // Trailing white space leaves start at the end of the line, which must not count as an
        // empty word.
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace

RequestLine read_request_line(std::string_view request, RequestLineRules rules)
{
    const std::string_view line = first_line(request);
    const auto words = rules.unicode_whitespace ? split_unicode_whitespace(line) : split_ascii_whitespace(line);
    RequestLine read;
    if (!words.empty())
        read.method = rules.upper_case_method ? ascii_upper(words[0]) : std::string(words[0]);
    read.target = std::string(words.size() < 2 ? rules.missing_target : words[1]);
    return read;
}

}  // namespace mirava::loopback_http
