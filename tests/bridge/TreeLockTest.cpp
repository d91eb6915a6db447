// The result-tree lock: guards nest on one thread (a write inside a read trades the shared hold for the
// exclusive one and back), writers exclude readers of other threads, and the generation counts
// releases of whole trees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ops/QVResultTreeLock.h"

namespace {

using namespace std::chrono_literals;

TEST(TreeLockTest, GuardsNestAndWritersExcludeOtherThreads)
{
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    auto otherReader = [&] {
        QVResultTreeLock::ReadGuard read;
        if (inside.load() != 0) overlap = true;
    };
    {
        QVResultTreeLock::ReadGuard outer;
        EXPECT_TRUE(QVResultTreeLock::IsHeldByThisThread());
        EXPECT_FALSE(QVResultTreeLock::IsHeldExclusiveByThisThread());
        std::thread reader;
        {
            QVResultTreeLock::ReadGuard inner;   // takes nothing more
            QVResultTreeLock::WriteGuard write;  // trades the shared hold for the exclusive one
            EXPECT_TRUE(QVResultTreeLock::IsHeldExclusiveByThisThread());
            inside = 1;
            reader = std::thread(otherReader);
            std::this_thread::sleep_for(50ms);  // the reader waits for the write to end
            {
                QVResultTreeLock::WriteGuard again;  // nested: nothing more
                QVResultTreeLock::ReadGuard readInWrite;
            }
            inside = 0;
        }
        EXPECT_FALSE(QVResultTreeLock::IsHeldExclusiveByThisThread());
        EXPECT_TRUE(QVResultTreeLock::IsHeldByThisThread());
        reader.join();  // readers share the lock with this thread's outer guard
    }
    EXPECT_FALSE(QVResultTreeLock::IsHeldByThisThread());
    EXPECT_FALSE(overlap.load());
    // Free again: another thread's writer gets it.
    std::thread([] { QVResultTreeLock::WriteGuard write; }).join();

    const uint64_t before = QVResultTreeLock::Generation();
    QVResultTreeLock::BumpGeneration();
    EXPECT_EQ(QVResultTreeLock::Generation(), before + 1);
}

}  // namespace
