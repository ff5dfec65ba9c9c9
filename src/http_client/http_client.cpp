#include "http_client/http_client.h"

#include "base/text.h"
#include "platform/lan_interfaces.h"
#include "platform/sockets.h"
#include "runtime/run_on.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace mirava::http_client {

namespace {

std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// libcurl's process-wide set-up must happen once before any handle exists;
// a function-local static does it on first use, thread-safely.
void ensure_curl_global_init()
{
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

enum class Mode { whole, head_only, stream };

// Handle pairs of ended transfers, kept for the next ones: a new multi handle
// costs a socket pair and a few kilobytes of tables, which a busy receiver
// would pay for every probe. A pair comes back only once curl has reported
// its transfer done; every transfer forbids connection reuse and DNS caching,
// and the easy handle is reset, so no connection, address, option or TLS
// session passes from one call to the next.
class HandlePool {
public:
    struct Pair {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
    };

    ~HandlePool()
    {
        for (auto& pair : idle_)
            destroy(pair);
    }

    Pair take()
    {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                Pair pair = idle_.back();
                idle_.pop_back();
                return pair;
            }
        }
        return Pair{curl_multi_init(), curl_easy_init()};
    }

    // The easy handle must already be out of the multi handle.
    void give_back(Pair pair)
    {
        curl_easy_reset(pair.easy);
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < KEPT) {
                idle_.push_back(pair);
                return;
            }
        }
        destroy(pair);
    }

    static void destroy(Pair pair)
    {
        if (pair.easy)
            curl_easy_cleanup(pair.easy);
        if (pair.multi)
            curl_multi_cleanup(pair.multi);
    }

private:
    static constexpr std::size_t KEPT = 16;
    std::mutex mutex_;
    std::vector<Pair> idle_;
};

HandlePool& handle_pool()
{
    static HandlePool pool;
    return pool;
}

// The buffers of ended streams, kept for the next ones. A buffer of a few
// hundred kilobytes is one that malloc maps afresh for each transfer, and
// every page of it faults in again as the body is written to it: a relay
// of many short segments would pay that for each one. Only buffers of a
// stream's usual size are kept, a few at a time.
class BufferPool {
public:
    std::string take()
    {
        std::lock_guard lock(mutex_);
        if (kept_.empty())
            return {};
        std::string buffer = std::move(kept_.back());
        kept_.pop_back();
        return buffer;
    }

    void give_back(std::string buffer)
    {
        if (buffer.capacity() < MIN_BYTES || buffer.capacity() > MAX_BYTES)
            return;
        buffer.clear();
        std::lock_guard lock(mutex_);
        if (kept_.size() < KEPT)
            kept_.push_back(std::move(buffer));
    }

private:
    static constexpr std::size_t KEPT = 32;
    static constexpr std::size_t MIN_BYTES = 64 * 1024;
    static constexpr std::size_t MAX_BYTES = 1024 * 1024;
    std::mutex mutex_;
    std::vector<std::string> kept_;
};

BufferPool& buffer_pool()
{
    static BufferPool pool;
    return pool;
}

// The whole of `url`, its scheme, host and port as libcurl reads them,
// resolved against `base` when given (a relative redirect); nothing when
// libcurl cannot read it.
struct UrlParts {
    std::string url;
    std::string scheme;
    std::string host;
    std::string port;  // the scheme's own when none is written

    bool same_origin(const UrlParts& other) const
    {
        return ascii_iequal(scheme, other.scheme) && ascii_iequal(host, other.host) && port == other.port;
    }
};
std::optional<UrlParts> parse_with_curl(const char* base, const std::string& url, unsigned int flags)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle)
        return std::nullopt;
    if (base && curl_url_set(handle.get(), CURLUPART_URL, base, 0) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    for (auto [part, out] : {std::pair{CURLUPART_URL, &parts.url}, std::pair{CURLUPART_SCHEME, &parts.scheme},
                             std::pair{CURLUPART_HOST, &parts.host}}) {
        char* text = nullptr;
        if (curl_url_get(handle.get(), part, &text, 0) == CURLUE_OK && text)
            *out = text;
        curl_free(text);
    }
    char* port = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port)
        parts.port = port;
    curl_free(port);
    return parts;
}

// A received URL is read three times or more in a row (the local-host
// check of its hand-off, then each probe's): the last URL read without a
// base on this thread is kept with its parts, which depend on nothing else.
std::optional<UrlParts> curl_url_parts(const char* base, const std::string& url, unsigned int flags)
{
    ensure_curl_global_init();
    if (base)
        return parse_with_curl(base, url, flags);
    struct Last {
        std::string url;
        unsigned int flags = 0;
        std::optional<UrlParts> parts;
        bool set = false;
    };
    thread_local Last last;
    if (!last.set || last.flags != flags || last.url != url) {
        last.parts = parse_with_curl(nullptr, url, flags);
        last.url = url;
        last.flags = flags;
        last.set = true;
    }
    return last.parts;
}

bool names_local(const UrlParts& parts) { return ascii_iequal(parts.scheme, "file") || platform::names_this_machine(parts.host); }

// libcurl's own flags for a request URL and for a redirect's Location, so
// that the check reads the same host as the transfer would.
constexpr unsigned int REQUEST_URL_FLAGS = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
constexpr unsigned int REDIRECT_FLAGS = CURLU_URLENCODE | CURLU_ALLOW_SPACE;

