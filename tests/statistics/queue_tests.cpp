/*
 * Exercises the asynchronous statistics transport: the fixed-capacity RingBuffer,
 * MultiQueueTransport and ActiveTimer. MultiQueueTransport keeps one queue per URL and, on each
 * pass, posts them in batches through an inner Transport; ActiveTimer drives those passes.
 * ScriptedTransport serves as the inner transport: tests set its deliver and throwFor flags, and
 * can block inside send through whilePosting to hold a pass mid-post. Options are given as three
 * numbers, which these tests treat as ring capacity, batch size and timer interval in
 * milliseconds, with zero meaning a default.
 */
#include "core/statistics/async_transport/active_timer.h"
#include "core/statistics/async_transport/multi_queue_transport.h"
#include "core/statistics/async_transport/ring_buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>

using Statistics::AsyncTransport::MultiQueueTransport;
using Statistics::AsyncTransport::RingBuffer;

namespace {

// Inner transport whose answer the test chooses; counts posts and records bodies.
struct ScriptedTransport : Statistics::Transport {
    std::mutex mutex;
    bool deliver = true;
    bool throwFor = false;
    std::vector<std::pair<std::string, std::string>> posts;
    std::function<void()> whilePosting; // runs in every post, before it is recorded
    bool send(const std::string& url, const std::string& body) override
    {
        if (whilePosting)
            whilePosting();
        std::lock_guard lock(mutex);
        posts.emplace_back(url, body);
        // The post is recorded before the throw, so a throwing post still appears in posts.
        if (throwFor && url == "bad")
            throw std::runtime_error("malformed");
        return deliver;
    }
};

} // namespace

TEST(RingBufferTest, HoldsCapacityMinusOneAndDropsOldest)
{
    RingBuffer<std::string> ring(1000);
    // A ring of capacity N holds N − 1 items, so 999 pushes fill it.
    for (int i = 0; i < 999; ++i)
        EXPECT_TRUE(ring.push(std::to_string(i)));
    EXPECT_EQ(ring.size(), 999);
    // Pushing into a full ring returns false but still stores the item by dropping the oldest: "0"
    // goes, "999" arrives and the size stays 999.
    EXPECT_FALSE(ring.push("999"));
    EXPECT_EQ(ring.size(), 999);
    const auto items = ring.peek(1000);
    EXPECT_EQ(items.front(), "1");
    EXPECT_EQ(items.back(), "999");

    // Capacity 1 holds nothing, so every push is dropped at once and pop on the empty ring throws.
    // Capacity 0 is refused by the constructor.
    RingBuffer<std::string> tiny(1);
    EXPECT_FALSE(tiny.push("x"));
    EXPECT_EQ(tiny.size(), 0);
    EXPECT_THROW(tiny.pop(), std::runtime_error);
    EXPECT_THROW(RingBuffer<std::string>(0), std::runtime_error);
}

TEST(RingBufferTest, WrapsAround)
{
    RingBuffer<std::string> ring(1000);
    // Pushing and popping 995 times moves both ends to index 995 without filling the ring, so the
    // next ten pushes occupy 995–999 and then 0–4.
    for (int i = 0; i < 995; ++i) {
        ring.push("old");
        ring.pop();
    }
    for (int i = 0; i < 10; ++i)
        ring.push(std::to_string(i));
    EXPECT_EQ(ring.size(), 10); // head 995, tail 5
    // peek returns at most what is held, oldest first across the wrap, and removes nothing; the
    // pops that follow see the same order.
    const auto items = ring.peek(20);
    ASSERT_EQ(items.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(items[i], std::to_string(i));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ring.pop(), std::to_string(i));
    EXPECT_EQ(ring.size(), 0);
}

TEST(MultiQueueTransportTest, BatchesAreJoinedWithCrLfAfterEveryItem)
{
    auto inner = std::make_shared<ScriptedTransport>();
    {
        // A batch size of 20 splits 45 bodies into posts of 20, 20 and 5, with CR LF after every
        // body including the last.
        MultiQueueTransport transport(inner, {1000, 20, 60000});
        for (int i = 0; i < 45; ++i)
            transport.send("u", "b" + std::to_string(i));
        transport.onTimer();
        EXPECT_EQ(transport.totalCount(), 0u);
    }
    ASSERT_EQ(inner->posts.size(), 3u);
    std::string expected;
    for (int i = 0; i < 20; ++i)
        expected += "b" + std::to_string(i) + "\r\n";
    EXPECT_EQ(inner->posts[0].second, expected);
    EXPECT_EQ(inner->posts[2].second, "b40\r\nb41\r\nb42\r\nb43\r\nb44\r\n");
}

TEST(MultiQueueTransportTest, FailedPostKeepsEverythingAndEndsThePass)
{
    auto inner = std::make_shared<ScriptedTransport>();
    inner->deliver = false;
    {
        MultiQueueTransport transport(inner, {0, 0, 60000}); // batch 1, capacity 1000
        for (const char* url : {"a", "b", "c"})
            for (int i = 0; i < 3; ++i)
                transport.send(url, "x");
        // The first post fails and the pass stops there: one post is made and all nine bodies are
        // kept, including the one whose post failed.
        transport.onTimer();
        EXPECT_EQ(inner->posts.size(), 1u);
        EXPECT_EQ(inner->posts[0].second, "x\r\n");
        EXPECT_EQ(transport.totalCount(), 9u);
        inner->deliver = true;
    } // the destructor's final pass delivers what is left
    // One failed post plus nine single-body posts from the destructor's pass.
    EXPECT_EQ(inner->posts.size(), 10u);
}

