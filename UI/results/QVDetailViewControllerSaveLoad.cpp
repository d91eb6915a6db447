// Saving the scan result to a file ("rsf") and reading one back: the save panel in its folder with the
// proposed name, the warning for a place on the scanned device, the save through the bridge followed
// in the scan-result progress window.
#include <QPushButton>

#include "qt/QVUINotifier.h"
#include "results/QVDetailViewController.h"
#include "results/QVDetailViewControllerParts.h"
#include "results/QVResultDialogs.h"
#include "results/ScanResultSave.h"
#include "windows/QVProgressWindow.h"

void QVDetailViewController::exportButtonAction()
{
    wireSearchPreviewRecovery();
    const QString path =
        ChooseScanResultFile(*m_parts->dialogs, this, m_parts->probe.sameDevice,
                             QVUIController::GetDefaultSavePath(), QVUIController::GetSaveFileName());
    if (path.isEmpty()) return;
    qInfo("Call Logic code save file %s", qPrintable(path));
    stopThumbnailLoaders();
    QVUIController::RestorePostUIUpdate(NotificationKeys::kQueryProgressInfo, 1);
    QVUIController::beginSaveOrRestoreNode(1, path);
    QVProgressWindow window(NotificationKeys::kQueryProgressInfo, true, this);
    // The save reads the result trees until it ends: the window stays until then.
    window.setCloseBlockedUntilFinished(true);
    m_parts->dialogs->RunModal(&window, this);
}

void QVDetailViewController::getImportData(const QString& path)
{
    // The bridge empties the scan's data before it reads the file: nothing of the old result may
    // stay in use.
    stopThumbnailLoaders();
    clearData();
    setScanState(ScanState::kScanning);
    isImport = 1;
    isCreateTimeTreeRebuild = 1;
    isModifyTimeTreeRebuild = 1;
    QVUIController::RestorePostUIUpdate(NotificationKeys::kNormalScanValue, 0);
    QVUIController::beginSaveOrRestoreNode(0, path);
}

void QVDetailViewController::clearImportData()
{
    QObject::disconnect(&QVUINotifier::Instance(), nullptr, this, nullptr);
}