Error local_host_error()
{
    return make_error("http.local_host", "Refused to request an address of this machine.");
}

// Reading stops while this much of a stream's body waits for its reader.
// Each piece the reader takes costs hand-offs between threads, so pieces
// are large. The stop comes between two reads of the socket
// (pause_when_full): a stop within one makes curl keep a copy of the rest
// of what it read, handed over again later. Only a body that grows by
// STREAM_RECEIVE_BYTES more within one turn of curl's stops at once, and
// the body's first piece, which stops it once (take_piece).
constexpr std::size_t STREAM_BUFFER_LIMIT = 256 * 1024;
// What one read of a stream's socket may take (curl's own is 16 KiB): fewer
// reads for a body that comes fast.
constexpr std::size_t STREAM_RECEIVE_BYTES = 128 * 1024;

}  // namespace

bool names_local_host(std::string_view url)
{
    auto parts = curl_url_parts(nullptr, std::string(url), REQUEST_URL_FLAGS);
    return parts && names_local(*parts);
}

std::optional<std::string_view> ResponseHead::first(std::string_view name) const
{
    for (const auto& h : headers)
        if (ascii_iequal(h.name, name))
            return std::string_view(h.value);
    return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::declared_length() const
{
    auto v = first("Content-Length");
    if (!v)
        return std::nullopt;
    return parse_unsigned_decimal(*v);
}

std::string status_with_reason(long status)
{
    namespace bh = boost::beast::http;
    if (status >= 0 && status <= 999) {
        auto s = bh::int_to_status(static_cast<unsigned>(status));
        if (s != bh::status::unknown)
            return fmt::format("{} {}", status, std::string_view(bh::obsolete_reason(s)));
    }
    return fmt::format("{} <unknown status code>", status);
}

// One transfer: a multi handle with one easy handle, driven on a strand:
// the caller's own when the executor given is a strand (each step then
// starts where the caller runs, with no hand-off to another strand and
// back), otherwise one of its own. Every curl call and callback runs on it.
class BodyStream::Transfer : public std::enable_shared_from_this<BodyStream::Transfer> {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    Transfer(asio::any_io_executor executor, const ClientOptions& options, Request request, Mode mode,
             std::optional<std::size_t> max_body)
        : strand_(strand_for(executor)),
          timer_(strand_),
          wake_(strand_),
          idle_timer_(strand_),
          options_(options),
          request_(std::move(request)),
          mode_(mode),
          max_body_(max_body)
    {
        if (mode_ == Mode::stream) {
            body_ = buffer_pool().take();
            passing_ = buffer_pool().take();
        }
    }

    ~Transfer()
    {
        shutdown();
        if (mode_ == Mode::stream) {
            buffer_pool().give_back(std::move(body_));
            buffer_pool().give_back(std::move(passing_));
        }
    }

    Strand& strand() { return strand_; }

    static Strand strand_for(const asio::any_io_executor& executor)
    {
        if (const auto* strand = executor.target<Strand>())
            return *strand;
        return asio::make_strand(executor);
    }

    // Builds the handles and starts the transfer; on the strand.
    Status start();

    // Waits (on the strand) until `ready()` holds, the transfer ends, or
    // the caller gives up (`cancel`). False when cancelled.
    template <class Pred>
    asio::awaitable<bool> wait_for(Pred ready)
    {
        while (!ready() && !finished_ && !cancelled_) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return !cancelled_;
    }

    // On the strand: the awaiting caller was cancelled.
    void cancel()
    {
        cancelled_ = true;
        notify();
    }

    asio::awaitable<Result<Response>> run_whole();
    asio::awaitable<Result<ResponseHead>> run_head();
    asio::awaitable<Result<ResponseHead>> run_open();
    asio::awaitable<Result<std::string>> next_piece();
    asio::awaitable<Status> next_piece_into(std::string& piece, const BodyStream::Sink* sink = nullptr);
    // A read that needs no wait, done where the caller runs when that is
    // this transfer's strand; nothing when it must go through next_piece_into.
    std::optional<Status> read_here(std::string& piece)
    {
        if (!strand_.running_in_this_thread())
            return std::nullopt;
        return take_ready(piece);
    }

    void shutdown();

private:
    struct Watch {
        curl_socket_t fd;
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        int wanted = 0;
        bool reading = false;
        bool writing = false;
        bool removed = false;
    };

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*);
    static int on_timer(CURLM*, long timeout_ms, void* self);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);

    void watch_socket(curl_socket_t fd, int what);
    void arm(const std::shared_ptr<Watch>& watch);
    void socket_ready(const std::shared_ptr<Watch>& watch, int select);
    void drive(curl_socket_t fd, int select);
    void run_due();
    void post_drive();
    void post_ready(const std::shared_ptr<Watch>& watch, int select);
    void wait_curl_timeout(asio::steady_timer::time_point until);
    void collect_done();
    void pass_on();
    void notify() { wake_.cancel(); }
    void resume();  // a paused stream's reader took what was there
    void pause_when_full();
    void arm_idle_limit();
    void wait_idle_limit();
    void idle_limit_reached();
    std::size_t header_line(std::string_view line);
    std::size_t redirect(std::string_view location);
    Status begin_hop(const std::string& url);
    void follow_redirect();
    void end_here(CURLcode result);
    void set_request_headers(bool with_credentials);
    std::size_t body_piece(std::string_view piece);
    std::size_t take_piece(std::string_view piece, bool last);
    std::optional<Status> take_ready(std::string& piece);
    Error failure() const;

    Strand strand_;
    asio::steady_timer timer_;  // curl's timeout
    std::optional<asio::steady_timer::time_point> curl_deadline_;
    bool curl_waiting_ = false;  // timer_ has a wait under way
    unsigned curl_wait_generation_ = 0;
    asio::steady_timer wake_;
    asio::steady_timer idle_timer_;
    asio::steady_timer::time_point idle_deadline_{};
    bool idle_waiting_ = false;  // idle_timer_ has a wait under way
    // Within one of our curl calls that runs curl again on return, a run
    // curl wants "at once", and a socket found ready as curl asks for it,
    // are noted here rather than posted (run_due).
    int curl_calls_ = 0;
    bool run_now_ = false;
    std::vector<std::pair<std::shared_ptr<Watch>, int>> due_;
    ClientOptions options_;
    Request request_;
    Mode mode_;
    std::optional<std::size_t> max_body_;

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    char error_buffer_[CURL_ERROR_SIZE] = {};
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;

    std::vector<Header> pending_headers_;
    ResponseHead head_;
    bool head_done_ = false;
    std::string body_;
    bool paused_ = false;
    // Stopped after the body's first piece, for the reader to have it
    // before the rest is read; reading goes on once the reader waits again.
    bool first_piece_stop_ = false;
    bool body_taken_ = false;  // the reader has had body bytes
    const BodyStream::Sink* sink_ = nullptr;  // while a reader waits with one
    // For the sink: curl hands a read over in pieces of 16 KiB, which go
    // on together, once a read's worth is here or curl returns.
    std::string passing_;
    bool ended_by_us_ = false;  // head-only transfers stop themselves
    bool too_large_ = false;
    bool local_redirect_ = false;
    // Redirects are followed here rather than by curl, so that each one ends
    // by its own length, as a final response does: curl, told to ignore
    // lengths, would wait for the end of a connection the server keeps.
    std::chrono::steady_clock::time_point started_;
    int redirects_followed_ = 0;
    std::optional<UrlParts> next_url_;  // the redirect this hop ended with
    // A redirect that is not followed; curl's own text for the ended hop
    // gives way to this one.
    std::optional<CURLcode> redirect_failure_;
    std::string redirect_failure_text_;
    bool local_address_ = false;  // a connection to a local address was refused
    // The body's declared length (curl is told to ignore it, so that a
    // length that is not a plain number never cuts the body) and what has
    // arrived of it; reaching it ends the transfer, from our side when
    // curl was paused as the last bytes came.
    std::optional<std::uint64_t> expected_body_;
    std::uint64_t received_body_ = 0;
    bool length_reached_ = false;
    bool finished_ = false;
    bool curl_done_ = false;  // curl reported the transfer done: its handles may be kept
    bool shut_down_ = false;
    bool cancelled_ = false;
    CURLcode result_ = CURLE_OK;
};

