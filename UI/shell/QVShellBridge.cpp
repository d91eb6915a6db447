/*
 * Answers each of the shell's requests by calling one static function of QVUIController or
 * QVPublicUtilities and handing back what it returns. The bridge keeps no state of its own, so the
 * shell can be given another IShellBridge without either class being involved. Scan, application
 * and device calls go to the controller; the first-time mark and the update time string go to the
 * utilities.
 */
#include "shell/QVShellBridge.h"

#include "controller/QVUIController.h"
#include "ops/QVPublicUtilities.h"

bool QVShellBridge::IsScanRunning()
{
    // The controller's answer is compared with 0, so anything but 0 reads as true; the other
    // yes-or-no requests convert theirs the same way.
    return QVUIController::IsScanRunning() != 0;
}
bool QVShellBridge::IsScanStopping()
{
    return QVUIController::IsScanStopping() != 0;
}

bool QVShellBridge::IsPause()
{
    return QVUIController::IsPause() != 0;
}
void QVShellBridge::PauseOrResumeScan()
{
    QVUIController::PauseOrResumeScan();
}
void QVShellBridge::CloseApp()
{
    QVUIController::CloseApp();
}
bool QVShellBridge::IsAppRunning()
{
    return QVUIController::IsAppRunning() != 0;
}
void QVShellBridge::InitFileType()
{
    QVUIController::initFileType();
}
void QVShellBridge::ReleaseDataRecovery()
{
    QVUIController::ReleaseDataRecovery();
}
void QVShellBridge::SetRecoveryType(int mask)
{
    QVUIController::SetRecoveryType(mask);
}
void QVShellBridge::NotifyDeviceInfoAfterInit(const QString& key)
{
    QVUIController::NotifyDeviceInfoAfterInit(key);
}
std::vector<DiskVolumeNodePtr> QVShellBridge::GetDeviceInfo()
{
    return QVUIController::GetDeviceInfo();
}
void QVShellBridge::RefreshDeviceInfo()
{
    QVUIController::RefreshDeviceInfo();
}
std::optional<std::string> QVShellBridge::IsFirstTime()
{
    return QVPublicUtilities::isFirstTime();
}
void QVShellBridge::WriteFirstTime()
{
    QVPublicUtilities::writeFirstTime();
}
std::optional<std::string> QVShellBridge::GetUpDataTimeStr()
{
    return QVPublicUtilities::getUpDataTimeStr();
}
