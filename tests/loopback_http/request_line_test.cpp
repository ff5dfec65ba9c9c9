/*
 * Runs one table of raw requests through the request line reader under three rule sets. They
 * differ in what separates words, whether the method is upper-cased, and what stands in for a
 * missing target, so the same kind of input appears under several rules with different results.
 */
#include "loopback_http/request_line.h"

#include <gtest/gtest.h>

namespace mirava::loopback_http {
namespace {

TEST(RequestLine, ReadsTheFirstLineUnderEachRule)
{
    // The defaults split on ASCII white space, keep the method's case and give "/" when no target
    // is found.
    const RequestLineRules as_written{};
    const RequestLineRules upper{.upper_case_method = true};
    const RequestLineRules unicode{.unicode_whitespace = true, .upper_case_method = true, .missing_target = ""};
    struct Case {
        const char* name;
        std::string request;
        RequestLineRules rules;
        std::string method;
        std::string target;
    };
    const Case cases[] = {
        {"a whole request", "GET /x?y=1 HTTP/1.1\r\nHost: a\r\n\r\n", as_written, "GET", "/x?y=1"},
        {"runs of ASCII white space", "GET \t/x\v\fHTTP/1.1", as_written, "GET", "/x"},
        {"the method as written", "get /x", as_written, "get", "/x"},
        {"no target", "OPTIONS", as_written, "OPTIONS", "/"},
        {"nothing", "", as_written, "", "/"},
        {"an empty first line", "\r\nGET /a HTTP/1.1", as_written, "", "/"},
        {"a line of LF only", "GET /a\nHost: b", as_written, "GET", "/a"},
        {"no-break space is a byte of the word", "GET\u00a0/x HTTP/1.1", as_written, "GET\u00a0/x", "HTTP/1.1"},
        {"upper case", "Head /a", upper, "HEAD", "/a"},
        {"upper case of ASCII only", "g\u00e9t /a", upper, "G\u00e9T", "/a"},
        {"upper case, no target", "options", upper, "OPTIONS", "/"},
        {"Unicode white space parts", "get\u00a0/x\u3000HTTP/1.1", unicode, "GET", "/x"},
        {"Unicode white space around", "\u2028POST\t\t*  HTTP/1.1", unicode, "POST", "*"},
        {"Unicode, no target", "SUBSCRIBE", unicode, "SUBSCRIBE", ""},
        {"Unicode, nothing", "", unicode, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = read_request_line(c.request, c.rules);
        EXPECT_EQ(line.method, c.method);
        EXPECT_EQ(line.target, c.target);
    }
}

}  // namespace
}  // namespace mirava::loopback_http
