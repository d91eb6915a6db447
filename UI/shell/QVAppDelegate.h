#pragma once
// The application's delegate: the menus with their localized titles, the start-up sequence (the
// notification observers, the media monitor, the first-run marker and the update-check time of the
// settings file, the main window), the quit guard while a scan runs, and the about, update-check and
// help actions of the menus.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "shell/QVRootWindowController.h"
#include "shell/ShellServices.h"

class PlatformAlert;
class QAction;
class QMenu;
class QVCheckUpdateWindowController;

class QVAppDelegate : public QObject {
    Q_OBJECT
public:
    // startMediaMonitor: the monitor's start (StartMediaMonitor in the application); makeRightPage:
    // the main window's right page.
    QVAppDelegate(const ShellServices& services, std::function<void()> startMediaMonitor,
                  QVRootWindowController::ResultPageFactory makeRightPage, QObject* parent = nullptr);
    ~QVAppDelegate() override;

    // The menu titles.
    void awakeFromNib();
    // Start-up, once the event loop may start.
    void applicationDidFinishLaunching();
    void runRootWindow();

    // The one quit path (menu, shortcut, the window's close button, SIGTERM): true when the process
    // may end now; while a scan runs it pauses the scan, asks, and answers false; with a result that
    // was neither saved nor recovered from it offers to save it, and answers false.
    bool applicationShouldTerminate();
    // Quits when applicationShouldTerminate allows it.
    void requestQuit();
    // The quit question's answer: 1 end the process, 0 go on.
    void alertEnded(qint64 code);
    // The answer to the question about a result not kept: 1000 Save Scan… (then quit once saved),
    // 1001 Quit Without Saving, 1002 (or Escape) Cancel.
    void unkeptResultAlertEnded(qint64 code);
    void applicationWillTerminate();

    void aboutAction();
    void CheckUpAction();
    void supportCenterAction();
    void onlineHelp();
    bool validateMenuItem(QAction*) const { return true; }
    // The Window menu's second item: "Maximize", or "Restore" while the main window is maximised.
    void updateMaximizeTitle();
    // The text of key in the language's own table, or a null string when the language has none.
    static QString getChangeLanguageDes(const QString& code, const QString& key);
    void SetRootLanguageMenu() {}
    void setLanguageState() {}

    QVRootWindowController* rootWindowCon() const { return m_rootWindowCon.get(); }
    QVCheckUpdateWindowController* checkUpdateWindow() const { return m_checkUpdateWindow.get(); }
    PlatformAlert* quitAlert() const { return m_quitAlert.get(); }
    // The menu items by outlet name ("about", "exit", "help" …).
    QAction* menuItem(const QString& outlet) const;

private:
    void OnNotification(const QString& key);
    void AttachMenus();
    bool askingToQuit() const;
    void askAboutUnkeptResult();

    ShellServices m_services;
    std::function<void()> m_startMediaMonitor;
    QVRootWindowController::ResultPageFactory m_makeRightPage;
    std::unique_ptr<PlatformAlert> m_quitAlert;
    std::unique_ptr<QVCheckUpdateWindowController> m_checkUpdateWindow;
    std::unique_ptr<QVRootWindowController> m_rootWindowCon;
    QMetaObject::Connection m_observer;
    // The quit question paused the scan itself (and resumes it on "No").
    bool m_pausedForQuestion = false;
    bool m_terminating = false;
    // Save Scan… of the quit question runs its save: a quit request meanwhile asks nothing more.
    bool m_savingForQuit = false;

    QMenu* m_appMenu = nullptr;
    QMenu* m_windowMenu = nullptr;
    QMenu* m_helpMenu = nullptr;
    QAction* m_help = nullptr;
    QAction* m_about = nullptr;
    QAction* m_checkUpdate = nullptr;
    QAction* m_hideSelf = nullptr;
    QAction* m_hideOther = nullptr;
    QAction* m_showAll = nullptr;
    QAction* m_exit = nullptr;
    QAction* m_maximize = nullptr;
    QAction* m_minimize = nullptr;
    QAction* m_onlineHelp = nullptr;
    QAction* m_supportCenter = nullptr;
    QAction* m_aWindow = nullptr;
    QAction* m_openScan = nullptr;
};
