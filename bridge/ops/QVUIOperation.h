#pragma once
// Base of the application's long-running operations (scan, recovery, saving a scan result): the
// engine's progress sink, a run state, a changed flag for the poll thread, two times and a copy of
// the last progress record, all behind one recursive mutex.
//
// Threads: the worker calls UpdateProgress, IsContinue and IsBuildResults; the poll thread reads the
// state and the changed flag; the main thread changes the state and copies the record. Every
// accessor takes the mutex; records are copied in and out whole. IsContinue waits while paused
// without holding the mutex.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "nodes/IProgress.h"

enum QVOperationState : uint32_t {
    kOperationIdle = 0,           // idle or finished
    kOperationStopRequested = 1,  // stop requested
    kOperationRunning = 2,
    kOperationPaused = 3,
    kOperationStopped = 4,  // treated like idle; no operation enters it by itself
};

// How long a process-wide operation destroyed at exit waits for the bridge's threads.
constexpr std::chrono::milliseconds kExitThreadWait{3000};

class QVUIOperation : public IProgress {
public:
    QVUIOperation() = default;
    ~QVUIOperation() override = default;
    QVUIOperation(const QVUIOperation&) = delete;
    QVUIOperation& operator=(const QVUIOperation&) = delete;

    // Each subclass stores records its own way.
    int UpdateProgress(const ProgressRecord* record) override = 0;
    // Waits while the state is paused; then true only while running.
    bool IsContinue() override;
    bool IsBuildResults() override;
    virtual uint32_t IsNotifyEnabled() { return 1; }
    virtual void SetNotifyEnabled(uint32_t /*enabled*/) {}

    QVOperationState GetState();
    void SetState(QVOperationState state);
    uint32_t IsChanged();
    void SetChanged(uint32_t changed);
    void SetBuildResults(uint32_t build);
    ProgressRecord GetProgressRecord();
    void SetProgressRecord(ProgressRecord record);
    void SetStartTime(time_t when);
    void SetLastUpdateTime(time_t when);
    // Last-update time minus start time.
    int64_t GetElapsedSeconds();

    // State 0 or 4.
    bool IsOperationStopped();
    // Running becomes paused and paused running; other states stay.
    virtual void PauseOrResume();
    // Running, unless paused or a stop was requested: those hold.
    void SetRunningUnlessHeld();
    // Unless idle: stop requested, and the results found so far are built, also when the device is
    // gone (deviceGone is kept for the callers' record). The changed flag is set in every case.
    virtual void StopOperation(uint32_t deviceGone);

    // The bridge's detached threads (workers and poll threads) count themselves here from before
    // they start until after their last step; the process-wide operations wait for them before they
    // are destroyed at exit, so that no thread still reads an operation being torn down.
    static void ThreadStarted();
    static void ThreadEnded();
    // True when every counted thread ended within the limit.
    static bool WaitForThreads(std::chrono::milliseconds limit);

protected:
    // True, under m_mutex, for a run the operation no longer belongs to (another was asked for since):
    // it does not go on, whatever the state, which is the newer run's.
    virtual bool IsSuperseded() { return false; }

    std::recursive_mutex m_mutex;

private:
    void WakeWaiters();

    // IsContinue looks at the state every 80 ms while paused; a state change wakes it at once.
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    uint64_t m_wakeCount = 0;  // guarded by m_wakeMutex
    time_t m_startTime = 0;
    time_t m_lastUpdateTime = 0;
    QVOperationState m_state = kOperationIdle;
    uint32_t m_buildResults = 1;
    uint32_t m_changed = 0;
    ProgressRecord m_record{};
};
