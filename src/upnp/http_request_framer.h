#pragma once
// Cuts one HTTP request out of the bytes a connection delivers, without a
// socket: the server feeds it what each read returns and learns whether the
// request is complete, needs more bytes or can never be read.
//
// The request is complete when the header block's CR LF CR LF and the
// Content-Length bytes after it have arrived; its text is every byte fed so
// far (what came after the body in the same reads included), or, when the
// peer closes first, whatever arrived.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace mirava::upnp {

class HttpRequestFramer {
public:
    struct NeedMore {};
    struct Request {
        std::string text;
    };
    using Outcome = std::variant<NeedMore, Request, Error>;

    // A request (headers, body and anything read with them) of more than
    // `max_bytes` is an error, as is a declared body that cannot fit.
    explicit HttpRequestFramer(std::size_t max_bytes);

    // Adds the bytes of one read. A Request or an Error is the last
    // outcome: after it, every call fails.
    Outcome feed(std::string_view bytes);
    // The peer closed its side: what arrived is the request.
    Outcome finish();

private:
    Outcome complete();
    Outcome fail(std::string message);

    std::size_t max_bytes_;
    std::string buffer_;
    std::optional<std::size_t> header_end_;
    std::size_t body_length_ = 0;
    std::size_t scanned_ = 0;
    bool done_ = false;
};

}  // namespace mirava::upnp
