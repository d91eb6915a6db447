#pragma once
// A short spin before a sleep, for hand-overs between two threads that come every few
// hundred microseconds: a sleep and a wake-up on every hand-over would cost more than
// the wait. Callers spin first and go to their own condition variable if it was not
// enough, so nothing is ever lost by spinning.

#include <sched.h>

#include <chrono>

// False when the process may run on one processor only: there a spin just keeps the
// thread it waits for from running.
inline bool SpinningHelps()
{
    static const bool helps = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
    }();
    return helps;
}

// Spins for up to `time` until ready() holds. True when it did.
template <typename Ready>
bool SpinUntil(Ready ready, std::chrono::microseconds time = std::chrono::microseconds(100))
{
    if (!SpinningHelps()) return ready();
    const auto end = std::chrono::steady_clock::now() + time;
    for (unsigned i = 0;; ++i) {
        if (ready()) return true;
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= end) return false;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}
