#pragma once
// A mailbox with one delivery thread: any thread posts small typed messages; the thread hands the
// oldest one, about once a second, to every listener in ascending id order and then frees it. Messages
// posted while no delivery thread runs are dropped. The volume device posts kMessageVolumeReadFailed
// when a read fails and removes listener id 1 when it is destroyed.

#include "base/IMessageListener.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

constexpr uint32_t kMessageVolumeReadFailed = 1;

class CMessageCenter {
public:
    // Starts the delivery thread. intervalMs is the pause between two deliveries (tests shorten it).
    explicit CMessageCenter(uint32_t intervalMs = 1000);
    // Stops the thread (within one interval), frees what is queued, forgets the listeners.
    ~CMessageCenter();
    CMessageCenter(const CMessageCenter&) = delete;
    CMessageCenter& operator=(const CMessageCenter&) = delete;

    // Copies type, size and payload into a new block and queues it, only while the thread runs. A
    // null payload with a non-zero size is dropped.
    void PostMessage(uint32_t type, const void* payload, uint32_t size);
    // False for a null listener or an id already present. The listener is not owned.
    bool AddListener(int32_t id, IMessageListener* listener);
    // Removes the listener of that id, if there is one.
    void RemoveListener(int32_t id);
    // The listener of an id, null when none.
    IMessageListener* GetListener(int32_t id);
    // Replaces the listener of an existing id, else adds it.
    void SetListener(int32_t id, IMessageListener* listener);
    // Stops the delivery thread and drops what is queued; later posts are dropped.
    void Stop();
    // Messages waiting for delivery.
    size_t QueuedCount();

private:
    void Run();
    static void FreeBlock(MessageBlock* block);

    std::map<int32_t, IMessageListener*> m_listeners;
    std::deque<MessageBlock*> m_queue;
    MessageBlock* m_current = nullptr;
    std::atomic<bool> m_stop{false};
    bool m_running = false;  // guarded by the process-wide lock
    std::thread m_thread;
    uint32_t m_intervalMs;
    std::mutex m_sleepMutex;  // only for waking the delivery thread early on stop
    std::condition_variable m_sleep;
};

// The process's message centre, made with its thread on first use. It is never destroyed: devices
// may post or remove listeners from their destructors while the process ends.
CMessageCenter* GetMessageCenter();
