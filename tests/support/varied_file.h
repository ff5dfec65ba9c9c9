#pragma once
// Bytes that differ from one another, in a file of their own under /tmp:
// a body whose every byte a test can check for its place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace mirava::testing {

struct VariedFile {
    std::string bytes;
    std::string path;  // empty when it could not be written
};

// `size` bytes of a fixed pseudo-random run from `seed`, written whole.
inline VariedFile make_varied_file(std::size_t size, std::uint32_t seed)
{
    VariedFile file{std::string(size, '\0'), {}};
    for (auto& c : file.bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    char path[] = "/tmp/mirava-varied-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot make a file for varied bytes";
        return file;
    }
    const bool whole = ::write(fd, file.bytes.data(), file.bytes.size()) == static_cast<ssize_t>(file.bytes.size());
    ::close(fd);
    if (!whole) {
        ::unlink(path);
        ADD_FAILURE() << "cannot write the varied bytes";
        return file;
    }
    file.path = path;
    return file;
}

}  // namespace mirava::testing
