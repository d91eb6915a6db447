#pragma once
// Small lock classes shared by the engine and the bridge. They are thin on
// purpose: no timeouts, no ownership checks. A cond_locker wait does not
// re-check a condition; callers keep their own state under a mutex and loop.

#include <pthread.h>

#include <atomic>

class none_copyable {
public:
    none_copyable() = default;
    virtual ~none_copyable() = default;
    none_copyable(const none_copyable&) = delete;
    none_copyable& operator=(const none_copyable&) = delete;
};

class mutex_locker : public none_copyable {
public:
    mutex_locker() { pthread_mutex_init(&m_mutex, nullptr); }
    ~mutex_locker() override { pthread_mutex_destroy(&m_mutex); }
    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }
    pthread_mutex_t* native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

template <typename Lock = mutex_locker>
class autolocker : public none_copyable {
public:
    explicit autolocker(Lock* lock) : m_lock(lock)
    {
        if (m_lock) m_lock->lock();
    }
    ~autolocker() override
    {
        if (m_lock) m_lock->unlock();
    }

private:
    Lock* m_lock;
};

class cond_locker : public none_copyable {
public:
    cond_locker()
    {
        pthread_cond_init(&m_cond, nullptr);
        pthread_mutex_init(&m_mutex, nullptr);
    }
    ~cond_locker() override
    {
        pthread_mutex_destroy(&m_mutex);
        pthread_cond_destroy(&m_cond);
    }
    // Waits once; a signal sent while nobody waits is lost.
    void Wait()
    {
        pthread_mutex_lock(&m_mutex);
        pthread_cond_wait(&m_cond, &m_mutex);
        pthread_mutex_unlock(&m_mutex);
    }
    void Signal() { pthread_cond_signal(&m_cond); }
    pthread_mutex_t* mutex() { return &m_mutex; }
    pthread_cond_t* cond() { return &m_cond; }

private:
    pthread_cond_t m_cond;
    pthread_mutex_t m_mutex;
};

// The engine log's lock: a recursive mutex that also records the thread holding it (0 when free), so
// a thread that logs from inside a log call goes on instead of deadlocking.
class LogMutex : public none_copyable {
public:
    LogMutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&m_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~LogMutex() override { pthread_mutex_destroy(&m_mutex); }
    void lock()
    {
        pthread_mutex_lock(&m_mutex);
        ++m_depth;
        m_holder.store(pthread_self(), std::memory_order_relaxed);
    }
    // The holder is cleared when the outermost lock is released.
    void unlock()
    {
        if (--m_depth == 0) m_holder.store(0, std::memory_order_relaxed);
        pthread_mutex_unlock(&m_mutex);
    }
    pthread_t holder() const { return m_holder.load(std::memory_order_relaxed); }

private:
    pthread_mutex_t m_mutex;
    std::atomic<pthread_t> m_holder{0};
    unsigned m_depth = 0;  // guarded by m_mutex
};

// Scoped guard of a LogMutex; a null mutex is not locked.
class LogMutexGuard : public none_copyable {
public:
    explicit LogMutexGuard(LogMutex* mutex) : m_mutex(mutex)
    {
        if (m_mutex) m_mutex->lock();
    }
    ~LogMutexGuard() override
    {
        if (m_mutex) m_mutex->unlock();
    }

private:
    LogMutex* m_mutex;
};

// A reader-writer lock with scoped read and write guards.
class rwlock_locker : public none_copyable {
public:
    rwlock_locker() { pthread_rwlock_init(&m_lock, nullptr); }
    ~rwlock_locker() override { pthread_rwlock_destroy(&m_lock); }
    void read_lock() { pthread_rwlock_rdlock(&m_lock); }
    void write_lock() { pthread_rwlock_wrlock(&m_lock); }
    void unlock() { pthread_rwlock_unlock(&m_lock); }

private:
    pthread_rwlock_t m_lock;
};

class read_autolocker : public none_copyable {
public:
    explicit read_autolocker(rwlock_locker* lock) : m_lock(lock)
    {
        if (m_lock) m_lock->read_lock();
    }
    ~read_autolocker() override
    {
        if (m_lock) m_lock->unlock();
    }

private:
    rwlock_locker* m_lock;
};

class write_autolocker : public none_copyable {
public:
    explicit write_autolocker(rwlock_locker* lock) : m_lock(lock)
    {
        if (m_lock) m_lock->write_lock();
    }
    ~write_autolocker() override
    {
        if (m_lock) m_lock->unlock();
    }

private:
    rwlock_locker* m_lock;
};

// A mutex with a condition, used the ordinary way: lock, re-check your state in a loop around Wait
// (which waits without a deadline and returns with the mutex held again), unlock.
class mutex_cond_locker : public none_copyable {
public:
    mutex_cond_locker()
    {
        pthread_mutex_init(&m_mutex, nullptr);
        pthread_cond_init(&m_cond, nullptr);
    }
    ~mutex_cond_locker() override
    {
        pthread_cond_destroy(&m_cond);
        pthread_mutex_destroy(&m_mutex);
    }
    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }
    // Caller holds the mutex.
    void Wait() { pthread_cond_wait(&m_cond, &m_mutex); }
    void Signal() { pthread_cond_signal(&m_cond); }
    void Broadcast() { pthread_cond_broadcast(&m_cond); }

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
};
