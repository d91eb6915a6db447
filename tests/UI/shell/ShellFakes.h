#pragma once
// Doubles for the shell's tests: a bridge that records what the pages ask and answers from a list the
// test sets, a modal runner that records the windows it was given, an opener that records links.

#include <QDialog>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "devices/DiskVolumeNodeData.h"
#include "shell/IShellBridge.h"
#include "shell/ShellServices.h"

class FakeShellBridge : public IShellBridge {
public:
    // The scan as the bridge keeps it: 0 idle, 2 running, 3 paused, 1 stopping.
    int scanState = 0;
    bool appRunning = false;
    std::optional<std::string> firstTime;
    std::optional<std::string> upDataTimeStr;
    int closeApps = 0, pauseToggles = 0, initFileTypes = 0, releases = 0, refreshes = 0, writesFirstTime = 0;
    int recoveryMask = -1;
    QStringList initKeys;
    std::vector<DiskVolumeData> records;

    bool IsScanRunning() override { return scanState != 0 && scanState != 4; }
    bool IsPause() override { return scanState == 3; }
    bool IsScanStopping() override { return scanState == 1; }
    void PauseOrResumeScan() override
    {
        ++pauseToggles;
        if (scanState == 2)
            scanState = 3;
        else if (scanState == 3)
            scanState = 2;
    }
    void CloseApp() override { ++closeApps; }
    bool IsAppRunning() override { return appRunning; }
    void InitFileType() override { ++initFileTypes; }
    void ReleaseDataRecovery() override { ++releases; }
    void SetRecoveryType(int mask) override { recoveryMask = mask; }
    void NotifyDeviceInfoAfterInit(const QString& key) override { initKeys.append(key); }
    std::vector<DiskVolumeNodePtr> GetDeviceInfo() override
    {
        // New record objects on every call, as the bridge makes them.
        std::vector<DiskVolumeNodePtr> disks;
        for (const DiskVolumeData& disk : records) {
            auto node = std::make_shared<DiskVolumeNodeData>(disk);
            std::vector<DiskVolumeNodePtr> volumes;
            for (const DiskVolumeData& volume : disk.children)
                volumes.push_back(std::make_shared<DiskVolumeNodeData>(volume));
            node->SetSubNode(volumes);
            disks.push_back(node);
        }
        return disks;
    }
    void RefreshDeviceInfo() override { ++refreshes; }
    std::optional<std::string> IsFirstTime() override { return firstTime; }
    void WriteFirstTime() override
    {
        ++writesFirstTime;
        firstTime = "NO";
    }
    std::optional<std::string> GetUpDataTimeStr() override { return upDataTimeStr; }
};

struct FakeServices {
    FakeShellBridge bridge;
    std::vector<QDialog*> modals;
    std::vector<QString> modalNames;
    int modalCode = 0;
    QStringList opened;
    int beeps = 0;

    ShellServices Services()
    {
        ShellServices services;
        services.bridge = &bridge;
        services.runModal = [this](QDialog* dialog) {
            modals.push_back(dialog);
            modalNames.push_back(dialog->objectName());
            return modalCode;
        };
        services.openUrl = [this](const QString& url) {
            opened.append(url);
            return true;
        };
        services.beep = [this] { ++beeps; };
        return services;
    }
};

// A disk record with volumes (names kept alive by the caller's strings).
inline DiskVolumeData MakeRecord(const char* name, std::vector<DiskVolumeData> children = {},
                                 int32_t canOpen = 1, int32_t usb = 0)
{
    DiskVolumeData record;
    record.name = name;
    record.beCanOpen = canOpen;
    record.isUsb = usb;
    record.children = std::move(children);
    return record;
}
