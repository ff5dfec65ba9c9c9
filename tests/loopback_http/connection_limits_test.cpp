/*
 * Exercises a counter of open connections per peer address, first step by step on one thread, then
 * under contention. Each successful try_acquire is paired with a release, and an address whose
 * count reaches zero must drop out of the table.
 */
#include "loopback_http/connection_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace mirava::loopback_http {
namespace {

using boost::asio::ip::make_address;

TEST(PerAddressLimit, CountsEachAddressOnItsOwnAndForgetsIdleOnes)
{
    PerAddressLimit limit(16);
    const auto flooder = make_address("10.0.0.7");
    const auto phone = make_address("10.0.0.8");
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(limit.try_acquire(flooder)) << i;
    EXPECT_FALSE(limit.try_acquire(flooder));
    EXPECT_FALSE(limit.try_acquire(flooder));  // a refusal takes nothing
    EXPECT_EQ(limit.open(flooder), 16u);
    EXPECT_TRUE(limit.try_acquire(phone));

    limit.release(flooder);
    EXPECT_TRUE(limit.try_acquire(flooder));
    EXPECT_FALSE(limit.try_acquire(flooder));

    // The flooder still holds 16: one was released, one taken again, and the refusals added none.
    for (int i = 0; i < 16; ++i)
        limit.release(flooder);
    limit.release(phone);
    limit.release(phone);  // one release too many is harmless
    EXPECT_EQ(limit.addresses(), 0u);
    EXPECT_EQ(limit.open(phone), 0u);
}

TEST(PerAddressLimit, HoldsUnderConnectionsEndingOnManyThreads)
{
    PerAddressLimit limit(4);
    const auto address = make_address("192.168.1.30");
    std::vector<std::thread> threads;
    std::atomic<int> over_limit{0};
    std::atomic<int> inside{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (!limit.try_acquire(address))
                    continue;
                // fetch_add returns the count before this thread, so a fifth holder sees 4 and 4 +
                // 1 exceeds the limit.
                if (inside.fetch_add(1) + 1 > 4)
                    ++over_limit;
                // Must come before the release: otherwise another thread could take the freed slot
                // while this one is still counted, and report a false excess.
                inside.fetch_sub(1);
                limit.release(address);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(over_limit.load(), 0);
    EXPECT_EQ(limit.addresses(), 0u);
}

}  // namespace
}  // namespace mirava::loopback_http
