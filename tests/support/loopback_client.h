#pragma once
// A blocking HTTP/1.1 exchange with a loopback server for tests: send the
// bytes, read until the server closes, split head and body. Every wait is
// bounded by a socket time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mirava::testing {

struct HttpReply {
    std::string raw;
    std::string head;  // without the blank line
    std::string status_line;
    std::string body;
    bool complete = false;  // a head ended by a blank line arrived

    // The first value of a header line, "" when missing.
    std::string header(const std::string& name) const
    {
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string key = line.substr(0, colon);
            if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                return line.substr(colon + 2);
        }
        return "";
    }
};

struct ClientOptions {
    const char* source = "127.0.0.1";  // any address of 127/8
    // A small receive buffer (set before the connect, so that the window
    // stays small) makes a client that reads nothing stall the sender soon.
    int receive_buffer = 0;
    int timeout_seconds = 10;  // for each receive and send
};

// A blocking connection to 127.0.0.1:port; -1 when the connect fails.
inline int connect_loopback(std::uint16_t port, ClientOptions options)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{options.timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (options.receive_buffer)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    // The port is still chosen at the connect, for the whole address pair.
    const int no_port = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &no_port, sizeof no_port);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, options.source, &source.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int connect_loopback(std::uint16_t port, int timeout_seconds = 10)
{
    return connect_loopback(port, ClientOptions{.timeout_seconds = timeout_seconds});
}

// Reads until the peer closes (or a receive times out); what arrived.
inline std::string read_to_close(int fd)
{
    std::string received;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

// TCP_ESTABLISHED, TCP_CLOSE, ... of a connected socket.
inline int tcp_state(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
    return info.tcpi_state;
}

// Waits, at most `limit`, while the connection stays established (until the
// server closes or resets it); how long that was.
inline std::chrono::steady_clock::duration wait_while_established(int fd, std::chrono::steady_clock::duration limit)
{
    const auto start = std::chrono::steady_clock::now();
    while (tcp_state(fd) == TCP_ESTABLISHED && std::chrono::steady_clock::now() - start < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::chrono::steady_clock::now() - start;
}

// Waits, at most `limit`, for the server to end the connection (a close or
// a reset, which tcp_state then tells apart) without reading what it sent.
inline bool wait_for_end(int fd, std::chrono::milliseconds limit)
{
    pollfd watched{fd, POLLRDHUP, 0};
    return ::poll(&watched, 1, static_cast<int>(limit.count())) == 1;
}

inline bool port_accepts(std::uint16_t port)
{
    int fd = connect_loopback(port, 2);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Whether the port refuses connections within `limit`. A listener on its
// way to being closed (a stop that its server's tasks have not yet seen)
// may still take and even answer some: each such try waits for its
// connection to end, which it does as the server answers or closes it or
// the listener goes.
inline bool refuses_soon(std::uint16_t port, std::chrono::steady_clock::duration limit = std::chrono::seconds(5))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int attempt = 0; attempt < 10'000 && std::chrono::steady_clock::now() < until; ++attempt) {
        const int fd = connect_loopback(port, 2);
        if (fd < 0)
            return true;
        ::shutdown(fd, SHUT_WR);
        read_to_close(fd);
        ::close(fd);
    }
    return false;
}

// Sends `request` (nothing when empty: the client just closes its side)
// and reads to the end of the connection.
inline HttpReply http_exchange(std::uint16_t port, const std::string& request)
{
    HttpReply reply;
    int fd = connect_loopback(port);
    if (fd < 0)
        return reply;
    if (!request.empty())
        (void)!::write(fd, request.data(), request.size());
    ::shutdown(fd, SHUT_WR);
    reply.raw = read_to_close(fd);
    ::close(fd);
    auto end = reply.raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return reply;
    reply.complete = true;
    reply.head = reply.raw.substr(0, end);
    reply.body = reply.raw.substr(end + 4);
    reply.status_line = reply.head.substr(0, reply.head.find("\r\n"));
    return reply;
}

// The TCP sockets of this process that are listening (state 0A in
// /proc/net/tcp), counted through the process's own descriptors so that
// other programs' listeners do not count.
inline std::size_t own_listening_sockets()
{
    std::vector<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.starts_with("socket:["))
            inodes.push_back(target.substr(8, target.size() - 9));
    }
    std::size_t count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (state == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
                ++count;
        }
    }
    return count;
}

}  // namespace mirava::testing
