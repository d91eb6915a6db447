// Media attached and removed while the page is on screen: an attach ends the scan without the end's
// alert or automatic deep scan; the removal of the scanned volume's disk stops the scan without
// results and tells the user once.
#include <QPushButton>
#include <QTimer>

#include "controls/NamedImage.h"
#include "controls/PlatformAlert.h"
#include "controls/QVSearchField.h"
#include "results/QVDetailViewController.h"
#include "results/QVResultBridge.h"

void QVDetailViewController::RefreshDevice()
{
    isAddDevice = 1;
    // Before any scan there is nothing to end: the empty page stays.
    if (m_scanState == ScanState::kIdle) return;
    for (OpEntryList* roots : {&allDiskArr, &allTypeArr, &allCreateTimeArr, &allModifyTimeArr}) {
        for (const OpEntry& entry : *roots) {
            if (const auto* node = std::get_if<OpNodePtr>(&entry); node && *node) (*node)->SetNodeState(0);
        }
    }
    if (m_scanState == ScanState::kScanning || m_scanState == ScanState::kPaused) m_scanStopped = true;
    setScanState(ScanState::kFinished);
    search->setEnabled(false);
    pauseButton->setEnabled(false);
    stopButton->setEnabled(false);
    QTimer::singleShot(500, this, [this] { stopAction(); });
}

void QVDetailViewController::refreshDeviceNotification(const QString&, const QString& kernelName)
{
    if (!m_detachObserved) return;
    // A missing name on either side, or no scanned volume, matches nothing. Matched by the disk's
    // kernel name: the name people see is a model, shared by the disk's partitions and by every
    // other disk of that model.
    if (kernelName.isEmpty() || !m_selectDiskVolumeData) return;
    const QString scannedDisk = QString::fromStdString(m_selectDiskVolumeData->ParentKernelName());
    if (scannedDisk.isEmpty() || scannedDisk != kernelName) return;
    m_bridge->StopScan(1);
    if (m_scanState == ScanState::kScanning || m_scanState == ScanState::kPaused) m_scanStopped = true;
    showDeviceDetachedSheet();
    // Later removals are not reported again by this page.
    m_detachObserved = false;
}

void QVDetailViewController::showDeviceDetachedSheet()
{
    auto* alert = new PlatformAlert();
    alert->setMessageText(QStringLiteral("The disk was disconnected"));
    alert->setInformativeText(QStringLiteral("The scan stopped because the disk being scanned was removed."));
    alert->setIcon(NamedImage(QStringLiteral("warning")));
    alert->addButtonWithTitle(QStringLiteral("OK"));
    alert->beginSheetModalForWindow(window(),
                                    [alert](qint64) { QTimer::singleShot(0, [alert] { delete alert; }); });
}
