// Media attached and removed while the page is on screen: an attach ends the scan without the end's
// alert or automatic deep scan; the removal of the scanned volume's disk stops the scan without
// results and tells the user once.
#include <QPushButton>
#include <QTimer>

#include "controls/NamedImage.h"
#include "controls/PlatformAlert.h"
#include "results/QVDetailViewController.h"
#include "results/QVResultBridge.h"
#include "controls/QVSearchField.h"

void QVDetailViewController::RefreshDevice()
{
    isAddDevice = 1;
    for (OpEntryList* roots : {&allDiskArr, &allTypeArr, &allCreatTimeArr, &allModifyTimeArr}) {
        for (const OpEntry& entry : *roots) {
            if (const auto* node = std::get_if<OpNodePtr>(&entry); node && *node) (*node)->SetNodeState(0);
        }
    }
    setScanState(4);
    search->setEnabled(false);
    pauseButton->setEnabled(false);
    stopButton->setEnabled(false);
    QTimer::singleShot(500, this, [this] { stopAction(); });
}

void QVDetailViewController::refreshDeviceNotification(const QString& usbPath)
{
    if (!m_detachObserved) return;
    // A missing key on either side, or no scanned volume, matches nothing.
    if (usbPath.isEmpty() || !m_selectDiskVolumeData) return;
    const QString scannedDisk = QString::fromStdString(m_selectDiskVolumeData->ParentName());
    if (scannedDisk.isEmpty() || scannedDisk != usbPath) return;
    m_bridge->StopScan(1);
    showDeviceDetachedSheet();
    // Later removals are not reported again by this page.
    m_detachObserved = false;
}

void QVDetailViewController::showDeviceDetachedSheet()
{
    auto* alert = new PlatformAlert();
    alert->setMessageText(QStringLiteral("Message"));
    alert->setInformativeText(QStringLiteral("The usb device is detatched!"));
    alert->setIcon(NamedImage(QStringLiteral("warning")));
    alert->addButtonWithTitle(QStringLiteral("OK"));
    alert->beginSheetModalForWindow(window(), [alert](qint64) { QTimer::singleShot(0, [alert] { delete alert; }); });
}
