#pragma once
// The running build's version identity: the version text the user sees, the
// integer version code that alone orders versions, the user agent of the
// update requests and the update context the main page asks for at start.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace mirava::windows_update {

inline constexpr std::string_view CURRENT_VERSION = "0.1.5";

// The maker's update feed; the only address a product check ever requests.
inline constexpr std::string_view UPDATE_FEED_URL =
    "https://downloads.tellowmere.com/mirava/windows/stable/update.json";

// a.b.c gives a * 1000000 + b * 1000 + c. The text is cut at every byte
// that is not an ASCII digit; empty pieces and pieces above 2^64 - 1 are
// dropped; missing numbers count as 0 and numbers after the third are
// ignored. Products and the sum saturate at 2^64 - 1 instead of wrapping.
constexpr std::uint64_t version_code(std::string_view text)
{
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    auto saturating_mul = [](std::uint64_t a, std::uint64_t b) {
        return (b != 0 && a > MAX / b) ? MAX : a * b;
    };
    auto saturating_add = [](std::uint64_t a, std::uint64_t b) { return (a > MAX - b) ? MAX : a + b; };

    std::uint64_t numbers[3] = {0, 0, 0};
    int found = 0;
    std::size_t i = 0;
    while (i < text.size() && found < 3) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t value = 0;
        bool fits = true;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            auto digit = static_cast<std::uint64_t>(text[i] - '0');
            if (value > (MAX - digit) / 10)
                fits = false;
            else
                value = value * 10 + digit;
        }
        if (fits)
            numbers[found++] = value;
    }
    return saturating_add(saturating_add(saturating_mul(numbers[0], 1000000), saturating_mul(numbers[1], 1000)),
                          numbers[2]);
}

inline constexpr std::uint64_t VERSION_CODE = version_code(CURRENT_VERSION);

// "Mirava/0.1.5 (1005) Windows": the User-Agent of the feed request and of
// the archive download.
std::string update_user_agent();

struct UpdateContext {
    std::string platform;
    std::string version_name;
    std::uint64_t version_code = 0;
    std::string feed_url;
    bool portable_updater_available = true;
};

// This build reports the platform "linux": it cannot install the Windows
// archive the feed offers, and the page shows its update row only for
// "windows". `feed_url` is the address the check of this process requests.
UpdateContext build_update_context(std::string_view feed_url = UPDATE_FEED_URL);

// {"platform","versionName","versionCode","feedUrl","portableUpdaterAvailable"}
std::string write_update_context_json(const UpdateContext& context);

}  // namespace mirava::windows_update
