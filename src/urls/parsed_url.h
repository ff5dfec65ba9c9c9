#pragma once
// Reading and writing URLs parsed with Boost.URL (RFC 3986): the parts the
// program's requests are made of, and the quirks of the parser that a
// caller must not pass on.
#include <boost/url/url.hpp>
#include <boost/url/url_view_base.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace mirava::urls {

// Boost.URL 1.81 reads "http://h:80x/p" as the port 80 and the path "x/p",
// and "http://:d" as the path "d". RFC 3986 allows no such path after an
// authority and a browser refuses the port: such a URL must be refused, or
// written out again it names another port ("http://:" and "8" make
// "http://:8") and its request line another target.
bool has_rootless_path_after_authority(const boost::urls::url_view_base& url);

// The origin-form request target: the encoded path with only its dot
// segments resolved ("/" when empty), then "?" and the query as written
// when there is one; the fragment is dropped and nothing is decoded.
std::string request_target(const boost::urls::url_view_base& url);

// The host of a plain http URL (scheme in any case, with an authority),
// ASCII lower-cased with its escapes as written; nothing for any other URL
// or an empty host.
std::optional<std::string> http_host(std::string_view url);

// The port as the URL writes it; nothing when it has none or an empty one.
std::optional<std::string> written_port(std::string_view url);

// How an empty path after the host is written. Boost.URL 1.81 writes
// set_path("/") on an empty path as "/./"; `dot_slash` keeps that form for
// the direct-CDN input of ffmpeg, which has always been given it.
enum class EmptyPath { slash, dot_slash };

// Written out as a browser would: the scheme lower-cased and, for http and
// https with an authority, the default port (80, 443) dropped and an empty
// path written as `empty_path` says. The host, the escapes and any dot
// segments stay as they are.
std::string write_http_url(boost::urls::url& url, EmptyPath empty_path = EmptyPath::slash);

}  // namespace mirava::urls
