/*
 * Posts messages to a center that delivers them from its own queue at a fixed interval, and checks
 * order, pacing, listener bookkeeping and shutdown. A recording listener stores each message with
 * its arrival time; a test posts, waits until the listener has seen enough, and then inspects the
 * record. Intervals are chosen per test: short ones to get through many messages, a very long one
 * to keep them queued.
 */
#include "base/CMessageCenter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Records what it is handed; copies the payload, since the block is freed after the call.
class RecordingListener : public IMessageListener {
public:
    // The order list is optional and may be shared by several listeners. Each listener locks only
    // its own mutex, so sharing the list relies on the center calling listeners one after another.
    explicit RecordingListener(std::vector<std::string>* order = nullptr, std::string name = {})
        : m_order(order), m_name(std::move(name))
    {
    }
    void OnMessage(const MessageBlock* message) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_types.push_back(message->type);
        // Built from pointer and size, so payloads with zero bytes, such as raw integers, are kept
        // whole.
        m_payloads.emplace_back(reinterpret_cast<const char*>(message->Payload()), message->size);
        m_times.push_back(Clock::now());
        if (m_order) m_order->push_back(m_name);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_types.size();
    }
    // Polls instead of blocking, so a message that never comes fails the test after the limit
    // rather than hanging it. The count is taken once more at the end to include one that arrived
    // just at the deadline.
    bool WaitFor(size_t count, std::chrono::milliseconds limit)
    {
        auto end = Clock::now() + limit;
        while (Count() < count && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Count() >= count;
    }
    // Guards the records during delivery. The tests read the vectors without it, but only after
    // WaitFor has seen the last message they expect.
    std::mutex m_mutex;
    std::vector<uint32_t> m_types;
    std::vector<std::string> m_payloads;
    std::vector<Clock::time_point> m_times;
    std::vector<std::string>* m_order;
    std::string m_name;
};

TEST(MessageCenterTest, DeliversOneMessagePerIntervalOldestFirst)
{
    constexpr uint32_t kInterval = 40;
    CMessageCenter center(kInterval);
    RecordingListener listener;
    ASSERT_TRUE(center.AddListener(7, &listener));
    for (uint32_t i = 0; i < 10; ++i) {
        std::string payload = "message " + std::to_string(i);
        center.PostMessage(i, payload.data(), static_cast<uint32_t>(payload.size()));
    }
    ASSERT_TRUE(listener.WaitFor(10, std::chrono::seconds(10)));
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(listener.m_types[i], i);
        EXPECT_EQ(listener.m_payloads[i], "message " + std::to_string(i));
    }
    for (size_t i = 1; i < 10; ++i)
        EXPECT_GE(listener.m_times[i] - listener.m_times[i - 1], std::chrono::milliseconds(kInterval - 5))
            << "two messages in one interval";
    EXPECT_EQ(center.QueuedCount(), 0u);
    // The listener is declared after the center and is destroyed before it, so it is taken out
    // first.
    center.RemoveListener(7);
}

TEST(MessageCenterTest, ListenersInIdOrderAndTheirBookkeeping)
{
    CMessageCenter center(10);
    std::vector<std::string> order;
    RecordingListener high(&order, "high"), low(&order, "low"), other(&order, "other");
    EXPECT_TRUE(center.AddListener(9, &high));
    EXPECT_TRUE(center.AddListener(2, &low));
    EXPECT_FALSE(center.AddListener(9, &other));  // the first one stays
    EXPECT_FALSE(center.AddListener(3, nullptr));
    EXPECT_EQ(center.GetListener(9), &high);
    EXPECT_EQ(center.GetListener(3), nullptr);
    center.RemoveListener(42);  // never added: nothing changes
    EXPECT_EQ(center.GetListener(2), &low);

    center.PostMessage(kMessageVolumeReadFailed, nullptr, 0);
    // Waiting for the listener with id 9 is enough: id 2 is served before it, so both names are in
    // the list by then.
    ASSERT_TRUE(high.WaitFor(1, std::chrono::seconds(5)));
    EXPECT_EQ(order, (std::vector<std::string>{"low", "high"}));

    // SetListener takes over an id already in use, where AddListener refuses it. The counts of
    // high and low must then stay at 1.
    center.SetListener(9, &other);  // replaces
    center.RemoveListener(2);
    center.PostMessage(5, "x", 1);
    ASSERT_TRUE(other.WaitFor(1, std::chrono::seconds(5)));
    EXPECT_EQ(high.Count(), 1u);
    EXPECT_EQ(low.Count(), 1u);
    EXPECT_EQ(other.m_payloads[0], "x");
}

TEST(MessageCenterTest, PostsFromManyThreadsAllArriveAndNothingAfterStop)
{
    CMessageCenter center(1);
    RecordingListener listener;
    ASSERT_TRUE(center.AddListener(1, &listener));
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        // The type carries the thread number and the payload the bytes of that thread's running
        // index, so order can be checked per thread.
        threads.emplace_back([&center, t] {
            for (uint32_t i = 0; i < 50; ++i) center.PostMessage(t, &i, sizeof i);
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(listener.WaitFor(200, std::chrono::seconds(10)));
    // Threads may interleave freely: the arrivals (0, 0), (2, 0), (0, 1), as type and value, pass
    // because each type counts up by itself.
    std::vector<uint32_t> next(4, 0);  // each thread's messages arrive in the order it posted them
    for (size_t k = 0; k < listener.m_types.size(); ++k) {
        uint32_t value;
        ASSERT_EQ(listener.m_payloads[k].size(), sizeof value);
        memcpy(&value, listener.m_payloads[k].data(), sizeof value);
        EXPECT_EQ(value, next[listener.m_types[k]]++);
    }

    // A post after Stop must not be queued, since it would wait there for a delivery that no
    // longer comes.
    center.Stop();
    center.PostMessage(3, "late", 4);
    EXPECT_EQ(center.QueuedCount(), 0u);
    center.PostMessage(3, nullptr, 4);  // a size without bytes is refused, not read
}

TEST(MessageCenterTest, QueuedMessagesAreFreedWhenTheCentreEnds)
{
    // Under the address sanitizer a block that is not freed shows up as a leak.
    auto start = Clock::now();
    {
        // With a minute between deliveries at most one of the ten messages can leave the queue
        // before the count, hence at least 9. The rest are still queued when the center is
        // destroyed.
        CMessageCenter center(60000);
        for (uint32_t i = 0; i < 10; ++i) center.PostMessage(i, "payload", 7);
        EXPECT_GE(center.QueuedCount(), 9u);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "stop must not wait out the interval";
}

TEST(MessageCenterTest, ProcessCentreIsOneAndLivesOn)
{
    // Both calls must return the same pointer. The test does not delete it and leaves no listener
    // behind, so later users in this process find it working.
    CMessageCenter* center = GetMessageCenter();
    ASSERT_NE(center, nullptr);
    EXPECT_EQ(GetMessageCenter(), center);
    center->PostMessage(kMessageVolumeReadFailed, "sda1", 4);  // no listener: freed undelivered
    center->RemoveListener(1);
}

}  // namespace
