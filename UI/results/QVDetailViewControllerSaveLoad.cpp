// Saving the scan result to a file ("rsf") and reading one back: the save panel in its folder with the
// proposed name, the warning for a place on the scanned device, the save through the bridge followed
// in the scan-result progress window and a note of where the file went; opening a saved scan and
// saying what kept it from being shown whole.
#include <QPushButton>

#include "controls/Localization.h"
#include "qt/QVUINotifier.h"
#include "results/QVDetailViewController.h"
#include "results/QVDetailViewControllerParts.h"
#include "results/QVResultBridge.h"
#include "results/QVResultDialogs.h"
#include "results/ScanResultSave.h"
#include "windows/QVProgressWindow.h"

bool QVDetailViewController::hasUnkeptResult() const
{
    if (m_scanState != ScanState::kFinished || m_resultKept) return false;
    uint64_t size = 0, count = 0;
    m_bridge->GetScanFileSize(&size, &count);
    return count != 0;
}

bool QVDetailViewController::exportButtonAction()
{
    wireSearchPreviewRecovery();
    const QString path = ChooseScanResultFile(*m_parts->dialogs, this, m_parts->probe.sameDevice,
                                              m_bridge->DefaultSaveFolder(), m_bridge->DefaultSaveFileName(),
                                              m_parts->probe.writable);
    if (path.isEmpty()) return false;
    m_bridge->NotePanelPathUsed(path);
    qInfo("scan result: saving to %s", qPrintable(path));
    stopThumbnailLoaders();
    m_bridge->SaveScan(path, NotificationKeys::kQueryProgressInfo);
    QVProgressWindow window(NotificationKeys::kQueryProgressInfo, true, this);
    // The save reads the result trees until it ends: the window stays until then.
    window.setCloseBlockedUntilFinished(true);
    m_parts->dialogs->RunModal(&window, this);
    // A failed save is reported by the window; a good one says where the file is.
    if (!window.finished() || m_bridge->GetSaveOrRestoreOutcome(1, nullptr) != 0) return false;
    m_resultKept = true;
    {
        QString where = LocalizedString(QStringLiteral("SAVE_SCAN_DONE_PATH"));
        where = where.contains(QLatin1String("%1")) ? where.arg(path) : path;
        m_parts->dialogs->Tell(
            this, LocalizedStringOrKey(QStringLiteral("SAVE_SCAN_DONE")), where,
            {LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_NO_COMPETENCE_YES_BUTTON"))});
    }
    return true;
}

void QVDetailViewController::openSavedScan(const QString& path)
{
    if (path.isEmpty() || m_bridge->IsScanRunning()) return;
    if (m_scanState == ScanState::kFinished) {
        const qint64 answer = m_parts->dialogs->Ask(
            this, LocalizedStringOrKey(QStringLiteral("OPEN_SCAN_REPLACE_TITLE")), QString(),
            {LocalizedStringOrKey(QStringLiteral("OPEN_SCAN_OPEN_BUTTON")),
             LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SCAN_START_NO_BUTTON"))});
        if (answer != kAlertFirstButtonReturn) return;
    }
    getImportData(path);
}

void QVDetailViewController::getImportData(const QString& path)
{
    // The bridge empties the scan's data before it reads the file: nothing of the old result may
    // stay in use.
    stopThumbnailLoaders();
    clearData();
    // The result is the saved one: no volume of the disk list is being scanned.
    m_selectDiskVolumeData.reset();
    m_scannedDiskGone = false;
    m_endReason.clear();
    setScanState(ScanState::kScanning);
    // Read from a file: quitting loses nothing of it.
    m_resultKept = true;
    isImport = 1;
    m_scanEndHandled = false;
    isCreateTimeTreeRebuild = 1;
    isModifyTimeTreeRebuild = 1;
    m_bridge->OpenSavedScan(path, NotificationKeys::kNormalScanValue);
}

void QVDetailViewController::importEnded()
{
    // Said once per opened scan (1 while it is read, 2 once its end was told), however often the
    // end is announced.
    if (isImport != 1) return;
    isImport = 2;
    QString device;
    const int64_t code = m_bridge->GetSaveOrRestoreOutcome(0, &device);
    if (code == 0) return;
    // Codes of the restore: 6 the saved device is not attached, 8 the file is damaged, 9 the device
    // found holds another volume; the others mean the file is no saved scan that can be read.
    const char* key = code == 6   ? "OPEN_SCAN_DEVICE_ABSENT"
                      : code == 8 ? "OPEN_SCAN_DAMAGED"
                      : code == 9 ? "OPEN_SCAN_OTHER_VOLUME"
                                  : "OPEN_SCAN_UNREADABLE";
    QString text = LocalizedStringOrKey(QString::fromLatin1(key));
    if (text.contains(QLatin1String("%1")))
        text =
            text.arg(device.isEmpty() ? QString::fromStdString(DiskVolumeNodeData::UntitledName()) : device);
    m_parts->dialogs->Ask(
        this, text, QString(),
        {LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_NO_COMPETENCE_YES_BUTTON"))});
}

void QVDetailViewController::clearImportData()
{
    QObject::disconnect(&QVUINotifier::Instance(), nullptr, this, nullptr);
}
