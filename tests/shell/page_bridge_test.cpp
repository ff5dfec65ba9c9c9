/*
 * Checks the two directions of the page bridge's text handling: reading a page's call within a
 * limit on nesting, and writing JSON back to pages. Small helpers build messages of a chosen
 * depth, and each is passed through the same parser that real calls use.
 */
#include "shell/page_bridge.h"

#include <gtest/gtest.h>

#include <string>

namespace mirava::shell {
namespace {

// nested(3) gives "[[[]]]". With the object opener the innermost member has no value, so that text
// is not valid JSON; its case still expects the depth error, which must therefore be raised before
// the reader gets that far.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]")
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

std::string call_with(const std::string& args_member)
{
    return R"({"cmd":"echo","args":{"text":"x","deep":)" + args_member + "}}";
}

TEST(PageBridge, CallsAreReadUpToTheNestingBound)
{
    // Declared outside the table because the cases keep a pointer into this string.
    const std::string too_deep = "The page sent a message nested deeper than 512 levels.";
    // 510 lists inside the call's two levels make 512 and are read; 511 make 513 and are refused.
    // The unclosed run of brackets must also report its depth, not a syntax error, so the limit
    // applies during reading.
    struct Case {
        const char* name;
        std::string message;
        const char* error;  // nullptr: read
    };
    // The call itself is two levels (the message and its args).
    const Case cases[] = {
        {"at the bound", call_with(nested(510)), nullptr},
        {"one past it", call_with(nested(511)), too_deep.c_str()},
        {"objects count as lists do", call_with(nested(511, R"({"a":)", "}")), too_deep.c_str()},
        {"far past it", call_with(nested(100'000)), too_deep.c_str()},
        {"only opened", std::string(200'000, '['), too_deep.c_str()},
        {"brackets in texts are text", call_with(R"(")" + std::string(2000, '[') + R"(\"[")"), nullptr},
        {"a message that is not JSON", R"({"cmd":"echo",)", "The page sent a message the shell cannot read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = parse_page_call(c.message);
        if (!c.error) {
            ASSERT_TRUE(call) << call.error().message;
            EXPECT_EQ(call->command, "echo");
            EXPECT_EQ(call->args.at("text"), "x");
            continue;
        }
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error().message, c.error);
    }
}

TEST(PageBridge, WhatGoesBackToPagesKeepsItsBytes)
{
    // A page's emitted payload is read with its call and written again for
    // the listening pages: members by name, the bridge's number forms, texts
    // as they came.
    auto call = parse_page_call(R"({"cmd":"plugin:event|emit","args":{"event":"x","payload":)"
                                R"({"title":"Caf\u00e9 \u0001","b":[0.985041,1e21,-0,2.50],"a":null}}})");
    ASSERT_TRUE(call) << call.error().message;
    // Members come out sorted by name. The numbers 1e21, -0 and 2.50 become 1e+21, 0 and 2.5; the
    // escaped é becomes its two UTF-8 bytes, while the control character stays escaped.
    EXPECT_EQ(json_text(call->args.at("payload")),
              "{\"a\":null,\"b\":[0.985041,1e+21,0,2.5],\"title\":\"Caf\xC3\xA9 \\u0001\"}");
    EXPECT_EQ(reply_error("Caf\xC3\xA9\t\xFF"), "{\"err\":\"Caf\xC3\xA9\\t\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace mirava::shell
