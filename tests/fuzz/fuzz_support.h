#pragma once
// What every fuzz entry point shares. An entry point is built twice: with
// libFuzzer (scripts/fuzz.sh) and with replay_main.cpp, which feeds it the
// files of its corpus as a CTest test, so an input that once broke a parser
// keeps being checked by the normal build.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace mirava::fuzz {

// A property the code under test promises. A broken one aborts, which
// libFuzzer reports as a crash (keeping the input) and the replay as a
// failed test. (clang 14 has no std::source_location with libstdc++.)
inline void check(bool holds, const char* what, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    if (holds)
        return;
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size)
{
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace mirava::fuzz
