/*
 * Passes events between the disk list and the result page. A scan request goes from the list to
 * the page's callback, and scan states come back as marks on the list's own records. The page is
 * reached only through optional callbacks, each tested before use, so the window also works with a
 * blank page. Closing goes through the terminate handler and leaves the window open.
 */
#include "shell/QVRootWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QSplitter>

#include "controller/QVUIController.h"
#include "controls/QVCenterer.h"
#include "devices/DiskVolumeNodeData.h"
#include "shell/APFSScanWindowController.h"
#include "shell/QVSelectDiskViewController.h"

QVRootWindowController::QVRootWindowController(const ShellServices& services, ResultPageFactory makeRightPage,
                                               QWidget* parent)
    : QMainWindow(parent), m_services(services)
{
    setObjectName(QStringLiteral("QVRootWindowController"));
    resize(1100, 700);
    m_split = new QSplitter(Qt::Horizontal, this);
    m_split->setObjectName(QStringLiteral("splitViewController"));
    m_split->setChildrenCollapsible(false);
    m_split->setHandleWidth(1);
    m_split->setStyleSheet(QStringLiteral("QSplitter::handle { background: #ffffff; }"));
    setCentralWidget(m_split);

    m_leftVC = new QVSelectDiskViewController(m_services, m_split);
    m_leftVC->setDelegate(this);
    m_split->addWidget(m_leftVC);

    // The list is made before the factory runs, since a state message from the new page would use
    // m_leftVC. A missing factory or a null widget is replaced by a blank widget, so the lines
    // below have one to add.
    if (makeRightPage) m_rightVC = makeRightPage(this);
    if (m_rightVC.widget == nullptr) m_rightVC.widget = new QWidget;
    m_rightVC.widget->setObjectName(QStringLiteral("rightVC"));
    m_split->addWidget(m_rightVC.widget);
    // Index 1 is the right page: it takes the extra width when the window grows.
    m_split->setStretchFactor(1, 1);
    m_split->setSizes({300, 800});
}

QVRootWindowController::~QVRootWindowController() = default;

void QVRootWindowController::closeButtonAction()
{
    if (m_terminate) m_terminate();
}

void QVRootWindowController::openScanAction()
{
    if (!m_services.chooseSavedScan) return;
    const QString path = m_services.chooseSavedScan(this, QVUIController::GetDefaultSavePath());
    // An empty path means that nothing was chosen, so no path is noted either.
    if (path.isEmpty()) return;
    QVUIController::NotePanelPathUsed(path);
    openSavedScan(path);
}

void QVRootWindowController::openSavedScan(const QString& path)
{
    if (m_rightVC.openSavedScan) m_rightVC.openSavedScan(path);
}

void QVRootWindowController::closeEvent(QCloseEvent* event)
{
    // The window stays; the quit path decides whether the process ends.
    event->ignore();
    closeButtonAction();
}

void QVRootWindowController::scanStateDidUpdate(DiskVolumeNodeData* volume, ScanState state)
{
    // The browser scans a copy of the record: the mark goes on the list's own.
    volume = m_leftVC->RecordFor(volume);
    if (state == ScanState::kIdle) {
        m_leftVC->setScanningDisk(nullptr);
        m_leftVC->setLastScanDisk(nullptr);
    } else if (state == ScanState::kFinished) {
        m_leftVC->setScanningDisk(nullptr);
        m_leftVC->setLastScanDisk(volume);
    } else {
        // Every state other than idle and finished lands here, so a paused scan keeps its volume
        // marked as scanning.
        m_leftVC->setLastScanDisk(nullptr);
        m_leftVC->setScanningDisk(volume);
    }
}

void QVRootWindowController::diskViewControllerBeginScanDisk(QVSelectDiskViewController*,
                                                             DiskVolumeNodeData* volume)
{
    if (volume == nullptr) return;
    if (volume->BeCanOpen()) {
        if (m_rightVC.beginScanDisk) m_rightVC.beginScanDisk(volume);
        return;
    }
    // A volume the engine cannot open: the notice, and no scan.
    APFSScanWindowController notice(m_services, this);
    // The notice lives on the stack and is destroyed when this method returns, so runModal must
    // not return while it is still shown.
    centerToTargetWindow(&notice, this);
    if (m_services.runModal) m_services.runModal(&notice);
    raise();
    activateWindow();
}

void QVRootWindowController::diskViewControllerDidSelectedDisk(QVSelectDiskViewController*,
                                                               DiskVolumeNodeData*)
{
}
