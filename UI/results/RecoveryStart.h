#pragma once
// The decisions of a recovery's start and follow-up, apart from panels and windows: the checks of a
// destination folder in their fixed order, and what a "DoRecovery" notification does.

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

enum class DestinationVerdict {
    kStart,          // every check passed
    kNotWritable,    // the folder cannot be written (checked first)
    kSameDevice,     // the folder lies on the scanned device: refused
    kUnknownDevice,  // the device behind the folder cannot be told: refused like the scanned device
    kNoSpace,        // free space at or below the checked size plus 5 %: refused
};

// How the checks look at a folder; tests give their own.
struct DestinationProbe {
    std::function<bool(const QString&)> writable;
    // 0 another device, 1 the scanned device, 2 a device that cannot be told (also when the folder
    // cannot be examined).
    std::function<int(const QString&)> sameDevice;
    // The free bytes of the file system holding the folder; none when they cannot be read.
    std::function<std::optional<uint64_t>(const QString&)> freeBytes;
};

// The system's answers: writable by this process and, when it runs as root for a user, by that user
// too, on a file system mounted writable; the bridge's same-device answer; statvfs's free bytes.
DestinationProbe SystemDestinationProbe();
bool WritableForInvokingUser(const QString& folder);

// The checked size plus 5 %, in whole bytes (saturating instead of wrapping near 2^64).
uint64_t RecoverySpaceLimit(uint64_t selectedBytes);

// The first check that fails decides. A folder on the scanned device (or on one that cannot be told
// from it) is refused whatever its free space: recovered files written there would overwrite the
// deleted files still to be recovered. Every verdict but kStart refuses.
DestinationVerdict CheckRecoveryDestination(const DestinationProbe& probe, const QString& folder,
                                            uint64_t selectedBytes);

// What one "DoRecovery" notification does.
enum class RecoveryStep {
    kOpenProgressWindow,  // running and no window yet
    kNothing,             // the window follows by itself, or the end was handled already
    kFinish,              // ended and not handled: close the window, show the finished window
};
RecoveryStep DecideRecoveryStep(bool recoveryRunning, bool progressWindowOpen, bool endHandled);
