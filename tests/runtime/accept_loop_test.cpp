/*
 * Pins down what an accept loop does after each accept error: retry at once, wait until the
 * listener is readable, or pause first.
 */
#include "runtime/accept_loop.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mirava::runtime {
namespace {

TEST(AcceptLoop, AcceptFailuresThatCanLastPauseTheLoop)
{
    struct Case {
        const char* name;
        int error;
        AcceptRetry retry;
    };
    // An error of one queued connection goes away with that connection. A shortage or a bad
    // listener would fail again straight away, so retrying without a pause would spin.
    const Case cases[] = {
        {"interrupted", EINTR, AcceptRetry::at_once},
        {"reset while queued", ECONNABORTED, AcceptRetry::at_once},
        {"protocol error of that connection", EPROTO, AcceptRetry::at_once},
        {"nothing queued", EAGAIN, AcceptRetry::when_readable},
        {"out of process descriptors", EMFILE, AcceptRetry::after_pause},
        {"out of system descriptors", ENFILE, AcceptRetry::after_pause},
        {"out of buffers", ENOBUFS, AcceptRetry::after_pause},
        {"out of memory", ENOMEM, AcceptRetry::after_pause},
        {"listener closed", EBADF, AcceptRetry::after_pause},
        {"listener not listening", EINVAL, AcceptRetry::after_pause},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(accept_retry_after(c.error), c.retry);
    }
}

}  // namespace
}  // namespace mirava::runtime
