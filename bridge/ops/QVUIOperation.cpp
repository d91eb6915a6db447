/*
 * Runs the state machine through which one thread steers another's long work. The worker asks
 * IsContinue, which holds it while paused; PauseOrResume, StopOperation and SetState change the
 * state under m_mutex, then raise a wake count under m_wakeMutex so that the waiter looks again. A
 * separate process-wide count of running threads lets destructors wait for them at exit.
 */
#include "ops/QVUIOperation.h"

#include <chrono>

namespace {
// Longest sleep between two looks at a paused state; a run that becomes superseded without any
// wake is still noticed after it.
constexpr auto kPausePoll = std::chrono::milliseconds(80);

struct ThreadCount {
    std::mutex mutex;
    std::condition_variable ended;
    uint64_t running = 0;
};

// Never destroyed: threads may count themselves out while the static destructors run.
ThreadCount& Threads()
{
    static ThreadCount* const threads = new ThreadCount();
    return *threads;
}
}  // namespace

void QVUIOperation::ThreadStarted()
{
    std::lock_guard<std::mutex> guard(Threads().mutex);
    ++Threads().running;
}

void QVUIOperation::ThreadEnded()
{
    {
        std::lock_guard<std::mutex> guard(Threads().mutex);
        // The count is unsigned: taking one from 0 would wrap to a huge number, and WaitForThreads
        // would then use up its whole limit.
        if (Threads().running > 0) --Threads().running;
    }
    Threads().ended.notify_all();
}

bool QVUIOperation::WaitForThreads(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> wait(Threads().mutex);
    // Returns at once when nothing runs; at the limit the result is the condition's value at that
    // moment.
    return Threads().ended.wait_for(wait, limit, [] { return Threads().running == 0; });
}

bool QVUIOperation::IsContinue()
{
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> wake(m_wakeMutex);
            // Read before the state, so no change is lost: if seen is 5 and a resume comes after
            // the look below, the count is 6 and the wait ends immediately. Read afterwards, that
            // resume would go unnoticed until the poll time ran out.
            seen = m_wakeCount;
        }
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            if (IsSuperseded()) return false;
            if (m_state != kOperationPaused) return m_state == kOperationRunning;
        }
        std::unique_lock<std::mutex> wait(m_wakeMutex);
        m_wake.wait_for(wait, kPausePoll, [&] { return m_wakeCount != seen; });
    }
}

bool QVUIOperation::IsBuildResults()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_buildResults != 0;
}

void QVUIOperation::WakeWaiters()
{
    {
        std::lock_guard<std::mutex> wake(m_wakeMutex);
        ++m_wakeCount;
    }
    m_wake.notify_all();
}

QVOperationState QVUIOperation::GetState()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_state;
}

void QVUIOperation::SetState(QVOperationState state)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        m_state = state;
    }
    WakeWaiters();
}

uint32_t QVUIOperation::IsChanged()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_changed;
}

void QVUIOperation::SetChanged(uint32_t changed)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_changed = changed;
}

void QVUIOperation::SetBuildResults(uint32_t build)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_buildResults = build;
}

ProgressRecord QVUIOperation::GetProgressRecord()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_record;
}

void QVUIOperation::SetProgressRecord(ProgressRecord record)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_record = record;
}

void QVUIOperation::SetStartTime(time_t when)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_startTime = when;
}

void QVUIOperation::SetLastUpdateTime(time_t when)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_lastUpdateTime = when;
}

int64_t QVUIOperation::GetElapsedSeconds()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Start 100 and last update 160 give 60; the result is negative while the last update is older
    // than the start.
    return static_cast<int64_t>(m_lastUpdateTime) - static_cast<int64_t>(m_startTime);
}

bool QVUIOperation::IsOperationStopped()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_state == kOperationIdle || m_state == kOperationStopped;
}

void QVUIOperation::PauseOrResume()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        if (m_state == kOperationRunning) {
            m_state = kOperationPaused;
        } else if (m_state == kOperationPaused) {
            m_state = kOperationRunning;
        }
    }
    WakeWaiters();
}

void QVUIOperation::SetRunningUnlessHeld()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        // Tested and set under one hold, so a pause or stop from another thread cannot slip in
        // between and be overwritten. Nothing changed here, so no wake is needed.
        if (m_state == kOperationPaused || m_state == kOperationStopRequested) return;
        m_state = kOperationRunning;
    }
    WakeWaiters();
}

void QVUIOperation::StopOperation(uint32_t deviceGone)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        // An idle operation stays idle: a late stop request would otherwise make
        // IsOperationStopped answer false with no worker left to end it.
        if (m_state != kOperationIdle) {
            m_state = kOperationStopRequested;
            // What was found is kept whatever ended the scan (the user, a medium attached or removed):
            // the results stay, and can be saved, until the next scan starts.
            (void)deviceGone;
            m_buildResults = 1;
        }
        m_changed = 1;
    }
    WakeWaiters();
}
