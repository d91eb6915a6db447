/*
 * Keeps one shared progress record moving and hands copies of it to a sink. A start call resets
 * the record, plain calls creep it forward, and a done call closes it with the error code stored
 * since that start.
 */
#include "ops/SaveRestoreProgress.h"

#include <chrono>
#include <mutex>

#include "nodes/IProgress.h"

namespace {

// Guards both the record and the time of the last send.
std::mutex g_mutex;
ProgressRecord g_record{};
std::chrono::steady_clock::time_point g_lastSent{};

}  // namespace

void SaveRestoreProgress(IProgress* sink, bool done, bool start)
{
    ProgressRecord copy;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (start) {
            g_record = ProgressRecord{};
            g_record.kind = kProgressStart;
            g_record.total = 100;
            g_record.done = 5;
            g_lastSent = now;
        } else if (done) {
            g_record.kind = kProgressEnd;
            g_record.done = g_record.total;
        } else {
            // Calls that come too soon leave without touching the record or the sink.
            if (now - g_lastSent < std::chrono::milliseconds(100)) return;
            g_lastSent = now;
            if (g_record.done + 2 < g_record.total) g_record.done += 1;
        }
        copy = g_record;
    }
    // The sink gets a copy after the lock is released, so a slow one does not hold up other
    // callers.
    if (sink) sink->UpdateProgress(&copy);
}

void SaveRestoreError(IProgress* sink, uint32_t code)
{
    {
        // The final "done" record that follows carries the failure too: the last record is what the
        // progress window reads.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_record.code = code;
    }
    ProgressRecord record{};
    record.kind = kProgressEnd;
    record.total = 100;
    record.done = 100;
    record.code = code;
    if (sink) sink->UpdateProgress(&record);
}