Status BodyStream::Transfer::start()
{
    ensure_curl_global_init();
    if (options_.refuse_local_hosts) {
        // A URL that cannot be read is refused too: the check must never
        // read less than the transfer would.
        auto parts = curl_url_parts(nullptr, request_.url, REQUEST_URL_FLAGS);
        if (!parts || names_local(*parts))
            return local_host_error();
    }
    auto pair = handle_pool().take();
    multi_ = pair.multi;
    easy_ = pair.easy;
    if (!multi_ || !easy_)
        return make_error("http.build", "Failed to create an HTTP client.");

    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    if (mode_ == Mode::stream)
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(STREAM_RECEIVE_BYTES));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    // Also what a redirect may lead to: each one is a request of its own.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy_, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (options_.connect_timeout)
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
    if (options_.extra_ca_file)
        curl_easy_setopt(easy_, CURLOPT_CAINFO, options_.extra_ca_file->c_str());
    if (!options_.use_proxy || options_.refuse_local_hosts) {
        // An empty proxy switches off the environment's proxy variables too.
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    }
    if (request_.method == "HEAD")
        curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    else if (request_.method != "GET")
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    set_request_headers(true);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // libcurl reads "1.5" as 1 and refuses "-1"; the length is ours to judge
    // (ResponseHead::declared_length), and the body is ended at it here.
    curl_easy_setopt(easy_, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    if (options_.refuse_local_hosts) {
        curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
        curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    }

    started_ = std::chrono::steady_clock::now();
    if (auto begun = begin_hop(request_.url); !begun)
        return begun;
    arm_idle_limit();
    return {};
}

