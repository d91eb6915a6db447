// The main window's right page: the result browser. Its scan-state messages reach the window through
// a small relay that the window owns, so the window itself can be built and tested without it; the
// media monitor hands it the name of each removed medium. The page shown at start (the browser's empty
// page) gets the window's Open Scan button.
#include <QBoxLayout>
#include <QObject>
#include <QPushButton>

#include "controls/Localization.h"
#include "results/QVDetailViewController.h"
#include "results/QVDetailViewControllerDelegate.h"
#include "shell/QVRootWindowController.h"
#include "shell/USBMonitorNotifier.h"

namespace {

class ResultBrowserRelay : public QObject, public QVDetailViewControllerDelegate {
public:
    explicit ResultBrowserRelay(QVRootWindowController* root) : QObject(root), m_root(root) {}
    void detailViewControllerScanStateDidUpdate(QVDetailViewController* page, ScanState state) override
    {
        m_root->scanStateDidUpdate(page != nullptr ? page->selectDiskVolumeData() : nullptr, state);
    }

private:
    QVRootWindowController* m_root;
};

}  // namespace

QVRootWindowController::ResultPageFactory QVRootWindowController::ResultBrowserFactory()
{
    return [](QVRootWindowController* root) {
        auto* page = new QVDetailViewController;
        page->setDelegate(new ResultBrowserRelay(root));
        // A removed medium's name reaches the page, which stops a scan of that disk and says so.
        QObject::connect(&USBMonitorNotifier::Instance(), &USBMonitorNotifier::RefreshDetachDevice, page,
                         [page](const QVariantMap& info) {
                             page->refreshDeviceNotification(
                                 info.value(QStringLiteral("USBPath")).toString(),
                                 info.value(QStringLiteral("KernelName")).toString());
                         });
        // The start page offers the saved scans beside the disk list's scan.
        if (QWidget* empty = page->outlet<QWidget>("emptyContentView")) {
            if (auto* layout = qobject_cast<QBoxLayout*>(empty->layout())) {
                auto* open = new QPushButton(LocalizedStringOrKey(QStringLiteral("OPEN_SCAN_BUTTON")), empty);
                open->setObjectName(QStringLiteral("openScanButton"));
                open->setCursor(Qt::PointingHandCursor);
                layout->insertWidget(layout->count() - 1, open, 0, Qt::AlignHCenter);
                QObject::connect(open, &QPushButton::clicked, root, [root] { root->openScanAction(); });
            }
        }
        return ResultPage{page, [page](DiskVolumeNodeData* volume) { page->beginScanDisk(volume); },
                          [page](const QString& path) { page->openSavedScan(path); },
                          [page] { return page->hasUnkeptResult(); },
                          [page] { return page->exportButtonAction(); }};
    };
}
