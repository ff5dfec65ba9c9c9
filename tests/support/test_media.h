#pragma once
// Test media made once per test program by tests/fixtures/make_media.sh
// (clip.mp4, clip.flv, vod/index.m3u8 ...), removed at exit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>

#include "support/fixture_server.h"

namespace mirava::testing {

inline const std::filesystem::path& test_media_dir()
{
    static const std::filesystem::path dir = [] {
        char pattern[] = "/tmp/mirava-media-XXXXXX";
        std::filesystem::path made = ::mkdtemp(pattern);
        const std::string command = fixtures_dir() + "/make_media.sh " + made.string() + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "make_media.sh failed";
        static struct Remover {
            std::filesystem::path path;
            ~Remover()
            {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        } remover{made};
        return made;
    }();
    return dir;
}

// A loopback port that was free a moment ago.
inline int free_loopback_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Waits (bounded) until something listens on the loopback port, without
// connecting: a source that serves one client must not be used up.
inline bool wait_for_listener(int port, int seconds = 10)
{
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (int i = 0; i < seconds * 20; ++i) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        while (std::getline(table, line))
            if (line.find(wanted) != std::string::npos && line.find(" 0A ") != std::string::npos)
                return true;
        ::usleep(50 * 1000);
    }
    return false;
}

}  // namespace mirava::testing
