#include "ops/QVResultTreeLock.h"

#include <atomic>

namespace {

// Per thread: how deep its read and write guards nest.
thread_local int t_readDepth = 0;
thread_local int t_writeDepth = 0;

std::atomic<uint64_t> g_generation{0};

}  // namespace

std::shared_mutex& QVResultTreeLock::Mutex()
{
    // Never destroyed: the process-wide scan operation takes it in its own destructor at exit.
    static auto* mutex = new std::shared_mutex();
    return *mutex;
}

QVResultTreeLock::ReadGuard::ReadGuard()
{
    if (t_readDepth == 0 && t_writeDepth == 0) {
        Mutex().lock_shared();
        m_locked = true;
    }
    ++t_readDepth;
}

QVResultTreeLock::ReadGuard::~ReadGuard()
{
    --t_readDepth;
    if (m_locked) Mutex().unlock_shared();
}

QVResultTreeLock::WriteGuard::WriteGuard()
{
    if (t_writeDepth == 0) {
        if (t_readDepth > 0) {
            // This thread's outer read guard holds the lock shared: trade it for the exclusive hold.
            Mutex().unlock_shared();
            m_upgraded = true;
        }
        Mutex().lock();
        m_locked = true;
    }
    ++t_writeDepth;
}

QVResultTreeLock::WriteGuard::~WriteGuard()
{
    --t_writeDepth;
    if (!m_locked) return;
    Mutex().unlock();
    if (m_upgraded) Mutex().lock_shared();
}

bool QVResultTreeLock::IsHeldByThisThread()
{
    return t_readDepth > 0 || t_writeDepth > 0;
}

bool QVResultTreeLock::IsHeldExclusiveByThisThread()
{
    return t_writeDepth > 0;
}

uint64_t QVResultTreeLock::Generation()
{
    return g_generation.load(std::memory_order_acquire);
}

void QVResultTreeLock::BumpGeneration()
{
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}
