/*
 * Holds one process-wide delay in an atomic and hands its current value to a tree builder on
 * request.
 */
#include "recovery/ScanAnnounceDelay.h"

#include <algorithm>
#include <atomic>

#include "nodes/CDirectoryTreeBuilder.h"

namespace {

// Milliseconds, or -1 for the builder's default.
std::atomic<long long> g_delay{-1};

}  // namespace

void SetScanAnnounceDelay(std::optional<std::chrono::milliseconds> delay)
{
    // A negative delay becomes 0, because -1 is kept to mean that none is set.
    g_delay = delay ? std::max<long long>(0, delay->count()) : -1;
}

void ApplyScanAnnounceDelay(IDirectoryTreeBuilder* builder)
{
    const long long delay = g_delay;
    auto* tree = dynamic_cast<CDirectoryTreeBuilder*>(builder);
    if (delay >= 0 && tree) tree->SetAnnounceDelay(std::chrono::milliseconds(delay));
}
