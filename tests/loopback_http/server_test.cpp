// What a client can hold of any server of the program, whatever its policy:
// the connections served at once, the share of one peer address, the place
// in a full session server that a connection sending nothing gives up, and
// no busy loop when descriptors run out.
#include "loopback_http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http/session_server.h"
#include "runtime/accept_loop.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/descriptor_exhaustion.h"
#include "support/loopback_client.h"
#include "support/manual_clock.h"

namespace mirava::loopback_http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using mirava::testing::connect_loopback;
using mirava::testing::http_exchange;
using mirava::testing::read_to_close;

constexpr std::string_view ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view REQUEST = "GET / HTTP/1.1\r\n\r\n";

// Answers a request; a client that sends nothing holds its connection
// until it closes.
asio::awaitable<void> answer_once(tcp::socket socket)
{
    const std::string received = co_await read_request_once(socket, 4096, 20s);
    if (!received.empty())
        co_await write_all_within(socket, ANSWER, 5s);
}

// A server on 127.0.0.1 under the given policy until the test ends.
class Served {
public:
    explicit Served(ServerPolicy policy)
    {
        auto listener = bind_loopback_listener(rt_.executor());
        EXPECT_TRUE(listener);
        port_ = listener->port;
        auto [stop, receiver] = runtime::make_oneshot<bool>(rt_.executor());
        stop_ = std::move(stop);
        server_ = tasks_->spawn(rt_.executor(), run(std::move(listener->acceptor), std::move(receiver), policy));
    }
    ~Served()
    {
        stop_ = {};
        tasks_->abort_all();
        rt_.stop();
    }

    std::uint16_t port() const { return port_; }
    bool answers(const char* source = "127.0.0.1") const
    {
        const int fd = connect_loopback(port_, {.source = source});
        if (fd < 0)
            return false;
        (void)!::send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL);
        const bool answered = read_to_close(fd) == ANSWER;
        ::close(fd);
        return answered;
    }
    // Whether it answers once `count` connections in all have ended in
    // the handler (within a few seconds). On the server's one thread a
    // connection's end gives its slots back before anything else runs, so
    // the next connection finds them free.
    bool answers_after_ends(std::size_t count, const char* source = "127.0.0.1")
    {
        {
            std::unique_lock lock(ends_mutex_);
            if (!ends_changed_.wait_for(lock, 5s, [&] { return ends_ >= count; }))
                return false;
        }
        return answers(source);
    }
    // Connections that send nothing and read nothing.
    std::vector<int> idle(std::size_t count, const char* source = "127.0.0.1") const
    {
        std::vector<int> fds;
        for (std::size_t i = 0; i < count; ++i)
            fds.push_back(connect_loopback(port_, {.source = source}));
        return fds;
    }
    void stop() { stop_.send(true); }
    bool ends_within(std::chrono::steady_clock::duration limit)
    {
        auto ended = asio::co_spawn(rt_.executor(), server_.wait(), asio::use_future);
        return ended.wait_for(limit) == std::future_status::ready;
    }

private:
    asio::awaitable<void> run(tcp::acceptor listener, StopReceiver stop, ServerPolicy policy)
    {
        auto stopped = [](StopReceiver receiver) -> asio::awaitable<void> { co_await receiver.recv(); };
        auto handler = [this](tcp::socket socket, tcp::endpoint) { return answer_and_count(std::move(socket)); };
        ConnectionTasks connections{tasks_, listener.get_executor(), "test connection"};
        auto serving = serve_until(stopped(std::move(stop)), listener, policy, std::move(connections), handler);
        co_await std::move(serving);
    }
    asio::awaitable<void> answer_and_count(tcp::socket socket)
    {
        co_await answer_once(std::move(socket));
        {
            std::lock_guard lock(ends_mutex_);
            ++ends_;
        }
        ends_changed_.notify_all();
    }

    runtime::Runtime rt_{1};
    std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
    StopSender stop_;
    runtime::TaskHandle server_;
    std::uint16_t port_ = 0;
    std::mutex ends_mutex_;
    std::condition_variable ends_changed_;
    std::size_t ends_ = 0;  // connections whose handler has ended
};

void close_all(const std::vector<int>& fds)
{
    for (const int fd : fds)
        ::close(fd);
}

