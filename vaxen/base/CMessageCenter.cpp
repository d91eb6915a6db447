/*
 * Queues copies of posted messages and delivers them to the registered listeners on a thread of
 * its own. PostMessage appends a block, and Run takes one per turn, passes it to the listeners in
 * order of id, frees it and then sleeps for the interval. Stop ends the thread, and messages still
 * queued then are freed undelivered.
 */
#include "base/CMessageCenter.h"

#include "base/Locks.h"

#include <chrono>
#include <cstring>
#include <new>

namespace {

// One lock for the listener maps, queues and current messages of every instance. Never destroyed,
// so a delivery thread still running at exit never finds it gone.
mutex_locker& CenterLock()
{
    static mutex_locker& lock = *new mutex_locker;
    return lock;
}

}  // namespace

CMessageCenter::CMessageCenter(uint32_t intervalMs) : m_intervalMs(intervalMs)
{
    // The new thread blocks on this lock in Run until the constructor has set m_running.
    autolocker<mutex_locker> guard(&CenterLock());
    m_stop = false;
    if (!m_running) {
        for (MessageBlock* block : m_queue) FreeBlock(block);
        m_queue.clear();
        m_thread = std::thread(&CMessageCenter::Run, this);
        m_running = true;
    }
}

CMessageCenter::~CMessageCenter()
{
    // Must come before the lock is taken: the delivery thread needs that lock to finish, so
    // joining while holding it would deadlock.
    Stop();
    autolocker<mutex_locker> guard(&CenterLock());
    for (MessageBlock* block : m_queue) FreeBlock(block);
    m_queue.clear();
    m_listeners.clear();
}

void CMessageCenter::FreeBlock(MessageBlock* block)
{
    if (!block) return;
    // Matches the raw allocation and placement new in PostMessage.
    block->~MessageBlock();
    ::operator delete(block);
}

void CMessageCenter::PostMessage(uint32_t type, const void* payload, uint32_t size)
{
    if (size != 0 && !payload) return;
    autolocker<mutex_locker> guard(&CenterLock());
    if (!m_running || m_stop) return;
    // Header and payload share one allocation, with the payload starting right after the header.
    // The caller may reuse its buffer on return; when memory runs out the message is dropped.
    void* memory = ::operator new(sizeof(MessageBlock) + size, std::nothrow);
    if (!memory) return;
    MessageBlock* block = new (memory) MessageBlock{type, size};
    if (size) memcpy(reinterpret_cast<uint8_t*>(block + 1), payload, size);
    m_queue.push_back(block);
}

bool CMessageCenter::AddListener(int32_t id, IMessageListener* listener)
{
    if (!listener) return false;
    autolocker<mutex_locker> guard(&CenterLock());
    // emplace leaves an id already in use as it was and returns false; SetListener replaces it.
    return m_listeners.emplace(id, listener).second;
}

void CMessageCenter::RemoveListener(int32_t id)
{
    autolocker<mutex_locker> guard(&CenterLock());
    m_listeners.erase(id);
}

IMessageListener* CMessageCenter::GetListener(int32_t id)
{
    autolocker<mutex_locker> guard(&CenterLock());
    auto found = m_listeners.find(id);
    return found == m_listeners.end() ? nullptr : found->second;
}

void CMessageCenter::SetListener(int32_t id, IMessageListener* listener)
{
    autolocker<mutex_locker> guard(&CenterLock());
    m_listeners[id] = listener;
}

size_t CMessageCenter::QueuedCount()
{
    autolocker<mutex_locker> guard(&CenterLock());
    return m_queue.size();
}

void CMessageCenter::Stop()
{
    {
        // Setting the flag under the sleep mutex keeps it from falling between Run's test of
        // m_stop and its wait, where the wake-up would be lost and Stop would sit out the
        // interval.
        std::lock_guard<std::mutex> sleepGuard(m_sleepMutex);
        m_stop = true;
    }
    m_sleep.notify_all();
    // A thread cannot join itself, so the join is skipped on the delivery thread.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    autolocker<mutex_locker> guard(&CenterLock());
    m_running = false;
}

void CMessageCenter::Run()
{
    while (!m_stop) {
        {
            autolocker<mutex_locker> guard(&CenterLock());
            if (!m_queue.empty()) {
                m_current = m_queue.front();
                m_queue.pop_front();
                // Listeners run with the center lock held, so a slow one holds up posting from
                // other threads. The block is freed right afterwards, so a listener must copy what
                // it wants to keep.
                for (auto& [id, listener] : m_listeners)
                    if (listener) listener->OnMessage(m_current);
                FreeBlock(m_current);
                m_current = nullptr;
            }
        }
        std::unique_lock<std::mutex> sleepLock(m_sleepMutex);
        // The center lock is already released here, so posting goes on during the sleep. At 100
        // ms, five queued messages take at least 400 ms to go out.
        m_sleep.wait_for(sleepLock, std::chrono::milliseconds(m_intervalMs),
                         [this] { return m_stop.load(); });
    }
    autolocker<mutex_locker> guard(&CenterLock());
    for (MessageBlock* block : m_queue) FreeBlock(block);
    m_queue.clear();
}

CMessageCenter* GetMessageCenter()
{
    // Never destroyed, so no join happens at exit.
    static CMessageCenter& center = *new CMessageCenter;
    return &center;
}