// The request's headers, less its credentials (Authorization, Cookie) for a
// redirect to another origin than the request's, as curl's own following
// left them out.
void BodyStream::Transfer::set_request_headers(bool with_credentials)
{
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    if (header_list_)
        curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    for (const auto& h : request_.headers) {
        if (!with_credentials && (ascii_iequal(h.name, "Authorization") || ascii_iequal(h.name, "Cookie")))
            continue;
        // "Name;" is curl's way of sending a header with an empty value.
        auto line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    if (header_list_)
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
}

// One request of the transfer: the first, or one a redirect led to. The
// total limit counts from the first.
Status BodyStream::Transfer::begin_hop(const std::string& url)
{
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    if (options_.total_timeout) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds>(
                                                        *options_.total_timeout - spent, std::chrono::milliseconds(1))
                                                        .count()));
    }
    ++curl_calls_;
    const CURLMcode added = curl_multi_add_handle(multi_, easy_);
    --curl_calls_;
    if (added != CURLM_OK) {
        run_now_ = false;
        return make_error("http.build", "Failed to start an HTTP request.");
    }
    // curl asks for a run at once to start the request: it starts here.
    if (run_now_ || !due_.empty()) {
        run_due();
        collect_done();
        pause_when_full();
    }
    return {};
}

// On the strand, outside curl's calls: the hop that ended with a redirect
// gives way to the request of its Location.
void BodyStream::Transfer::follow_redirect()
{
    curl_multi_remove_handle(multi_, easy_);
    const UrlParts next = std::move(*next_url_);
    next_url_.reset();
    ++redirects_followed_;
    error_buffer_[0] = '\0';
    pending_headers_.clear();
    const auto first = curl_url_parts(nullptr, request_.url, REQUEST_URL_FLAGS);
    set_request_headers(first && first->same_origin(next));
    if (!begin_hop(next.url)) {
        finished_ = true;
        curl_done_ = true;  // the easy handle is out of the multi handle
        result_ = CURLE_FAILED_INIT;
    }
}

// On the strand, outside curl's calls: the transfer ends here whatever curl
// would still wait for.
void BodyStream::Transfer::end_here(CURLcode result)
{
    result_ = result;
    finished_ = true;
    shutdown();
    notify();
}

void BodyStream::Transfer::resume()
{
    if (shut_down_ || finished_)
        return;
    ++curl_calls_;
    const CURLcode resumed = curl_easy_pause(easy_, CURLPAUSE_CONT);
    --curl_calls_;
    // The bytes curl kept while paused may end the body; curl then
    // reports a failed write here and would wait for the server to
    // close the connection.
    if (length_reached_)
        end_here(CURLE_OK);
    else if (resumed != CURLE_OK)
        end_here(resumed);
    else {
        run_due();
        collect_done();
        pause_when_full();
    }
}

// Every piece moves the limit; the timer is not set again for each one
// (a timer set anew cancels the wait under way, a completion for another
// thread to run): it waits for the limit it was set to and, when the limit
// has moved since, for the rest.
void BodyStream::Transfer::arm_idle_limit()
{
    if (!options_.read_timeout || shut_down_ || finished_)
        return;
    idle_deadline_ = asio::steady_timer::clock_type::now() + *options_.read_timeout;
    if (!idle_waiting_)
        wait_idle_limit();
}

void BodyStream::Transfer::wait_idle_limit()
{
    idle_waiting_ = true;
    idle_timer_.expires_at(idle_deadline_);
    std::weak_ptr<Transfer> weak = weak_from_this();
    idle_timer_.async_wait([weak](boost::system::error_code ec) {
        auto t = weak.lock();
        if (!t)
            return;
        t->idle_waiting_ = false;
        if (ec || t->shut_down_ || t->finished_)
            return;
        if (asio::steady_timer::clock_type::now() < t->idle_deadline_)
            t->wait_idle_limit();
        else
            t->idle_limit_reached();
    });
}

void BodyStream::Transfer::idle_limit_reached()
{
    if (shut_down_ || finished_)
        return;
    auto text = fmt::format("Operation timed out after {} milliseconds without data from the server",
                            options_.read_timeout->count());
    result_ = CURLE_OPERATION_TIMEDOUT;
    finished_ = true;
    shutdown();
    std::snprintf(error_buffer_, sizeof error_buffer_, "%s", text.c_str());
    notify();
}

void BodyStream::Transfer::shutdown()
{
    if (shut_down_)
        return;
    shut_down_ = true;
    for (auto& [fd, w] : watches_) {
        w->removed = true;
        if (w->descriptor) {
            boost::system::error_code ignored;
            w->descriptor->cancel(ignored);
            w->descriptor->release();  // curl owns and closes the socket
        }
    }
    watches_.clear();
    timer_.cancel();
    wake_.cancel();
    idle_timer_.cancel();
    if (multi_) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
        if (easy_)
            curl_multi_remove_handle(multi_, easy_);
    }
    if (curl_done_ && multi_ && easy_)
        handle_pool().give_back({multi_, easy_});
    else
        HandlePool::destroy({multi_, easy_});
    if (header_list_)
        curl_slist_free_all(header_list_);
    easy_ = nullptr;
    multi_ = nullptr;
    header_list_ = nullptr;
}

int BodyStream::Transfer::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*)
{
    static_cast<Transfer*>(self)->watch_socket(fd, what);
    return 0;
}

void BodyStream::Transfer::watch_socket(curl_socket_t fd, int what)
{
    if (shut_down_)
        return;
    auto it = watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it != watches_.end()) {
            it->second->removed = true;
            boost::system::error_code ignored;
            it->second->descriptor->cancel(ignored);
            it->second->descriptor->release();
            watches_.erase(it);
        }
        return;
    }
    if (it == watches_.end()) {
        auto w = std::make_shared<Watch>();
        w->fd = fd;
        w->descriptor = std::make_unique<asio::posix::stream_descriptor>(strand_, fd);
        it = watches_.emplace(fd, std::move(w)).first;
    }
    it->second->wanted = what;
    arm(it->second);
}

