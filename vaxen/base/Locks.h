#pragma once
// Small lock classes shared by the engine and the bridge. They are thin on
// purpose: no timeouts, no ownership checks. A cond_locker wait does not
// re-check a condition; callers keep their own state under a mutex and loop.

#include <pthread.h>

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
