// The main window's right page: the result browser. Its scan-state messages reach the window through
// a small relay that the window owns, so the window itself can be built and tested without it.
#include <QObject>

#include "results/QVDeletailViewController.h"
#include "results/QVDeletailViewControllerDelegate.h"
#include "shell/QVRootWindowController.h"

namespace {

class ResultBrowserRelay : public QObject, public QVDeletailViewControllerDelegate {
public:
    explicit ResultBrowserRelay(QVRootWindowController* root) : QObject(root), m_root(root) {}
    void deletailViewControllerScanStateDidUpdate(QVDeletailViewController* page, qint64 state) override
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
        auto* page = new QVDeletailViewController;
        page->setDelegate(new ResultBrowserRelay(root));
        return ResultPage{page, [page](DiskVolumeNodeData* volume) { page->beginScanDisk(volume); }};
    };
}
