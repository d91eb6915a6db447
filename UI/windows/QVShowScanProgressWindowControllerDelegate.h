#pragma once
// What the recovery progress window tells its owner (the result browser page): the window never
// pauses, resumes or stops a recovery itself.

#include <cstdint>

class QVShowScanProgressWindowControllerDelegate {
public:
    virtual ~QVShowScanProgressWindowControllerDelegate() = default;
    // 1: pause the recovery when it runs, resume it when it is paused; 2: stop it.
    virtual void fileRecoveryDidPauseOrStop(int32_t code) = 0;
};