// A post under way (a connect may wait seconds) never keeps a caller from queuing; a full ring
// that drops the body being posted loses no other, and what was queued meanwhile goes out too.
TEST(MultiQueueTransportTest, QueuingGoesOnWhileAPostIsUnderWay)
{
    auto inner = std::make_shared<ScriptedTransport>();
    std::promise<void> posting, release;
    // Only the first post signals and then blocks until release, holding the pass inside the inner
    // send; later posts run straight through.
    inner->whilePosting = [&, released = release.get_future().share(), first = true]() mutable {
        if (std::exchange(first, false)) {
            posting.set_value();
            released.wait();
        }
    };
    MultiQueueTransport transport(inner, {3, 1, 60000}); // a ring of 3 holds 2
    transport.send("u", "a");
    transport.send("u", "b");
    auto pass = std::async(std::launch::async, [&] { transport.onTimer(); });
    posting.get_future().wait();
    // While "a" is being posted the ring holds a and b, so queuing c drops a. send must return
    // without waiting for the blocked pass.
    auto queued = std::async(std::launch::async, [&] { return transport.send("u", "c"); }); // drops "a"
    EXPECT_EQ(queued.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
    pass.get();
    std::vector<std::string> bodies;
    for (const auto& post : inner->posts)
        bodies.push_back(post.second);
    // "a" is still delivered once, and removing it afterwards must not take "b" with it; so all
    // three bodies arrive in order and nothing is left.
    EXPECT_EQ(bodies, (std::vector<std::string>{"a\r\n", "b\r\n", "c\r\n"}));
    EXPECT_EQ(transport.totalCount(), 0u);
}

TEST(MultiQueueTransportTest, ThrowingAddressKeepsItsBodiesAndDoesNotStopOthers)
{
    auto inner = std::make_shared<ScriptedTransport>();
    inner->throwFor = true;
    MultiQueueTransport transport(inner, {1000, 1, 60000});
    transport.send("bad", "1");
    transport.send("good", "2");
    // The exception from the bad address is caught inside the pass. Its body stays queued while
    // the good one is delivered, leaving a count of one.
    EXPECT_NO_THROW(transport.onTimer());
    EXPECT_EQ(transport.totalCount(), 1u);
}

TEST(MultiQueueTransportTest, AcceptsAtMostOneHundredAddresses)
{
    auto inner = std::make_shared<ScriptedTransport>();
    inner->deliver = false;
    MultiQueueTransport transport(inner, {1000, 1, 60000});
    for (int i = 0; i < 100; ++i)
        transport.send("u" + std::to_string(i), "x");
    try {
        // A 101st distinct URL throws with this exact message. A URL already known still queues,
        // giving 100 + 1 = 101 bodies.
        transport.send("u100", "x");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "MultiQueueTransport: exceeded max count different URL's");
    }
    EXPECT_TRUE(transport.send("u0", "y"));
    EXPECT_EQ(transport.totalCount(), 101u);
}

TEST(ActiveTimerTest, CallsTargetPeriodicallyUntilStopped)
{
    // An empty target is refused even though a zero period is accepted just below.
    EXPECT_THROW(Statistics::AsyncTransport::ActiveTimer(0, {}), std::runtime_error);
    std::atomic<int> calls{0};
    Statistics::AsyncTransport::ActiveTimer timer(0, [&] { ++calls; });
    // Waits for calls rather than for a time, so that a loaded machine cannot fail it; a timer
    // that polls every 100 ms calls at most once a poll, never in a busy loop.
    const auto started = std::chrono::steady_clock::now();
    timer.start();
    // A second start must not start a second loop, which the upper bound on calls checks.
    timer.start();
    while (calls < 3 && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto polls = (std::chrono::steady_clock::now() - started) / std::chrono::milliseconds(100);
    timer.stop();
    const int seen = calls;
    EXPECT_GE(seen, 3);
    // At most one call per 100 ms poll, plus two to allow for a call at each edge of the measured
    // span.
    EXPECT_LE(seen, polls + 2);
    // No call may arrive after stop returns, and a second stop has no effect.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(calls, seen);
    timer.stop();

    std::atomic<int> late{0};
    // With a 10 s period and an immediate stop, the target is never called.
    Statistics::AsyncTransport::ActiveTimer slow(10000, [&] { ++late; });
    slow.start();
    slow.stop();
    EXPECT_EQ(late, 0);
}

TEST(MultiQueueTransportTest, TimerFlushesAfterTheInterval)
{
    auto inner = std::make_shared<ScriptedTransport>();
    // A 200 ms interval must flush on its own without onTimer; the loop allows up to 30 × 50 ms =
    // 1.5 s for that.
    MultiQueueTransport transport(inner, {1000, 1, 200});
    transport.send("u", "x");
    for (int i = 0; i < 30 && transport.totalCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(transport.totalCount(), 0u);
}
