/*
 * Checks the default settings, the equality of variant lists and the texts of the enumerations.
 * The default settings are drawn twice over: from random ids, which shows the form and spread of
 * the values, and from a scripted list, which shows which id feeds which field. The remaining
 * tests run fixed inputs through the functions, so the tests share no state and can run in any
 * order.
 */
#include "models/records.h"

#include <gtest/gtest.h>

#include <set>

namespace mirava::models {
namespace {

TEST(Records, DefaultSettingsDrawFreshNameAndUdn)
{
    // A set drops repeats, so the sizes after the loop count the distinct values among the 20
    // draws.
    std::set<std::string> names, udns;
    for (int i = 0; i < 20; ++i) {
        const AppSettings s = default_settings(platform::random_uuids());
        SCOPED_TRACE(s.device_name + " " + s.udn);
        ASSERT_EQ(s.device_name.size(), 11u);
        EXPECT_TRUE(s.device_name.starts_with("Mirava-"));
        // Index 7 is just past "Mirava-", so the search covers the four characters that remain of
        // the 11.
        EXPECT_EQ(s.device_name.find_first_not_of("0123456789ABCDEF", 7), std::string::npos);

        ASSERT_EQ(s.udn.size(), 41u);
        EXPECT_TRUE(s.udn.starts_with("uuid:"));
        // Dropping the five characters of "uuid:" leaves 41 - 5 = 36, the length of a UUID with
        // its four hyphens.
        const std::string uuid = s.udn.substr(5);
        for (std::size_t i = 0; i < uuid.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(uuid[i], '-');
            else
                EXPECT_NE(std::string_view("0123456789abcdef").find(uuid[i]), std::string_view::npos);
        }
        // The third group starts at index 14 with the version digit; 4 marks a random UUID.
        EXPECT_EQ(uuid[14], '4');

        EXPECT_FALSE(s.auto_play);
        EXPECT_TRUE(s.dark_mode);
        EXPECT_FALSE(s.downloads_enabled);
        names.insert(s.device_name);
        udns.insert(s.udn);
    }
    EXPECT_GT(names.size(), 10u);  // 16 bits of randomness: a few repeats are possible
    EXPECT_EQ(udns.size(), 20u);

    // The name takes the first id, the udn the second.
    std::vector<std::string> ids{"0a1b2c3d-0000-4000-8000-000000000000", "second"};
    // The counter lives in the lambda, and at() throws on a third draw, so taking more than two
    // ids fails the test.
    const AppSettings given = default_settings([&, next = std::size_t{0}]() mutable { return ids.at(next++); });
    EXPECT_EQ(given.device_name, "Mirava-0A1B");
    EXPECT_EQ(given.udn, "uuid:second");
}

TEST(Records, VariantsEqual)
{
    const MediaVariant a{"720p", "http://box/720.m3u8", 2000000, 1280, 720};
    const MediaVariant b{"480p", "http://box/480.m3u8", 800000, 854, 480};
    MediaVariant no_bandwidth = a;
    no_bandwidth.bandwidth.reset();
    MediaVariant zero_bandwidth = a;
    zero_bandwidth.bandwidth = 0;
    MediaVariant other_height = a;
    other_height.height = 721;

    struct Case {
        std::string_view name;
        std::vector<MediaVariant> left, right;
        bool equal;
    };
    const Case cases[] = {
        {"both empty", {}, {}, true},
        {"same", {a, b}, {a, b}, true},
        {"swapped", {a, b}, {b, a}, false},
        {"absent and zero bandwidth", {no_bandwidth}, {zero_bandwidth}, false},
        {"both absent", {no_bandwidth}, {no_bandwidth}, true},
        {"other height", {a}, {other_height}, false},
        {"different lengths", {a}, {a, b}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(variants_equal(c.left, c.right), c.equal);
    }
}

TEST(Records, EnumerationTexts)
{
    EXPECT_EQ(debug_stream_kind(StreamKind::vod), "Vod");
    EXPECT_EQ(debug_stream_kind(StreamKind::unknown), "Unknown");
    EXPECT_EQ(parse_stream_kind("live"), StreamKind::live);
    // These two parsers match case exactly, unlike stream_kind_from_page below, and report an
    // unknown text as an empty result.
    EXPECT_FALSE(parse_stream_kind("Live"));
    EXPECT_EQ(parse_download_status("downloading"), DownloadStatus::downloading);
    EXPECT_FALSE(parse_download_status("Stopped"));
    EXPECT_TRUE(is_active(DownloadStatus::pending));
    EXPECT_FALSE(is_active(DownloadStatus::stopped));
}

TEST(Records, StreamKindFromPage)
{
    struct Case {
        std::string_view text;
        StreamKind want;
    };
    // Case is ignored but blanks are not trimmed, and a text that does not match gives unknown
    // instead of an empty result.
    const Case cases[] = {
        {"live", StreamKind::live}, {"LIVE", StreamKind::live},     {"Vod", StreamKind::vod},
        {" live", StreamKind::unknown}, {"vod ", StreamKind::unknown}, {"unknown", StreamKind::unknown},
        {"", StreamKind::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(stream_kind_from_page(c.text), c.want);
    }
}

}  // namespace
}  // namespace mirava::models
