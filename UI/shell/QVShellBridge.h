/*
 * Lets the shell work against the IShellBridge interface alone, while this class passes each
 * request on to the running application. It has no fields, so objects of it are interchangeable,
 * and a change to the interface needs a matching override here.
 */
#pragma once
// The shell's bridge: every request goes to QVUIController and QVPublicUtilities.

#include "shell/IShellBridge.h"

class QVShellBridge : public IShellBridge {
public:
    bool IsScanRunning() override;
    bool IsPause() override;
    bool IsScanStopping() override;
    void PauseOrResumeScan() override;
    void CloseApp() override;
    bool IsAppRunning() override;
    void InitFileType() override;
    void ReleaseDataRecovery() override;
    void SetRecoveryType(int mask) override;
    void NotifyDeviceInfoAfterInit(const QString& key) override;
    std::vector<DiskVolumeNodePtr> GetDeviceInfo() override;
    void RefreshDeviceInfo() override;
    std::optional<std::string> IsFirstTime() override;
    void WriteFirstTime() override;
    std::optional<std::string> GetUpDataTimeStr() override;
};
