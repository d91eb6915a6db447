#pragma once
// The application's one main window: the disk list on the left and the result browser on the right,
// side by side in a splitter, with this controller the delegate of both. A Scan button of the list
// starts a scan on the right (or shows the notice for a volume that cannot be opened); the browser's
// scan state marks the scanning and the last-scanned volume on the left. Closing the window is a quit
// request.

#include <QMainWindow>

#include <functional>

#include "results/ResultPageModes.h"
#include "shell/QVSelectDiskViewControllerDelegate.h"
#include "shell/ShellServices.h"

class DiskVolumeNodeData;
class QSplitter;
class QVSelectDiskViewController;

class QVRootWindowController : public QMainWindow, public QVSelectDiskViewControllerDelegate {
    Q_OBJECT
public:
    // The right page as the window uses it: the widget and how to start a scan on it.
    struct ResultPage {
        QWidget* widget = nullptr;
        std::function<void(DiskVolumeNodeData*)> beginScanDisk;
        // Opens a saved scan file on the page.
        std::function<void(const QString&)> openSavedScan;
        // A result quitting would lose (found, neither saved nor recovered from).
        std::function<bool()> hasUnkeptResult;
        // Saves the result through the page's own save road; true once the file was written.
        std::function<bool()> saveResult;
    };
    // Makes the right page for a window (the result browser in the application).
    using ResultPageFactory = std::function<ResultPage(QVRootWindowController*)>;
    // The application's result browser page.
    static ResultPageFactory ResultBrowserFactory();

    QVRootWindowController(const ShellServices& services, ResultPageFactory makeRightPage,
                           QWidget* parent = nullptr);
    ~QVRootWindowController() override;

    // The quit request the close button makes.
    void setTerminateHandler(std::function<void()> terminate) { m_terminate = std::move(terminate); }
    void closeButtonAction();
    // Open Scan: the panel in the default save folder, then the chosen file on the right page.
    void openScanAction();
    // A saved scan file on the right page (the panel's choice, or a file given at start).
    void openSavedScan(const QString& path);

    // The right page's result would be lost by quitting; saving it (true once saved).
    bool hasUnkeptResult() const { return m_rightVC.hasUnkeptResult && m_rightVC.hasUnkeptResult(); }
    bool saveResult() { return m_rightVC.saveResult && m_rightVC.saveResult(); }

    QVSelectDiskViewController* leftVC() const { return m_leftVC; }
    QWidget* rightVC() const { return m_rightVC.widget; }
    QSplitter* splitViewController() const { return m_split; }

    // The browser's scan state (0 idle, 1 scanning, 2 paused, 4 finished) for its current volume.
    void scanStateDidUpdate(DiskVolumeNodeData* volume, ScanState state);

    void diskViewControllerBeginScanDisk(QVSelectDiskViewController* page,
                                         DiskVolumeNodeData* volume) override;
    void diskViewControllerDidSelectedDisk(QVSelectDiskViewController* page,
                                           DiskVolumeNodeData* volume) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    ShellServices m_services;
    QSplitter* m_split = nullptr;
    QVSelectDiskViewController* m_leftVC = nullptr;
    ResultPage m_rightVC;
    std::function<void()> m_terminate;
};