void BodyStream::Transfer::arm(const std::shared_ptr<Watch>& w)
{
    if (w->removed || shut_down_)
        return;
    auto self = shared_from_this();
    // Asio's reactor is edge-triggered: readiness that came before the wait
    // was queued would be missed, so look first and act at once when ready.
    auto start = [&](bool& pending, short events, asio::posix::descriptor_base::wait_type type, int select) {
        if (pending)
            return;
        pending = true;
        pollfd p{w->fd, events, 0};
        if (::poll(&p, 1, 0) > 0) {
            if (curl_calls_ > 0)
                due_.emplace_back(w, select);  // run_due acts on it
            else
                post_ready(w, select);
            return;
        }
        w->descriptor->async_wait(type, [self, w, select, &pending](boost::system::error_code ec) {
            pending = false;
            if (ec)
                return;
            self->socket_ready(w, select);
        });
    };
    if (w->wanted & CURL_POLL_IN)
        start(w->reading, POLLIN, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    if (w->wanted & CURL_POLL_OUT)
        start(w->writing, POLLOUT, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
}

void BodyStream::Transfer::socket_ready(const std::shared_ptr<Watch>& w, int select)
{
    if (w->removed || shut_down_)
        return;
    // The wanted direction may have changed since the wait was queued.
    bool still_wanted = (select == CURL_CSELECT_IN) ? (w->wanted & CURL_POLL_IN) : (w->wanted & CURL_POLL_OUT);
    if (still_wanted)
        drive(w->fd, select);
    arm(w);
}

int BodyStream::Transfer::on_timer(CURLM*, long timeout_ms, void* self_raw)
{
    auto* self = static_cast<Transfer*>(self_raw);
    if (self->shut_down_)
        return 0;
    // Each call replaces the timeout before it. The wait under way is kept
    // rather than cancelled (a cancel is a completion for another thread
    // to run): it finds the timeout gone or moved when it ends.
    self->curl_deadline_.reset();
    if (timeout_ms < 0)
        return 0;
    if (timeout_ms == 0) {
        // "At once" needs no timer: arming one would reprogram the
        // reactor's timer twice. A run curl no longer needs by then is
        // harmless (it only looks at its expired timeouts).
        if (self->curl_calls_ > 0)
            self->run_now_ = true;
        else
            self->post_drive();
        return 0;
    }
    const auto deadline = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
    self->curl_deadline_ = deadline;
    // A wait that ends no sooner waits again for the rest.
    if (!self->curl_waiting_ || self->timer_.expiry() > deadline)
        self->wait_curl_timeout(deadline);
    return 0;
}

void BodyStream::Transfer::wait_curl_timeout(asio::steady_timer::time_point until)
{
    curl_waiting_ = true;
    const auto generation = ++curl_wait_generation_;
    timer_.expires_at(until);
    std::weak_ptr<Transfer> weak = weak_from_this();
    timer_.async_wait([weak, generation](boost::system::error_code ec) {
        auto t = weak.lock();
        if (!t || generation != t->curl_wait_generation_)
            return;  // a wait that was replaced
        t->curl_waiting_ = false;
        if (ec || t->shut_down_ || !t->curl_deadline_)
            return;
        if (asio::steady_timer::clock_type::now() < *t->curl_deadline_) {
            t->wait_curl_timeout(*t->curl_deadline_);
            return;
        }
        t->curl_deadline_.reset();
        t->drive(CURL_SOCKET_TIMEOUT, 0);
    });
}

void BodyStream::Transfer::post_drive()
{
    std::weak_ptr<Transfer> weak = weak_from_this();
    asio::post(strand_, [weak] {
        if (auto t = weak.lock())
            t->drive(CURL_SOCKET_TIMEOUT, 0);
    });
}

void BodyStream::Transfer::post_ready(const std::shared_ptr<Watch>& w, int select)
{
    bool& pending = select == CURL_CSELECT_IN ? w->reading : w->writing;
    asio::post(strand_, [self = shared_from_this(), w, select, &pending] {
        pending = false;
        self->socket_ready(w, select);
    });
}

// After one of our curl calls: the runs curl asked for at once, and the
// sockets found ready as it asked for them, are made here, a few rounds at
// most; the rest go through the strand's queue, as others' handlers may wait.
void BodyStream::Transfer::run_due()
{
    int running = 0;
    ++curl_calls_;
    for (int rounds = 0; (run_now_ || !due_.empty()) && !shut_down_ && rounds < 4; ++rounds) {
        if (std::exchange(run_now_, false))
            curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        auto due = std::move(due_);
        due_.clear();
        for (auto& [w, select] : due) {
            (select == CURL_CSELECT_IN ? w->reading : w->writing) = false;
            if (w->removed || shut_down_)
                continue;
            const bool still_wanted =
                (select == CURL_CSELECT_IN) ? (w->wanted & CURL_POLL_IN) : (w->wanted & CURL_POLL_OUT);
            if (still_wanted)
                curl_multi_socket_action(multi_, w->fd, select, &running);
            arm(w);
        }
    }
    --curl_calls_;
    if (shut_down_) {
        run_now_ = false;
        due_.clear();
        return;
    }
    if (std::exchange(run_now_, false))
        post_drive();
    for (auto& [w, select] : std::exchange(due_, {}))
        post_ready(w, select);
}

void BodyStream::Transfer::drive(curl_socket_t fd, int select)
{
    if (shut_down_)
        return;
    int running = 0;
    ++curl_calls_;
    curl_multi_socket_action(multi_, fd, select, &running);
    --curl_calls_;
    run_due();
    collect_done();
    pause_when_full();
}

// Outside curl's calls, so between two reads of the socket: a stream whose
// reader has not taken the body's bytes stops reading.
void BodyStream::Transfer::pause_when_full()
{
    if (mode_ != Mode::stream || paused_ || shut_down_ || finished_ || body_.size() < STREAM_BUFFER_LIMIT)
        return;
    if (curl_easy_pause(easy_, CURLPAUSE_RECV) == CURLE_OK)
        paused_ = true;
}

// What the sink does not take waits for the reader, ahead of what comes next.
void BodyStream::Transfer::pass_on()
{
    if (passing_.empty())
        return;
    const std::size_t sent = (sink_ && !cancelled_) ? (*sink_)(passing_) : 0;
    if (sent > 0)
        arm_idle_limit();
    if (sent < passing_.size()) {
        body_.append(std::string_view(passing_).substr(sent));
        notify();
    }
    passing_.clear();
}

void BodyStream::Transfer::collect_done()
{
    pass_on();  // after each of our curl calls
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && next_url_) {
            follow_redirect();
            break;  // the messages of the ended hop are no longer ours
        }
        if (msg->msg == CURLMSG_DONE) {
            finished_ = true;
            curl_done_ = true;
            result_ = length_reached_ ? CURLE_OK : redirect_failure_.value_or(msg->data.result);
            if (redirect_failure_)
                std::snprintf(error_buffer_, sizeof error_buffer_, "%s", redirect_failure_text_.c_str());
            // A connection that ends before the declared length is a cut body.
            if (result_ == CURLE_OK && !length_reached_ && expected_body_ && received_body_ < *expected_body_) {
                result_ = CURLE_PARTIAL_FILE;
                std::snprintf(error_buffer_, sizeof error_buffer_, "transfer closed with %llu bytes remaining to read",
                              static_cast<unsigned long long>(*expected_body_ - received_body_));
            }
        }
    }
    notify();
}

