#pragma once
// What the servers' connections do to their stream beyond reading and
// writing it, for any stream: a TCP socket in the program, an in-memory
// stream in a test. A write bounded by a time on the connection's clock, a
// cancel of what is under way, a time limit on its reads and writes, a
// close, the end of one direction, and a close that throws away what the
// peer has not taken.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string_view>

#include "runtime/clock.h"

namespace mirava::runtime {

// Ends the stream's reads and writes under way with operation_aborted. A
// stream that cannot cancel them (an in-memory one) is closed instead.
template <class Stream>
void cancel_io(Stream& stream)
{
    boost::system::error_code ignored;
    if constexpr (requires { stream.cancel(ignored); })
        stream.cancel(ignored);
    else
        stream.close();
}

// Closes, whether the stream reports a failed close or throws it.
template <class Stream>
void close_stream(Stream& stream)
{
    boost::system::error_code ignored;
    if constexpr (requires { stream.close(ignored); })
        stream.close(ignored);
    else
        stream.close();
}

// Passes on the end of the bytes; a stream that cannot end one direction
// alone (an in-memory one) is closed.
template <class Stream>
void end_sending(Stream& stream)
{
    boost::system::error_code ignored;
    if constexpr (requires { stream.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored); })
        stream.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    else
        stream.close();
}

// Closes with a reset: the unsent rest of a reply is thrown away at once
// instead of waiting in the kernel for a peer that does not read.
template <class Stream>
void reset_connection(Stream& stream)
{
    boost::system::error_code ignored;
    if constexpr (requires { stream.set_option(boost::asio::socket_base::linger(true, 0), ignored); }) {
        stream.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        stream.close(ignored);
    } else {
        stream.close();
    }
}

// A time limit on a stream's I/O, on `clock`: when it passes, the I/O under
// way is cancelled and passed() turns true. Its call runs on the task's
// strand (the executor it is set on), between two steps of a read or write
// loop or while one is under way: it cancels the step under way, and a loop
// that checks passed() before each step stops there (a cancel between two
// steps finds nothing to cancel, and the next step could wait for ever on a
// peer that has stopped, or hold the connection past the limit with a byte
// now and then). Dropping it, or cancel(), ends the limit.
class IoDeadline {
public:
    template <class Stream>
    IoDeadline(Stream& stream, boost::asio::any_io_executor executor, Clock::duration limit, Clock& clock)
        : passed_(std::make_shared<bool>(false)),
          alarm_(clock.set_alarm_after(std::move(executor), limit, [&stream, passed = passed_] {
              *passed = true;
              cancel_io(stream);
          }))
    {
    }

    bool passed() const { return *passed_; }
    // What a loop reads between its steps.
    const bool& passed_flag() const { return *passed_; }
    void cancel() { alarm_.cancel(); }

private:
    std::shared_ptr<bool> passed_;
    Alarm alarm_;
};

// Writes all of `bytes` unless `limit` passes first on `clock`; then the
// stream's I/O is cancelled (the caller closes or resets it).
enum class WriteOutcome { written, failed, timed_out };

template <class Stream>
boost::asio::awaitable<WriteOutcome> write_with_deadline(Stream& stream, std::string_view bytes, Clock::duration limit,
                                                         Clock& clock)
{
    namespace asio = boost::asio;
    // (The executor is taken in a statement of its own: g++ 12 mishandles
    // temporaries in a full expression that also suspends.)
    const auto executor = co_await asio::this_coro::executor;
    IoDeadline deadline(stream, executor, limit, clock);
    boost::system::error_code ec;
    while (!bytes.empty() && !deadline.passed()) {
        auto [step_ec, n] = co_await stream.async_write_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        if (step_ec) {
            ec = step_ec;
            break;
        }
        bytes.remove_prefix(n);
    }
    deadline.cancel();
    if (deadline.passed())
        co_return WriteOutcome::timed_out;
    co_return ec ? WriteOutcome::failed : WriteOutcome::written;
}

}  // namespace mirava::runtime
