/*
 * Runs the URL classifiers over named groups of shared cases, each with an input, an expected JSON
 * value and a reason that is put in the failure trace.
 */
#include "models/url_rules.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include "support/url_cases.h"

namespace mirava::models {
namespace {

using mirava::testing::url_cases;

std::string_view kind_name(StreamKind kind)
{
    switch (kind) {
    case StreamKind::live: return "live";
    case StreamKind::vod: return "vod";
    case StreamKind::unknown: return "unknown";
    }
    // Reached for a value outside the three enumerators.
    return "?";
}

// The cases the pages' copy of these rules is tested with too.
TEST(UrlRules, StreamKindFromText)
{
    for (const auto& c : url_cases("stream_kind")) {
        SCOPED_TRACE(c.input + " " + c.why);
        EXPECT_EQ(kind_name(classify_stream_kind(c.input)), c.expected.as_string());
    }
}

TEST(UrlRules, FormatTests)
{
    struct Group {
        const char* name;
        bool (*rule)(std::string_view);
    };
    // The rules share one signature, so a function pointer beside each group name lets one loop
    // run them.
    for (const Group group : {Group{"flv", is_flv_url}, Group{"hls", is_m3u8_url}, Group{"live", is_live_url},
                              Group{"vod_hint", has_vod_hint}}) {
        for (const auto& c : url_cases(group.name)) {
            SCOPED_TRACE(std::string(group.name) + " " + c.input + " " + c.why);
            EXPECT_EQ(group.rule(c.input), c.expected.as_bool());
        }
    }
}

TEST(UrlRules, AsciiLowerLeavesOtherBytes)
{
    // Bytes C3 84 are an upper-case letter outside ASCII and stay as they are, while the Z after
    // them is lowered.
    EXPECT_EQ(ascii_lower("HTTP://\xC3\x84Z-\xE7\x9B\xB4"), "http://\xC3\x84z-\xE7\x9B\xB4");
}

}  // namespace
}  // namespace mirava::models
