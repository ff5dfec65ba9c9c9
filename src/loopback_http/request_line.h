#pragma once
// The request line of an HTTP request text, read the one way every server
// of the program reads it; what differs between them (where words part,
// the method's case, the target of a line that names none) is the caller's
// rule.
#include <string>
#include <string_view>

namespace mirava::loopback_http {

struct RequestLine {
    std::string method;  // empty when the line has no words
    std::string target;  // as written, query included
};

struct RequestLineRules {
    // Words part at ASCII white space only, or at any Unicode White_Space
    // too (for a request already known to be UTF-8).
    bool unicode_whitespace = false;
    bool upper_case_method = false;  // ASCII letters only
    // The target of a line of fewer than two words.
    std::string_view missing_target = "/";
};

// The first line of the request (see first_line) split into words: the
// method and the target; the words after them (the version) are not read.
RequestLine read_request_line(std::string_view request, RequestLineRules rules = {});

}  // namespace mirava::loopback_http