std::size_t BodyStream::Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self)
{
    return static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
}

std::size_t BodyStream::Transfer::header_line(std::string_view line)
{
    const std::size_t taken = line.size();
    if (line.starts_with("HTTP/")) {
        pending_headers_.clear();
        return taken;
    }
    auto content = trim_blanks(line);
    if (!content.empty()) {
        auto colon = content.find(':');
        if (colon != std::string_view::npos)
            pending_headers_.push_back(Header{std::string(trim_blanks(content.substr(0, colon))),
                                              std::string(trim_blanks(content.substr(colon + 1)))});
        return taken;
    }
    // The blank line after a head: is this the final response?
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    ResponseHead candidate{code, std::move(pending_headers_), {}};
    pending_headers_.clear();
    if (code < 200)
        return taken;
    if (options_.max_redirects > 0 && code >= 300 && code < 400 && candidate.first("Location"))
        return redirect(*candidate.first("Location"));
    char* effective = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    candidate.effective_url = effective ? effective : "";
    head_ = std::move(candidate);
    head_done_ = true;
    arm_idle_limit();
    notify();
    if (mode_ == Mode::head_only) {
        ended_by_us_ = true;
        return 0;  // any short count makes curl end the transfer
    }
    // A chunked body ends with its last chunk, whatever length is declared.
    if (request_.method != "HEAD" && code != 204 && code != 304 && !head_.first("Transfer-Encoding")) {
        expected_body_ = head_.declared_length();
        if (expected_body_ == 0) {
            length_reached_ = true;
            return 0;
        }
    }
    if (mode_ == Mode::whole && max_body_) {
        auto declared = head_.declared_length();
        if (declared && *declared > *max_body_) {
            too_large_ = true;
            return 0;
        }
    }
    return taken;
}

// The head of a redirect ends its hop (its body, whatever its length, is
// never read); the next hop starts once curl has let go of this one.
std::size_t BodyStream::Transfer::redirect(std::string_view location)
{
    char* current = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current);
    auto parts = curl_url_parts(current, std::string(location), REDIRECT_FLAGS);
    if (options_.refuse_local_hosts && (!parts || names_local(*parts))) {
        local_redirect_ = true;
        return 0;  // any short count makes curl end the transfer
    }
    if (!parts || parts->url.empty()) {
        redirect_failure_ = CURLE_URL_MALFORMAT;
        redirect_failure_text_ = "The redirect's Location cannot be read.";
        return 0;
    }
    if (redirects_followed_ >= options_.max_redirects) {
        redirect_failure_ = CURLE_TOO_MANY_REDIRECTS;
        redirect_failure_text_ = fmt::format("Maximum ({}) redirects followed", options_.max_redirects);
        return 0;
    }
    next_url_ = std::move(*parts);
    return 0;
}

std::size_t BodyStream::Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self)
{
    return static_cast<Transfer*>(self)->body_piece(std::string_view(data, size * count));
}

