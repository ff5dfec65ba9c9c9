#include "urls/dot_segments.h"

#include <gtest/gtest.h>

namespace mirava::urls {
namespace {

TEST(DotSegments, RemovedAsABrowserRemovesThem)
{
    struct Case {
        std::string_view path;
        std::string_view slash;      // Separators::slash
        std::string_view backslash;  // Separators::slash_and_backslash
    };
    const Case cases[] = {
        {"/", "/", "/"},
        {"/a/b", "/a/b", "/a/b"},
        {"/a/./b/../c", "/a/c", "/a/c"},
        {"/a/b/..", "/a/", "/a/"},                 // a removed last segment leaves the slash
        {"/a/b/.", "/a/b/", "/a/b/"},
        {"/..", "/", "/"},
        {"/../../x", "/x", "/x"},                  // never above the root
        {"/a/%2e%2E/b/%2E/c", "/b/c", "/b/c"},     // escaped dots in either case
        {"/a/.%2e/b", "/b", "/b"},
        {"/a/%2e./b", "/b", "/b"},
        {"/a/%2e.x/..%2f", "/a/%2e.x/..%2f", "/a/%2e.x/..%2f"},  // not dot segments
        {"/a//b/../c", "/a//c", "/a//c"},         // empty segments stay
        {"/a/...", "/a/...", "/a/..."},
        {"/a\\b\\..\\c", "/a\\b\\..\\c", "/a/c"},  // the separators differ
        {"/a\\..", "/a\\..", "/"},
        {"a/../b", "a/../b", "a/../b"},            // not absolute: left alone
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(remove_dot_segments(c.path), c.slash);
        EXPECT_EQ(remove_dot_segments(c.path, Separators::slash_and_backslash), c.backslash);
    }
}

TEST(DotSegments, OneRemovalIsEnough)
{
    for (std::string_view path : {"/a/b/../../../c/./d/..", "/%2e%2e/%2E/x/..", "/a\\..\\..\\b/./"}) {
        SCOPED_TRACE(path);
        const auto once = remove_dot_segments(path, Separators::slash_and_backslash);
        EXPECT_EQ(remove_dot_segments(once, Separators::slash_and_backslash), once);
    }
}

}  // namespace
}  // namespace mirava::urls
