// Media attached and removed while the page is on screen: a scan reads the device it holds, so media
// coming and going elsewhere change the disk list only; the removal of the scanned volume's disk
// stops the scan, keeps what it found and tells the user once.
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "controls/Localization.h"
#include "controls/NamedImage.h"
#include "controls/PlatformAlert.h"
#include "results/QVDetailViewController.h"
#include "results/QVResultBridge.h"

void QVDetailViewController::RefreshDevice()
{
    // An attach anywhere: the scan (running, paused or ended) and the page stay as they are.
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
    if (m_scanState == ScanState::kScanning || m_scanState == ScanState::kPaused) {
        // Said at once, as a Stop is: the scan winds down behind the page (its last reads fail), and
        // what it found stays listed.
        m_scanStopped = true;
        m_pauseWanted = false;
        setScanState(ScanState::kFinished);
        pauseButton->setEnabled(false);
        stopButton->setEnabled(false);
    }
    m_scannedDiskGone = true;
    m_endReason = LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_END_DISCONNECTED"));
    if (m_scanState == ScanState::kFinished) {
        tipsLabel->setVisible(false);
        deepScanButton->setVisible(false);
    }
    showDeviceDetachedSheet();
    showStateText();
    // Later removals are not reported again for this scan.
    m_detachObserved = false;
}

void QVDetailViewController::showDeviceDetachedSheet()
{
    if (m_detachSaid) return;
    m_detachSaid = true;
    auto* alert = new PlatformAlert();
    alert->setMessageText(QStringLiteral("The disk was disconnected"));
    alert->setInformativeText(QStringLiteral("The scan stopped because the disk being scanned was removed."));
    alert->setIcon(NamedImage(QStringLiteral("warning")));
    alert->addButtonWithTitle(QStringLiteral("OK"));
    alert->beginSheetModalForWindow(window(),
                                    [alert](qint64) { QTimer::singleShot(0, [alert] { delete alert; }); });
}