curl_socket_t BodyStream::Transfer::on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address)
{
    auto* t = static_cast<Transfer*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKET_BAD;
    std::optional<asio::ip::address> peer;
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        peer = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
        peer = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    }
    // Only plain IPv4 and IPv6 peers can be judged; anything else is refused.
    if (!peer || platform::is_this_machine(*peer)) {
        t->local_address_ = true;
        return CURL_SOCKET_BAD;
    }
    return platform::open_socket_descriptor(address->family, address->socktype, address->protocol);
}

std::size_t BodyStream::Transfer::body_piece(std::string_view piece)
{
    // Bytes past the declared length are not part of this body.
    bool last = false;
    if (expected_body_) {
        const std::uint64_t left = *expected_body_ - received_body_;
        if (piece.size() >= left) {
            piece = piece.substr(0, static_cast<std::size_t>(left));
            last = true;
        }
    }
    const std::size_t given = piece.size();
    std::size_t taken = take_piece(piece, last);
    if (taken == given && given > 0)
        received_body_ += given;
    if (last && taken == given && taken != CURL_WRITEFUNC_PAUSE) {
        length_reached_ = true;
        return 0;  // the whole body is here: end the transfer
    }
    return taken;
}

std::size_t BodyStream::Transfer::take_piece(std::string_view piece, bool last)
{
    switch (mode_) {
    case Mode::head_only:
        ended_by_us_ = true;
        return 0;
    case Mode::whole:
        if (max_body_ && body_.size() + piece.size() > *max_body_) {
            too_large_ = true;
            return 0;
        }
        body_.append(piece);
        arm_idle_limit();
        return piece.size();
    case Mode::stream:
        // A waiting relay sends the bytes on here, inside curl's reads.
        if (sink_ && body_.empty() && !cancelled_) {
            if (passing_.empty())
                passing_.reserve(STREAM_RECEIVE_BYTES + CURL_MAX_WRITE_SIZE);  // no growing copies
            passing_.append(piece);
            if (last || passing_.size() >= STREAM_RECEIVE_BYTES)
                pass_on();
            return piece.size();
        }
        // curl reads all the socket holds in one turn, and the reader runs
        // on this strand only once curl returns: the reader of the head
        // would have the body's first bytes only with the whole of a short
        // body. So reading stops once, at the second piece, until the
        // reader waits again. Otherwise it stops only when much waits. The
        // body's last bytes are taken whatever waits (one read's worth more
        // at most): curl then ends the transfer itself, and its handles can
        // be kept.
        if (!last && (body_.size() >= STREAM_BUFFER_LIMIT + STREAM_RECEIVE_BYTES ||
                      (!body_taken_ && !body_.empty()))) {
            paused_ = true;
            first_piece_stop_ = !body_taken_;
            return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again later
        }
        // The reader took the last piece whole, room and all (or, reading
        // into a buffer of its own, gave that buffer's room in exchange).
        if (body_.empty())
            body_.reserve(STREAM_BUFFER_LIMIT + CURL_MAX_WRITE_SIZE);
        body_.append(piece);
        arm_idle_limit();
        notify();
        return piece.size();
    }
    return 0;
}

Error BodyStream::Transfer::failure() const
{
    if (too_large_)
        return make_error("http.body_too_large", "The response body is larger than allowed.");
    if (local_redirect_ || (local_address_ && result_ == CURLE_COULDNT_CONNECT))
        return local_host_error();
    std::string text = error_buffer_[0] ? std::string(error_buffer_) : curl_easy_strerror(result_);
    switch (result_) {
    case CURLE_OPERATION_TIMEDOUT: return make_error("http.timeout", text);
    case CURLE_TOO_MANY_REDIRECTS: return make_error("http.too_many_redirects", text);
    default: return make_error("http.transport", text);
    }
}

asio::awaitable<Result<Response>> BodyStream::Transfer::run_whole()
{
    co_await asio::this_coro::throw_if_cancelled(false);
    if (auto started = start(); !started) {
        shutdown();
        co_return started.error();
    }
    bool completed = co_await wait_for([] { return false; });
    shutdown();
    if (!completed)
        co_return make_error("http.cancelled", "The request was cancelled.");
    if (too_large_ || result_ != CURLE_OK)
        co_return failure();
    co_return Response{std::move(head_), std::move(body_)};
}

asio::awaitable<Result<ResponseHead>> BodyStream::Transfer::run_head()
{
    co_await asio::this_coro::throw_if_cancelled(false);
    if (auto started = start(); !started) {
        shutdown();
        co_return started.error();
    }
    bool completed = co_await wait_for([this] { return head_done_; });
    shutdown();
    if (!completed)
        co_return make_error("http.cancelled", "The request was cancelled.");
    if (head_done_ && (result_ == CURLE_OK || ended_by_us_))
        co_return std::move(head_);
    co_return failure();
}

asio::awaitable<Result<ResponseHead>> BodyStream::Transfer::run_open()
{
    co_await asio::this_coro::throw_if_cancelled(false);
    if (auto started = start(); !started) {
        shutdown();
        co_return started.error();
    }
    bool completed = co_await wait_for([this] { return head_done_; });
    if (!completed) {
        shutdown();
        co_return make_error("http.cancelled", "The request was cancelled.");
    }
    // A transfer that failed after its head still gives the head; the
    // failure shows when the body is read.
    if (!head_done_) {
        shutdown();
        co_return failure();
    }
    co_return head_;
}

