#include "urls/normalize.h"

#include <gtest/gtest.h>

#include "support/url_cases.h"

namespace mirava::urls {
namespace {

// The cases the pages' mediaUrlKey is tested with too.
TEST(Normalize, MediaKeysOfUrls)
{
    for (const auto& c : mirava::testing::url_cases("media_key")) {
        SCOPED_TRACE(c.input + " " + c.why);
        EXPECT_EQ(normalize_url(c.input), c.expected.as_string());
    }
}

// Where the pages' copy answers otherwise (it drops an empty userinfo and
// sorts the query's keys without case), the core keeps its own answers.
TEST(Normalize, WhereThePagesDiffer)
{
    EXPECT_EQ(normalize_url("http://@Box/a"), "http://@box/a");
    EXPECT_EQ(normalize_url("http://h/p?B=1&a=1"), "http://h/p?B=1&a=1");
}

}  // namespace
}  // namespace mirava::urls
