#include "upnp/http_request_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirava::upnp {
namespace {

// The outcome of feeding `pieces` and, unless one already decided, closing.
// "need more" only when `close` is false.
struct Framed {
    std::string kind;  // "request", "error", "need more"
    std::string text;  // the request, or the error message
    std::size_t decided_after = 0;  // pieces fed when it was decided
};

Framed frame(const std::vector<std::string>& pieces, std::size_t max_bytes, bool close = true)
{
    HttpRequestFramer framer(max_bytes);
    HttpRequestFramer::Outcome outcome = HttpRequestFramer::NeedMore{};
    std::size_t fed = 0;
    for (const auto& piece : pieces) {
        outcome = framer.feed(piece);
        ++fed;
        if (!std::holds_alternative<HttpRequestFramer::NeedMore>(outcome))
            break;
    }
    if (close && std::holds_alternative<HttpRequestFramer::NeedMore>(outcome))
        outcome = framer.finish();
    if (auto* request = std::get_if<HttpRequestFramer::Request>(&outcome))
        return {"request", request->text, fed};
    if (auto* error = std::get_if<Error>(&outcome))
        return {"error", error->message, fed};
    return {"need more", "", fed};
}

const std::string GET = "GET /description.xml HTTP/1.1\r\nHost: 10.0.0.2:8199\r\n\r\n";
const std::string POST = "POST /AVTransport/control HTTP/1.1\r\nContent-Length: 11\r\n\r\n<u:Play/>\r\n";

TEST(HttpRequestFramer, EverySplitPointGivesTheSameOutcome)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t max_bytes;
        Framed expected;  // decided_after: 0 = on the last piece or at the close
    };
    const std::string huge_head = "GET / HTTP/1.1\r\nX-Filler: " + std::string(200, 'a') + "\r\n\r\n";
    const Case cases[] = {
        {"headers only", GET, 1024, {"request", GET}},
        {"headers and body", POST, 1024, {"request", POST}},
        {"no Content-Length: the headers end it", "POST / HTTP/1.1\r\n\r\n", 1024,
         {"request", "POST / HTTP/1.1\r\n\r\n"}},
        {"the peer closes before the headers end", "GET / HTTP/1.1\r\nHost: a", 1024,
         {"request", "GET / HTTP/1.1\r\nHost: a"}},
        {"the peer closes before the body ends", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", 1024,
         {"request", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"}},
        {"a UTF-8 character split across reads", "GET /caf\xC3\xA9 HTTP/1.1\r\n\r\n", 1024,
         {"request", "GET /caf\xC3\xA9 HTTP/1.1\r\n\r\n"}},
        {"bytes that are not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", 1024, {"error", "request is not valid UTF-8"}},
        {"a declared body beyond the cap", "POST / HTTP/1.1\r\nContent-Length: 2000\r\n\r\n", 1024,
         {"error", "request too large"}},
        {"a header block beyond the cap", huge_head, 100, {"error", "request too large"}},
        {"exactly at the cap", POST, POST.size(), {"request", POST}},
        {"one byte over the cap", POST, POST.size() - 1, {"error", "request too large"}},
    };
    for (const auto& c : cases) {
        for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
            const auto got = frame({c.bytes.substr(0, split), c.bytes.substr(split)}, c.max_bytes);
            EXPECT_EQ(got.kind, c.expected.kind);
            EXPECT_EQ(got.text, c.expected.text);
        }
    }
}

TEST(HttpRequestFramer, DecidesAsSoonAsTheRequestIsComplete)
{
    // Every byte arrives on its own: complete at its last byte, no close needed.
    std::vector<std::string> bytes;
    for (const char c : POST)
        bytes.emplace_back(1, c);
    const auto got = frame(bytes, 1024, false);
    EXPECT_EQ(got.kind, "request");
    EXPECT_EQ(got.decided_after, POST.size());
    // A request cut short waits for more.
    EXPECT_EQ(frame({POST.substr(0, POST.size() - 1)}, 1024, false).kind, "need more");
    EXPECT_EQ(frame({GET.substr(0, GET.size() - 1)}, 1024, false).kind, "need more");
    // The cap is checked as bytes arrive, before the headers end.
    EXPECT_EQ(frame({std::string(60, 'a'), std::string(60, 'a')}, 100, false).decided_after, 2u);
}

TEST(HttpRequestFramer, KeepsWhatArrivedWithTheRequest)
{
    // What follows the body in the same read is part of the text, as the
    // router has always seen it.
    const auto got = frame({POST + "extra"}, 1024, false);
    EXPECT_EQ(got.kind, "request");
    EXPECT_EQ(got.text, POST + "extra");
    // After the outcome the framer takes nothing more.
    HttpRequestFramer framer(1024);
    ASSERT_TRUE(std::holds_alternative<HttpRequestFramer::Request>(framer.feed(GET)));
    EXPECT_TRUE(std::holds_alternative<Error>(framer.feed("more")));
    EXPECT_TRUE(std::holds_alternative<Error>(framer.finish()));
}

}  // namespace
}  // namespace mirava::upnp
