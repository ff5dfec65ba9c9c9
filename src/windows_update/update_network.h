#pragma once
// Where the update requests go and how long they may take. The product uses
// the defaults; tests point the feed at a loopback server, trust a CA of
// their own and shorten the idle limits.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "http_client/http_client.h"
#include "windows_update/version.h"

namespace mirava::windows_update {

struct UpdateNetwork {
    std::string feed_url = std::string(UPDATE_FEED_URL);
    // Empty: only the system's root certificates are trusted.
    std::optional<std::filesystem::path> extra_ca_file;
    std::chrono::milliseconds connect_timeout{8000};
    // The feed: its head within this time of the request, then every piece
    // of its body within this time of the previous one.
    std::chrono::milliseconds feed_read_timeout{15000};
    // The archive: no byte for this long ends the download, so an install
    // can never hang.
    std::chrono::milliseconds download_read_timeout{30000};
    int max_redirects = 10;
};

inline http::ClientOptions client_options(const UpdateNetwork& network, std::chrono::milliseconds read_timeout)
{
    http::ClientOptions options;
    options.connect_timeout = network.connect_timeout;
    options.read_timeout = read_timeout;
    options.max_redirects = network.max_redirects;
    options.extra_ca_file = network.extra_ca_file;
    return options;
}

}  // namespace mirava::windows_update
