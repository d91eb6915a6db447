/*
 * Runs the lock wrappers and the engine log under real threads and checks results that hold only
 * if the locking works. Most tests let several threads change plain, non-atomic data under a lock,
 * join them and compare the total with the exact expected number. The guards are scoped objects,
 * so leaving a block is what releases the lock, also when an exception leaves it.
 */
#include "base/EngineLog.h"
#include "base/Locks.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(LocksTest, AutolockerSerialisesThreadsAndUnlocksOnAnException)
{
    mutex_locker lock;
    // A plain long on purpose: without the lock, increments from two threads could overwrite each
    // other and the total would fall short of 4 * 20000 = 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                autolocker<mutex_locker> guard(&lock);
                ++counter;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 80000);

    try {
        autolocker<mutex_locker> guard(&lock);
        throw std::runtime_error("leave the scope");
    } catch (const std::runtime_error&) {
    }
    // A trylock on a mutex still held would return an error instead of blocking the test. Success
    // means this thread now owns the mutex, hence the unlock that follows.
    ASSERT_EQ(pthread_mutex_trylock(lock.native()), 0);  // free again
    lock.unlock();
}

TEST(LocksTest, LogMutexIsRecursiveAndKeepsOtherThreadsOutUntilFullyReleased)
{
    LogMutex mutex;
    // A zero pthread_t stands for "no holder", both before the first lock and after the last
    // unlock.
    EXPECT_EQ(mutex.holder(), pthread_t{});
    mutex.lock();
    {
        LogMutexGuard again(&mutex);  // the holder may take it again
        EXPECT_TRUE(pthread_equal(mutex.holder(), pthread_self()));
    }
    EXPECT_TRUE(pthread_equal(mutex.holder(), pthread_self()));  // still held by the outer lock

    std::atomic<bool> got{false};
    std::thread other([&] {
        LogMutexGuard guard(&mutex);
        got = true;
    });
    // Gives the other thread time to reach the lock. A slow start cannot fail the test, since the
    // flag stays false as long as this thread holds the mutex.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    mutex.unlock();
    other.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(mutex.holder(), pthread_t{});
    LogMutexGuard none(nullptr);  // a null mutex is simply not locked
}

TEST(LocksTest, LinesFromManyThreadsStayWhole)
{
    kvtest::TempDir dir;
    SetEngineLogFolder(dir.path());
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // 100 lines each: the log keeps the first 100 lines of a kind (the same text but for its
        // numbers) and counts the rest.
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                WriteLog("thread %d line %d %s\r\n", t, i, std::string(100, 'a' + t).c_str());
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The folder setting outlives this test's objects, so it is cleared while the directory still
    // exists.
    SetEngineLogFolder({});

    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(dir.File("kestrova.log"));
    std::string file(bytes.begin(), bytes.end());
    std::istringstream lines(file);
    std::string text;
    int count = 0;
    while (std::getline(lines, text)) {
        int hour, minute, second, thread, index, used = 0;
        ASSERT_EQ(sscanf(text.c_str(), "%2d:%2d:%2d thread %d line %d %n", &hour, &minute, &second, &thread,
                         &index, &used),
                  5)
            << text;
        ASSERT_TRUE(thread >= 0 && thread < 4) << text;
        EXPECT_EQ(text.substr(static_cast<size_t>(used)),
                  std::string(100, static_cast<char>('a' + thread)) + "\r");
        ++count;
    }
    EXPECT_EQ(count, 400);
}

TEST(LocksTest, ConditionWithAMutexHandsOverEveryItem)
{
    mutex_cond_locker cond;
    std::vector<int> queue;
    bool done = false;
    long sum = 0;
    std::thread consumer([&] {
        cond.lock();
        for (;;) {
            while (queue.empty() && !done) cond.Wait();
            // Checked only once the queue is empty, so items pushed before done was set are still
            // consumed. The sum is then 1000 * 1001 / 2 = 500500, whatever order they are taken
            // in.
            if (queue.empty() && done) break;
            sum += queue.back();
            queue.pop_back();
        }
        cond.unlock();
    });
    for (int i = 1; i <= 1000; ++i) {
        cond.lock();
        queue.push_back(i);
        cond.Signal();
        cond.unlock();
    }
    // Setting done under the lock keeps it from slipping in between the consumer's test of the
    // flag and its wait, which would lose the wakeup.
    cond.lock();
    done = true;
    cond.Broadcast();
    cond.unlock();
    consumer.join();
    EXPECT_EQ(sum, 500500);
}

TEST(LocksTest, WritersExcludeReaders)
{
    rwlock_locker lock;
    std::atomic<int> readers{0};
    long value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Thread 0 is the only writer, so value must end at 2000. The other three raise
                // readers while inside and yield there, which gives a wrongly admitted writer a
                // chance to see a number above 0.
                if (t == 0) {
                    write_autolocker guard(&lock);
                    EXPECT_EQ(readers.load(), 0);
                    ++value;
                } else {
                    read_autolocker guard(&lock);
                    ++readers;
                    std::this_thread::yield();
                    --readers;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(value, 2000);
}

}  // namespace