asio::awaitable<Result<std::string>> BodyStream::Transfer::next_piece()
{
    std::string piece;
    if (auto status = co_await next_piece_into(piece); !status)
        co_return status.error();
    co_return piece;
}

// On the strand: the next piece into `piece` when one is there or the
// stream has ended; nothing when the reader has to wait for curl.
std::optional<Status> BodyStream::Transfer::take_ready(std::string& piece)
{
    piece.clear();
    if (!passing_.empty() && body_.empty())
        body_.swap(passing_);
    if (cancelled_ || (shut_down_ && !finished_))
        return make_error("http.cancelled", "The request was cancelled.");
    if (!body_.empty()) {
        piece.swap(body_);  // the caller's room receives the next bytes
        body_taken_ = true;
        arm_idle_limit();
        if (paused_ && !shut_down_ && !first_piece_stop_) {
            // Here rather than posted: a post would wake another thread of
            // the runtime for every piece, and this strand is ours already.
            paused_ = false;
            resume();
        }
        return Status{};
    }
    if (!finished_)
        return std::nullopt;
    if (result_ != CURLE_OK)
        return failure();
    shutdown();
    return Status{};
}

asio::awaitable<Status> BodyStream::Transfer::next_piece_into(std::string& piece, const BodyStream::Sink* sink)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    if (auto ready = take_ready(piece))
        co_return std::move(*ready);
    bool completed = true;
    {
        // The sink takes bytes only while this reader waits: bytes it
        // took once the reader has its piece would come before that piece.
        struct Offered {
            const BodyStream::Sink*& slot;
            ~Offered() { slot = nullptr; }
        } offered{sink_};
        sink_ = sink;
        if (std::exchange(first_piece_stop_, false) && paused_ && !shut_down_) {
            paused_ = false;
            resume();  // may hand bytes to the sink, or to the buffer
        }
        completed = co_await wait_for([this] { return !body_.empty(); });
    }
    if (!completed)
        co_return make_error("http.cancelled", "The request was cancelled.");
    if (auto ready = take_ready(piece))
        co_return std::move(*ready);
    co_return make_error("http.cancelled", "The request was cancelled.");
}

namespace {

// Runs one step of a transfer on the transfer's strand. The caller's
// cancellation reaches the transfer as a `cancel()` posted onto that
// strand, once the transfer is found still alive.
template <class T>
asio::awaitable<T> on_strand(std::shared_ptr<BodyStream::Transfer> t, asio::awaitable<T> step)
{
    std::weak_ptr<BodyStream::Transfer> weak = t;
    auto cancel = [weak](asio::cancellation_type) {
        if (auto transfer = weak.lock())
            transfer->cancel();
    };
    co_return co_await runtime::run_on(t->strand(), std::move(step), cancel);
}

}  // namespace

BodyStream::BodyStream(std::shared_ptr<Transfer> transfer, ResponseHead head)
    : transfer_(std::move(transfer)), head_(std::move(head))
{
}

BodyStream::~BodyStream()
{
    if (!transfer_)
        return;
    if (transfer_->strand().running_in_this_thread()) {
        transfer_->shutdown();
        return;
    }
    auto strand = transfer_->strand();
    asio::post(strand, [t = std::move(transfer_)] { t->shutdown(); });
}

asio::awaitable<Result<std::string>> BodyStream::read_some()
{
    auto t = transfer_;
    std::string piece;
    if (auto ready = t->read_here(piece)) {
        if (!*ready)
            co_return ready->error();
        co_return piece;
    }
    co_return co_await on_strand(t, t->next_piece());
}

asio::awaitable<Status> BodyStream::read_into(std::string& piece, const Sink* sink)
{
    auto t = transfer_;
    // Bytes that are there already are taken at once: a step spawned on the
    // strand that ends without waiting is posted back, a hand-off to
    // another thread for every piece.
    if (auto ready = t->read_here(piece))
        co_return std::move(*ready);
    co_return co_await on_strand(t, t->next_piece_into(piece, sink));
}

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : executor_(std::move(executor)), options_(options)
{
}

asio::awaitable<Result<Response>> Client::fetch(Request request, std::optional<std::size_t> max_body_bytes)
{
    auto t = std::make_shared<BodyStream::Transfer>(executor_, options_, std::move(request), Mode::whole,
                                                    max_body_bytes);
    co_return co_await on_strand(t, t->run_whole());
}

asio::awaitable<Result<ResponseHead>> Client::fetch_head(Request request)
{
    auto t = std::make_shared<BodyStream::Transfer>(executor_, options_, std::move(request), Mode::head_only,
                                                    std::nullopt);
    co_return co_await on_strand(t, t->run_head());
}

asio::awaitable<Result<std::unique_ptr<BodyStream>>> Client::open(Request request)
{
    auto t = std::make_shared<BodyStream::Transfer>(executor_, options_, std::move(request), Mode::stream,
                                                    std::nullopt);
    auto head = co_await on_strand(t, t->run_open());
    if (!head)
        co_return head.error();
    co_return std::make_unique<BodyStream>(std::move(t), std::move(*head));
}

}  // namespace mirava::http_client
