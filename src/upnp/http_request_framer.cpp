/*
 * Collects read chunks in one buffer and answers each call with a variant. feed() searches for the
 * end of the headers until it is found, and afterwards only compares the buffer's size with the
 * total that Content-Length implies. Both public calls end through complete() or fail(), which set
 * done_, so one framer serves one request.
 */
#include "upnp/http_request_framer.h"

#include "base/text.h"

#include "upnp/http_server.h"
#include "upnp/http_text.h"

namespace mirava::upnp {

HttpRequestFramer::HttpRequestFramer(std::size_t max_bytes) : max_bytes_(max_bytes) {}

HttpRequestFramer::Outcome HttpRequestFramer::feed(std::string_view bytes)
{
    if (done_)
        return make_error("upnp.read", "request already framed");
    buffer_.append(bytes);
    if (buffer_.size() > max_bytes_)
        return fail("request too large");
    if (!header_end_ && buffer_.size() > 3) {
        // Resuming three bytes back finds the same first CR LF CR LF as a
        // scan from the start.
        const auto from = scanned_ > 3 ? scanned_ - 3 : 0;
        const auto at = buffer_.find("\r\n\r\n", from);
        scanned_ = buffer_.size();
        if (at != std::string::npos) {
            header_end_ = at;
            body_length_ = parse_content_length(lossy_utf8(std::string_view(buffer_).substr(0, at)));
            // The first test keeps the sum in the second from wrapping round to a small number
            // when the declared length is near the size_t maximum.
            if (body_length_ > max_bytes_ || at + 4 + body_length_ > max_bytes_)
                return fail("request too large");
        }
    }
    if (header_end_ && buffer_.size() >= *header_end_ + 4 + body_length_)
        return complete();
    return NeedMore{};
}

HttpRequestFramer::Outcome HttpRequestFramer::finish()
{
    if (done_)
        return make_error("upnp.read", "request already framed");
    return complete();
}

HttpRequestFramer::Outcome HttpRequestFramer::complete()
{
    // Checked on the whole text only, since a multi-byte character may be split between two reads.
    if (!is_valid_utf8(buffer_))
        return fail("request is not valid UTF-8");
    done_ = true;
    return Request{std::move(buffer_)};
}

HttpRequestFramer::Outcome HttpRequestFramer::fail(std::string message)
{
    done_ = true;
    buffer_.clear();
    return make_error("upnp.read", std::move(message));
}

}  // namespace mirava::upnp
