/*
 * Pins the text that write_json_value makes from generic Boost.JSON values and how read_json_value
 * turns text back into them. Number form, depth limit, byte order mark and repeated names follow
 * other rules here than in the readers and writers for the models' own records. The reader cases
 * are mostly judged by writing the result again, so they lean on the writer tests. The last test
 * covers the callbacks that report what the finished value has lost.
 */
#include "models/json_value.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "models/json.h"

namespace mirava::models {
namespace {

// Depth 2 gives [[]]: the innermost array is empty, so the number of opening brackets is exactly
// the nesting depth.
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// Object members come out sorted by the bytes of their names, not in insertion order: B (0x42)
// before a and b, and the non-ASCII name last because it starts with 0xC3.
TEST(JsonValueWriter, WritesTheBytesThePagesHaveAlwaysGot)
{
    struct Case {
        const char* name;
        boost::json::value value;
        std::string text;
    };
    // Doubles are fixed from 1e-4 to below 1e15; beyond that the exponent has a sign and at least
    // two digits, so 1.5e-7 becomes 1.5e-07 where write_progress_json gives 1.5e-7. In the broken
    // UTF-8 case 0xC3 lacks its second byte and is replaced alone, the bracket after it is kept,
    // and 0xE0 0x80 gives two replacements because 0x80 cannot follow 0xE0.
    const Case cases[] = {
        {"members by the bytes of their names", boost::json::object{{"b", 1}, {"\xC3\xA9", 4}, {"a", 2}, {"B", 3}},
         "{\"B\":3,\"a\":2,\"b\":1,\"\xC3\xA9\":4}"},
        {"nested members too", boost::json::object{{"z", boost::json::array{boost::json::object{{"y", 1}, {"x", 2}}}}},
         R"({"z":[{"x":2,"y":1}]})"},
        {"whole doubles keep a fraction", 1.0, "1.0"},
        {"fixed up to fifteen digits before the point", 1e14, "100000000000000.0"},
        {"then an exponent with its sign", 1e15, "1e+15"},
        {"small ones from 1e-4", 0.0001, "0.0001"},
        {"two exponent digits at least", 1.5e-7, "1.5e-07"},
        {"three when it takes them", 1e-300, "1e-300"},
        {"negative zero", -0.0, "-0.0"},
        {"the shortest digits that read back", -0.985041, "-0.985041"},
        {"the shortest digits, fixed", 601.95573748132, "601.95573748132"},
        {"the shortest digits, exponent", 1.2345678901234568e-300, "1.2345678901234568e-300"},
        {"fifteen digits before the point", 123456789012345.67, "123456789012345.67"},
        {"below 1e-4", 9.5e-5, "9.5e-05"},
        {"the largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {"the smallest", std::numeric_limits<double>::denorm_min(), "5e-324"},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), "null"},
        {"infinity", -std::numeric_limits<double>::infinity(), "null"},
        {"whole numbers", boost::json::array{std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::uint64_t>::max()},
         "[-9223372036854775808,18446744073709551615]"},
        {"escapes as the records have them", "q\"b\\s/t\t\x01\x1F\x7F\xC3\xA9", "\"q\\\"b\\\\s/t\\t\\u0001\\u001f\x7F\xC3\xA9\""},
        {"broken UTF-8 becomes U+FFFD", "a\xC3(\xE0\x80", "\"a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"empty lists and objects", boost::json::array{boost::json::object{}, boost::json::array{}, nullptr, true},
         "[{},[],null,true]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_json_value(c.value), c.text);
    }
}

TEST(JsonValueWriter, DoublesReadBackToTheBit)
{
    // The pages read the bytes with JSON.parse: every finite double must come
    // back as itself, and as a number with a fraction or an exponent.
    std::vector<double> values = {
        0.1 + 0.2, 1e-4, std::nextafter(1e-4, 0.0), 1e15, std::nextafter(1e15, 0.0), 9007199254740994.0,
        std::numeric_limits<double>::min(), std::nextafter(std::numeric_limits<double>::min(), 0.0), 1e23, 5e-324,
    };
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937_64 random(20261217);
    while (values.size() < 20000) {
        // Random bits, not random numbers in a range, spread the values over all exponents and
        // both signs. Infinities and NaN are left out because they are written as null.
        const double value = std::bit_cast<double>(random());
        if (std::isfinite(value))
            values.push_back(value);
    }
    for (double value : values) {
        const std::string text = write_json_value(value);
        auto read = read_json_value(text);
        // The type check matters for whole values: without ".0" or an exponent the text would read
        // back as an integer. A fatal assertion stops at the first bad value instead of reporting
        // thousands.
        ASSERT_TRUE(read && read->is_double()) << text;
        // Compares bits because == holds 0.0 and -0.0 to be equal.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(read->get_double()), std::bit_cast<std::uint64_t>(value)) << text;
    }
}

// More lenient than the record readers: a leading byte order mark is skipped and the last of a
// repeated name wins. A number too large for a double is refused, but one too small becomes zero
// with its sign. Whole -0 reads as the integer 0 and loses its sign. Nesting of 512 is accepted
// and 513 is not.
TEST(JsonValueReader, ReadsAsThePagesCallsHaveAlwaysBeenRead)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> written;  // nothing: refused
    };
    const Case cases[] = {
        {"white space around", " \t{\"a\" : [1, 2]}\r\n", R"({"a":[1,2]})"},
        {"a bare number then white space", "12 ", "12"},
        {"a byte-order mark is skipped", "\xEF\xBB\xBF[1]", "[1]"},
        {"a NUL byte ends the text", std::string("{}\0{", 3), "{}"},
        {"the last of a repeated name", R"({"a":1,"a":2})", R"({"a":2})"},
        {"the nearest double", "123456789012345678901", "1.2345678901234568e+20"},
        {"the nearest double, fraction", "0.30000000000000004", "0.30000000000000004"},
        {"too small reads as zero", "[1e-400,-1e-400]", "[0.0,-0.0]"},
        {"minus zero whole", "-0", "0"},
        {"too large", "1e400", std::nullopt},
        {"too large, negative", "[-1.8e308]", std::nullopt},
        {"nested to the bound", nested(512), nested(512)},
        {"one deeper", nested(513), std::nullopt},
        {"broken UTF-8 in a text", "\"\xC3\x28\"", std::nullopt},
        {"a lone surrogate", R"("\ud800")", std::nullopt},
        {"a comment", "[1] // x", std::nullopt},
        {"a trailing comma", "[1,]", std::nullopt},
        {"a second value", "{} {}", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_json_value(c.text);
        // Must be fatal: if the case expects a refusal but the text reads, going on would
        // dereference an empty c.written.
        ASSERT_EQ(read.has_value(), c.written.has_value()) << (read ? write_json_value(*read) : read.error().message);
        if (read) {
            EXPECT_EQ(write_json_value(*read), *c.written);
        }
    }
    auto failed = read_json_value("{\n  \"a\": tru }");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "json.read");
    EXPECT_NE(failed.error().message.find(" at line 2 column "), std::string::npos) << failed.error().message;
}

// Depth counts the open arrays and objects around the value: 1 in the outer object, 2 in the list,
// 3 in an object inside the list. An array element has an empty name.
TEST(JsonValueReader, TellsTheWatchWhatTheValueCannotShow)
{
    std::vector<std::pair<std::size_t, std::string>> repeated, negative_zero;
    JsonReadWatch watch;
    // The callbacks append copies of the names in the order of the reports, so the comparisons
    // below also fix that order.
    watch.repeated_name = [&](std::size_t depth, std::string_view name) { repeated.emplace_back(depth, name); };
    watch.negative_zero = [&](std::size_t depth, std::string_view name) { negative_zero.emplace_back(depth, name); };
    // Names repeat within one object only; "a" of the second answer is new.
    auto read = read_json_value(R"({"x":-0,"list":[{"a":1,"b":-0},{"a":2,"a":3,"c":-0.0}],"x":0,"y":[-0]})", watch);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(repeated, (std::vector<std::pair<std::size_t, std::string>>{{3, "a"}, {1, "x"}}));
    // The first x is reported although a later x replaces it. The -0.0 of "c" is not, since a
    // double keeps its sign and nothing is lost.
    EXPECT_EQ(negative_zero, (std::vector<std::pair<std::size_t, std::string>>{{1, "x"}, {3, "b"}, {2, ""}}));

    // The watch still appends to the same vector, so the earlier reports have to go first. A bare
    // value has nothing open around it, hence depth 0.
    negative_zero.clear();
    ASSERT_TRUE(read_json_value("-0", watch));
    EXPECT_EQ(negative_zero, (std::vector<std::pair<std::size_t, std::string>>{{0, ""}}));
}

}  // namespace
}  // namespace mirava::models
