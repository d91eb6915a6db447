#pragma once
// The one rule for the engine's result trees while the pages look at them.
//
// The scan's tree builder keeps linking found files under folders the pages already show, on the
// worker thread, while the main thread, the search thread, the recovery and the save walk the same
// trees. The node model has no locks (every field is plain), so every thread follows this rule:
// - Shared (ReadGuard): walking child and sibling chains, reading show and check states and the
//   shown-children and checked counts.
// - Exclusive (WriteGuard): the builder's links under handed-over nodes (QVUIScan offers
//   IHandedNodeGuard, so the builder links inside it), every show or check change (they carry counts
//   up and states down the tree), and releasing a scan's trees.
// Fields a node gets before it is handed over (name, size, times, runs, parent link) never change
// afterwards and are read without the lock.
//
// Guards nest on one thread: an inner guard of a thread that already holds the lock takes nothing.
// A write guard inside a read guard of the same thread trades its shared hold for the exclusive one
// and back; what the outer walk holds stays valid because trees are freed only when a new scan starts.
// Order: this lock before an operation's mutex (QVUIScan, QVUIRecovery), never the other way round.

#include <cstdint>
#include <shared_mutex>

class QVResultTreeLock {
public:
    class ReadGuard {
    public:
        ReadGuard();
        ~ReadGuard();
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;

    private:
        bool m_locked = false;
    };

    class WriteGuard {
    public:
        WriteGuard();
        ~WriteGuard();
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;

    private:
        bool m_locked = false;
        bool m_upgraded = false;
    };

    // Whether the calling thread holds the lock shared (or exclusive) / exclusive.
    static bool IsHeldByThisThread();
    static bool IsHeldExclusiveByThisThread();
    // Counts releases of whole trees (bumped under the exclusive lock): a long walk that lets go of the
    // lock between steps checks it did not change before it touches its nodes again.
    static uint64_t Generation();
    static void BumpGeneration();

private:
    static std::shared_mutex& Mutex();
};
