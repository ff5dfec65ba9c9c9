#include "windows_update/version.h"

#include <gtest/gtest.h>

namespace mirava::windows_update {
namespace {

TEST(VersionCode, FollowsTheVersionTextRule)
{
    struct Case {
        std::string_view text;
        std::uint64_t code;
    };
    const Case cases[] = {
        {"0.1.5", 1005},
        {"0.1.6", 1006},
        {"1.2", 1002000},                       // the third number is missing
        {"2", 2000000},
        {"", 0},
        {"abc", 0},
        {"1.2.3.4", 1002003},                   // the fourth number is ignored
        {"1.2-rc3", 1002003},                   // the 3 of rc3 is the third number
        {"01.002.003", 1002003},                // leading zeros
        {"1..2", 1002000},                      // the empty piece is dropped
        {"99999999999999999999.2.3", 2003000},  // does not fit in 64 bits: dropped
        {"18446744073709551615.1.1", 18446744073709551615ull},
        {"18446744073710.0.0", 18446744073709551615ull},  // the product saturates
        {"0.18446744073709551615.0", 18446744073709551615ull},
        {"18446744073709.999.999", 18446744073709551615ull},  // so does the sum
        {"1.0.1000", 1001000},                  // fields are not bounded
        {"1.1.0", 1001000},
        {"v1\xd9\xa3" "2", 1002000},            // an Arabic-Indic digit separates
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(version_code(c.text), c.code);
    }
}

TEST(UpdateContext, DescribesThisBuild)
{
    EXPECT_EQ(VERSION_CODE, 1005u);
    EXPECT_EQ(update_user_agent(), "Mirava/0.1.5 (1005) Windows");
    EXPECT_EQ(write_update_context_json(build_update_context()),
              R"({"platform":"linux","versionName":"0.1.5","versionCode":1005,)"
              R"("feedUrl":"https://downloads.tellowmere.com/mirava/windows/stable/update.json",)"
              R"("portableUpdaterAvailable":true})");
    // The context names the address the check of this process requests.
    EXPECT_EQ(build_update_context("https://127.0.0.1:8443/feed.json").feed_url, "https://127.0.0.1:8443/feed.json");
}

TEST(UpdateContext, FeedAddressIsAnHttpsPathWithoutPortQueryOrFragment)
{
    std::string_view url = UPDATE_FEED_URL;
    ASSERT_TRUE(url.starts_with("https://"));
    auto rest = url.substr(8);
    auto host = rest.substr(0, rest.find('/'));
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find(':'), std::string_view::npos);
    EXPECT_EQ(rest.substr(host.size()), "/mirava/windows/stable/update.json");
    EXPECT_EQ(url.find_first_of("?#"), std::string_view::npos);
}

}  // namespace
}  // namespace mirava::windows_update
