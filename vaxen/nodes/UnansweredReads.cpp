#include "nodes/UnansweredReads.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "devices/DeviceIo.h"
#include "devices/IStorageDevice.h"
#include "nodes/IProgress.h"

uint64_t ThisThreadStalls()
{
    return ThisThreadDeviceReads().stalls;
}

bool StalledSince(uint64_t stallsBefore)
{
    return ThisThreadDeviceReads().stalls != stallsBefore;
}

void UnansweredHold::Note()
{
    at = std::chrono::steady_clock::now();
}

DeviceAnswer AwaitDeviceAnswer(IStorageDevice* device, IProgress* progress, const UnansweredHold& hold,
                               int heldWindows)
{
    using Clock = std::chrono::steady_clock;
    const Clock::duration grace = DeviceSilenceWindow() + std::chrono::seconds(1);
    const int64_t heldMs = std::max(heldWindows, 0) * static_cast<int64_t>(DeviceSilenceWindow().count());
    Clock::time_point deadline = hold.at + grace;
    for (;;) {
        const Clock::time_point asked = Clock::now();
        if (progress && !progress->IsContinue()) return DeviceAnswer::kStopped;
        const Clock::time_point now = Clock::now();
        // The scan was paused (for the silence): the resume gives the device a window anew.
        if (now - asked > std::chrono::milliseconds(250)) deadline = now + grace;
        if (!device || device->LongestUnansweredReadMs(nullptr) == 0 || device->AnsweredSince(hold.at))
            return DeviceAnswer::kAnswers;
        // A read held as long is answered no more for waiting; nor is any this long past the window.
        if (now >= deadline && (device->LongestUnansweredReadMs(nullptr) >= heldMs ||
                                now >= deadline + std::chrono::milliseconds(heldMs)))
            return DeviceAnswer::kSilent;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