TEST(Server, WhenFullAClosingPolicyClosesFurtherConnectionsAtOnce)
{
    Served server({.max_connections = 2, .close_when_full = true});
    auto idle = server.idle(2);
    // Accepted in the order they came: this one finds every slot taken and
    // is closed without a reply, at once rather than at a time limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_exchange(server.port(), std::string(REQUEST)).raw, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    ::close(idle.front());  // the server reads its end and gives its slot back
    idle.erase(idle.begin());
    EXPECT_TRUE(server.answers_after_ends(1));
    close_all(idle);
}

TEST(Server, WhenFullAWaitingPolicyLeavesFurtherConnectionsQueued)
{
    Served server({.max_connections = 2});
    auto idle = server.idle(2);
    std::atomic<bool> answered{false};
    std::thread late([&] { answered = server.answers(); });
    // Left unanswered however long it waits, on a real socket at its
    // limit: only a while of real time shows that.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(answered.load());
    ::close(idle.front());
    idle.erase(idle.begin());
    late.join();
    EXPECT_TRUE(answered.load());
    close_all(idle);
}

TEST(Server, OnePeerAddressHoldsOnlyItsShare)
{
    Served server({.max_connections = 8, .max_per_address = 2});
    auto idle = server.idle(2);
    // Queued after the two, so judged after them: closed without a reply.
    EXPECT_EQ(http_exchange(server.port(), std::string(REQUEST)).raw, "");
    EXPECT_TRUE(server.answers("127.0.0.2"));

    ::close(idle.front());
    idle.erase(idle.begin());
    EXPECT_TRUE(server.answers_after_ends(2));  // the one from 127.0.0.2 and the closed one
    close_all(idle);
}

// A session server on a clock the test moves, whose handler answers a
// request, or holds a connection whose request begins "HOLD" as a long
// reply would.
class SessionServed {
public:
    SessionServed()
    {
        auto listener = bind_loopback_listener(rt_.executor());
        EXPECT_TRUE(listener);
        port_ = listener->port;
        auto [stop, receiver] = runtime::make_oneshot<bool>(rt_.executor());
        stop_ = std::move(stop);
        auto handler = [this](tcp::socket socket, tcp::endpoint) { return answer_or_hold(std::move(socket)); };
        tasks_->spawn(rt_.executor(), serve_session(std::move(listener->acceptor), std::move(receiver), tasks_,
                                                    "test connection", {.clock = &clock_}, handler));
    }
    ~SessionServed()
    {
        stop_ = {};
        tasks_->abort_all();
        rt_.stop();
    }

    std::uint16_t port() const { return port_; }
    testing::ManualClock& clock() { return clock_; }
    // Whether `count` connections are held within a few seconds.
    bool holding(std::size_t count)
    {
        std::unique_lock lock(held_mutex_);
        return held_changed_.wait_for(lock, 5s, [&] { return held_ >= count; }) && held_ == count;
    }

private:
    asio::awaitable<void> answer_or_hold(tcp::socket socket)
    {
        const std::string received = co_await read_request_once(socket, 4096, 20s, clock_);
        if (received.starts_with("HOLD")) {
            {
                std::lock_guard lock(held_mutex_);
                ++held_;
            }
            held_changed_.notify_all();
            co_await clock_.sleep_for(24h);
        }
        if (!received.empty())
            co_await write_all_within(socket, ANSWER, 5s, clock_);
    }

    testing::ManualClock clock_;
    runtime::Runtime rt_{2};
    std::shared_ptr<runtime::TaskGroup> tasks_ = std::make_shared<runtime::TaskGroup>();
    StopSender stop_;
    std::uint16_t port_ = 0;
    std::mutex held_mutex_;
    std::condition_variable held_changed_;
    std::size_t held_ = 0;
};

TEST(SessionServer, WhenFullAConnectionThatHasSentNothingForASecondGivesWayToANewOne)
{
    SessionServed server;
    std::vector<int> idle;
    for (std::size_t i = 0; i < LOOPBACK_MAX_CONNECTIONS; ++i)
        idle.push_back(connect_loopback(server.port()));
    // Every slot is taken by a connection that has just come: a new one is
    // still closed as it is accepted.
    EXPECT_EQ(http_exchange(server.port(), std::string(REQUEST)).raw, "");
    server.clock().advance(LOOPBACK_IDLE_GIVE_WAY_AFTER - 1ms);
    EXPECT_EQ(http_exchange(server.port(), std::string(REQUEST)).raw, "");

    // A second on, a request that finds every slot taken takes the place of
    // the connection that has waited longest, which is closed (before the
    // answer); the others are kept. (A request can also find the slot of
    // the one before it given back already.)
    server.clock().advance(1ms);
    for (int request = 0; request < 8; ++request)
        EXPECT_EQ(http_exchange(server.port(), std::string(REQUEST)).raw, ANSWER) << "request " << request;
    std::size_t closed = 0;
    while (closed < idle.size() && testing::wait_for_end(idle[closed], 200ms))
        ++closed;
    EXPECT_GE(closed, 1u);
    EXPECT_LE(closed, 8u);
    for (std::size_t i = 0; i < idle.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        if (i < closed)
            EXPECT_EQ(read_to_close(idle[i]), "");
        else
            EXPECT_FALSE(testing::wait_for_end(idle[i], 0ms));
    }
    close_all(idle);
}

