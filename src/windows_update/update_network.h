#pragma once
// Where the update requests go and how long they may take. The product uses
// the defaults; tests point the feed at a loopback server, trust a CA of
// their own and shorten the time and size limits.
#include <chrono>
#include <cstdint>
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
    // The whole check, from the request to the feed's last byte.
    std::chrono::milliseconds check_deadline{30000};
    // A longer feed or archive is refused as soon as it is announced or
    // has grown past this, so neither memory nor the disk is filled.
    std::uint64_t max_feed_bytes = std::uint64_t{1} << 20;
    std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
};

// The client's text for a body longer than its limit.
inline Error body_too_large() { return make_error("http.body_too_large", "The response body is larger than allowed."); }

inline http_client::ClientOptions client_options(const UpdateNetwork& network, std::chrono::milliseconds read_timeout)
{
    http_client::ClientOptions options;
    options.connect_timeout = network.connect_timeout;
    options.read_timeout = read_timeout;
    options.max_redirects = network.max_redirects;
    options.extra_ca_file = network.extra_ca_file;
    return options;
}

}  // namespace mirava::windows_update
