#pragma once
// For a quick scan's walk of folders: the folders whose reads went unanswered (the device silent or
// slow past the read timeout, not a sector that failed) are held and asked again once the device
// answers. This tells the walk when that is.

#include <chrono>
#include <cstdint>

class IProgress;
class IStorageDevice;

// Whether this thread's reads met a stall (a read given up on at the timeout, or refused unasked while
// the device held such reads) since the count was taken (ThisThreadDeviceReads().stalls).
bool StalledSince(uint64_t stallsBefore);
uint64_t ThisThreadStalls();

// The moment a walk last held a folder for the device's answer.
struct UnansweredHold {
    std::chrono::steady_clock::time_point at{};
    void Note();
};

// How many times a walk waits for the device and asks what it held again: a device that answers,
// then holds the same reads once more, costs a few waits, not one for every answer.
inline constexpr int kAskAgainRounds = 4;

// A hold that nothing after it asks again (the end of a scan) waits for a device that keeps silent
// until the oldest read it holds has waited this many silence windows: a stick that hangs for
// minutes, then answers, gives what it held.
inline constexpr int kLastHoldWindows = 5;

enum class DeviceAnswer { kAnswers, kSilent, kStopped };
// Waits until device holds no read unanswered any more or has answered one since the last hold:
// kAnswers. A progress sink that pauses the scan for the silence meanwhile holds the wait (its
// IsContinue), and a resume waits anew; kStopped when it stops the scan. Without an answer within the
// silence window and a second of running time, and (heldWindows not 0) before the oldest read the
// device holds has waited heldWindows silence windows (at most that many windows more): kSilent.
DeviceAnswer AwaitDeviceAnswer(IStorageDevice* device, IProgress* progress, const UnansweredHold& hold,
                               int heldWindows = 0);