TEST(SessionServer, AConnectionThatHasSentItsRequestNeverGivesWay)
{
    SessionServed server;
    std::vector<int> busy;
    for (std::size_t i = 0; i < LOOPBACK_MAX_CONNECTIONS; ++i) {
        busy.push_back(connect_loopback(server.port()));
        ASSERT_EQ(::send(busy.back(), "HOLD", 4, MSG_NOSIGNAL), 4);
    }
    ASSERT_TRUE(server.holding(LOOPBACK_MAX_CONNECTIONS));
    server.clock().advance(10 * LOOPBACK_IDLE_GIVE_WAY_AFTER);
    EXPECT_EQ(http_exchange(server.port(), std::string(REQUEST)).raw, "");
    for (const int fd : busy)
        EXPECT_FALSE(testing::wait_for_end(fd, 0ms));
    close_all(busy);
}

struct Exhausted {
    const char* name;
    ServerPolicy policy;
    friend void PrintTo(const Exhausted& e, std::ostream* out) { *out << e.name; }
};

// The server under the test's policy, its accept pause on a clock the test
// moves, with every descriptor of the process taken but the one its first
// client gets.
class ServerOutOfDescriptors : public ::testing::TestWithParam<Exhausted> {
protected:
    static ServerPolicy on_clock(ServerPolicy policy, runtime::Clock& clock)
    {
        policy.clock = &clock;
        return policy;
    }

    // Queued in the listener, which cannot accept it: the client took the
    // last descriptor. (A slot taken for a moment while the exhaustion was
    // set up can be free again by now, or take the one freed for the
    // client: what is free is taken first, and again once it connected.)
    int queued_client()
    {
        int client = -1;
        for (int attempt = 0; attempt < 8 && client < 0; ++attempt) {
            exhaustion_.refill();
            exhaustion_.free_one();
            client = connect_loopback(server_.port());
        }
        EXPECT_GE(client, 0);
        exhaustion_.refill();
        EXPECT_TRUE(exhaustion_.exhausted());
        return client;
    }

    // Whether the loop is soon waiting out its pause (its one wait on the
    // clock).
    bool pauses_soon() { return clock_.pending_within(1); }

    testing::ManualClock clock_;
    Served server_{on_clock(GetParam().policy, clock_)};
    testing::DescriptorExhaustion exhaustion_;
};

INSTANTIATE_TEST_SUITE_P(Policies, ServerOutOfDescriptors,
                         ::testing::Values(Exhausted{"closing", {.max_connections = 4, .close_when_full = true}},
                                           Exhausted{"waiting", {.max_connections = 4}},
                                           Exhausted{"per_address", {.max_connections = 4, .max_per_address = 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ServerOutOfDescriptors, TheLoopPausesAndRecovers)
{
    const int client = queued_client();
    ASSERT_EQ(::send(client, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL), static_cast<ssize_t>(REQUEST.size()));

    // The accept fails: the loop waits out its pause instead of trying
    // again at once, and pauses again while descriptors stay short.
    ASSERT_TRUE(pauses_soon()) << "the accept loop does not pause on EMFILE";
    clock_.advance(runtime::ACCEPT_FAILURE_PAUSE - 1ms);
    EXPECT_EQ(clock_.pending(), 1u) << "the pause ended early";
    clock_.advance(1ms);
    ASSERT_TRUE(pauses_soon());

    exhaustion_.release();
    clock_.advance(runtime::ACCEPT_FAILURE_PAUSE);
    EXPECT_EQ(read_to_close(client), ANSWER);
    ::close(client);
}

TEST_P(ServerOutOfDescriptors, TheLoopStillSeesTheStop)
{
    const int client = queued_client();
    ASSERT_TRUE(pauses_soon());
    server_.stop();
    EXPECT_TRUE(server_.ends_within(5s));
    ::close(client);
}

}  // namespace
}  // namespace mirava::loopback_http
