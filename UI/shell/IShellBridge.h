#pragma once
// What the shell's pages ask of the engine bridge: the scan's state for the quit question, the
// process-wide start-up duties, the device lists and the settings file's first-run values. The
// application passes QVShellBridge (the real bridge); tests pass a double that records the calls.

#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "devices/DiskVolumeNodeData.h"

class IShellBridge {
public:
    virtual ~IShellBridge() = default;

    // A scan is running, paused or stopping.
    virtual bool IsScanRunning() = 0;
    virtual bool IsPause() = 0;
    // A scan was asked to stop and still winds down (its last read may wait on a silent device).
    virtual bool IsScanStopping() = 0;
    virtual void PauseOrResumeScan() = 0;
    // Ends the process (the real bridge does not return).
    virtual void CloseApp() = 0;
    // Another copy of the application holds the instance lock.
    virtual bool IsAppRunning() = 0;

    virtual void InitFileType() = 0;
    virtual void ReleaseDataRecovery() = 0;
    virtual void SetRecoveryType(int mask) = 0;

    // Builds the device lists in the background (when not built yet) and then posts key.
    virtual void NotifyDeviceInfoAfterInit(const QString& key) = 0;
    virtual std::vector<DiskVolumeNodePtr> GetDeviceInfo() = 0;
    // Stops a running scan and rebuilds the device lists on the calling thread.
    virtual void RefreshDeviceInfo() = 0;

    virtual std::optional<std::string> IsFirstTime() = 0;
    virtual void WriteFirstTime() = 0;
    virtual std::optional<std::string> GetUpDataTimeStr() = 0;
};
