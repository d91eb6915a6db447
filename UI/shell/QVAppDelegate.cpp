/*
 * Owns the menu items, the main window and the quit questions, and carries the application from
 * launch to its end. The constructor makes and titles the items; applicationDidFinishLaunching
 * then does the start-up duties and opens the window, whose menu bar receives them. User quit
 * requests meet in requestQuit, which ends the process at once or leaves that to the answer of a
 * question. The ending itself is applicationWillTerminate, which stores the window state and calls
 * the bridge's CloseApp. m_pausedForQuestion, m_savingForQuit and m_terminating carry the state
 * between these steps.
 */
#include "shell/QVAppDelegate.h"

#include <plist/plist.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QTimer>

#include <cstdlib>

#include "base/AppPaths.h"
#include "controls/Localization.h"
#include "controls/NamedImage.h"
#include "controls/PlatformAlert.h"
#include "controls/QVCenterer.h"
#include "platform/SettingsFile.h"
#include "qt/QVUINotifier.h"
#include "shell/IShellBridge.h"
#include "shell/QVAboutWindowController.h"
#include "shell/QVCheckUpdateWindowController.h"
#include "windows/QVLinkUrl.h"

namespace {

// 4194304 bytes, which also keeps the file's size within the 32-bit length the plist parser takes.
constexpr qint64 kMaxStringsBytes = 4 * 1024 * 1024;

// The object name given here is what menuItem searches for. NoRole stops Qt from moving an item to
// another menu because of its text.
QAction* MakeItem(QObject* parent, const char* outlet)
{
    auto* action = new QAction(parent);
    action->setObjectName(QString::fromLatin1(outlet));
    action->setMenuRole(QAction::NoRole);
    return action;
}

}  // namespace

QVAppDelegate::QVAppDelegate(const ShellServices& services, std::function<void()> startMediaMonitor,
                             QVRootWindowController::ResultPageFactory makeRightPage, QObject* parent)
    : QObject(parent),
      m_services(services),
      m_startMediaMonitor(std::move(startMediaMonitor)),
      m_makeRightPage(std::move(makeRightPage))
{
    // The items are direct children of this object, which menuItem relies on, and they exist
    // before there is a window. That is why the handlers below that use the main window check for
    // it first.
    m_aWindow = MakeItem(this, "aWindow");
    m_help = MakeItem(this, "help");
    m_about = MakeItem(this, "about");
    m_checkUpdate = MakeItem(this, "checkUpdate");
    m_hideSelf = MakeItem(this, "hideSelf");
    m_hideOther = MakeItem(this, "hideOther");
    m_showAll = MakeItem(this, "showAll");
    m_exit = MakeItem(this, "exit");
    m_maximize = MakeItem(this, "maximize");
    m_minimize = MakeItem(this, "minimize");
    m_onlineHelp = MakeItem(this, "onlineHelp");
    m_supportCenter = MakeItem(this, "supportCenter");
    // Open Scan: a saved scan into the main window's result page.
    m_openScan = MakeItem(this, "openScan");
    m_openScan->setShortcut(QKeySequence::Open);
    connect(m_openScan, &QAction::triggered, this, [this] {
        if (m_rootWindowCon) m_rootWindowCon->openScanAction();
    });
    m_exit->setShortcut(QKeySequence::Quit);
    m_minimize->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    m_hideSelf->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    // A desktop here hides no application (its windows are minimised, which Minimize does): the three
    // hiding items exist but are not shown.
    m_hideSelf->setVisible(false);
    m_hideOther->setVisible(false);
    m_showAll->setVisible(false);
    connect(m_about, &QAction::triggered, this, &QVAppDelegate::aboutAction);
    connect(m_checkUpdate, &QAction::triggered, this, &QVAppDelegate::CheckUpAction);
    // Quit goes through requestQuit and not straight to the application's quit, so a running scan
    // or an unsaved result is asked about.
    connect(m_exit, &QAction::triggered, this, &QVAppDelegate::requestQuit);
    connect(m_onlineHelp, &QAction::triggered, this, &QVAppDelegate::onlineHelp);
    connect(m_supportCenter, &QAction::triggered, this, &QVAppDelegate::supportCenterAction);
    connect(m_hideSelf, &QAction::triggered, this, [this] {
        if (m_rootWindowCon) m_rootWindowCon->showMinimized();
    });
    connect(m_minimize, &QAction::triggered, this, [this] {
        if (m_rootWindowCon) m_rootWindowCon->showMinimized();
    });
    connect(m_maximize, &QAction::triggered, this, [this] {
        if (!m_rootWindowCon) return;
        m_rootWindowCon->isMaximized() ? m_rootWindowCon->showNormal() : m_rootWindowCon->showMaximized();
    });
    // Comes last because it sets a text on the items made above.
    awakeFromNib();
}

QVAppDelegate::~QVAppDelegate()
{
    // Cut first, so that no notification reaches this object while its windows are being taken
    // down.
    disconnect(m_observer);
    // The question's box belongs to the main window while it is shown: it goes first.
    m_quitAlert.reset();
    // The update window was made with a pointer to the main window, so it is destroyed before that
    // window is.
    m_checkUpdateWindow.reset();
    m_rootWindowCon.reset();
}

void QVAppDelegate::updateMaximizeTitle()
{
    // No window yet counts as not maximised, which gives the first title when the constructor runs
    // this.
    const bool maximized = m_rootWindowCon && m_rootWindowCon->isMaximized();
    m_maximize->setText(
        LocalizedString(maximized ? QStringLiteral("MENU_RESTORE") : QStringLiteral("MENU_MAXIMIZE")));
}

void QVAppDelegate::awakeFromNib()
{
    const auto title = [](const char* key) { return LocalizedString(QString::fromLatin1(key)); };
    m_aWindow->setText(title("MENU_WINDOW"));
    m_help->setText(title("MENU_HELP"));
    // The translated text has a placeholder that receives the application's name.
    m_about->setText(title("MENU_ABOUT_NAME").arg(LocalizedString(QStringLiteral("WINDOW_TOP_TITLE"))));
    m_checkUpdate->setText(title("MENU_CHECK_UPDATE"));
    m_hideSelf->setText(title("MENU_HIDEN_SELF"));
    m_hideOther->setText(title("MENU_HIDEN_OTHER"));
    m_showAll->setText(title("MENU_SHOW_ALL"));
    m_exit->setText(title("MENU_EXIT"));
    updateMaximizeTitle();
    m_minimize->setText(title("MENU_MINIMIZE"));
    m_onlineHelp->setText(title("MENU_ONLINE_HELP"));
    m_supportCenter->setText(title("MENU_SUPPORT_CENTER"));
    m_openScan->setText(LocalizedStringOrKey(QStringLiteral("MENU_OPEN_SCAN")));
}

QAction* QVAppDelegate::menuItem(const QString& outlet) const
{
    // Answers null when no item has that name.
    return findChild<QAction*>(outlet, Qt::FindDirectChildrenOnly);
}

// The steps run in this order so that the observer is connected before the media monitor starts,
// and a notification from it finds a listener. The services must hold a bridge, which is used here
// without a check.
void QVAppDelegate::applicationDidFinishLaunching()
{
    // 1. Observers.
    m_observer =
        connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, this, &QVAppDelegate::OnNotification);
    // 2. The media monitor.
    if (m_startMediaMonitor) m_startMediaMonitor();
    IShellBridge* bridge = m_services.bridge;
    // 3. The first-run marker.
    const std::optional<std::string> first = bridge->IsFirstTime();
    // Only the exact value "YES" causes a write; a missing or different value leaves the marker as
    // it is.
    if (first && *first == "YES") bridge->WriteFirstTime();
    // 4. No update-check time yet: the user takes part.
    const std::optional<std::string> checked = bridge->GetUpDataTimeStr();
    // A missing value, an empty one and a single space all count as no time.
    if (!checked || checked->empty() || *checked == " ") {
        QSettings settings;
        settings.setValue(QStringLiteral("Participate"), true);
        // Writes the choice out now instead of at some later moment.
        settings.sync();
    }
    // 5. The main window.
    runRootWindow();
}

void QVAppDelegate::OnNotification(const QString& key)
{
    // A termination notice ends the application without a question, unlike requestQuit.
    if (key == NotificationKeys::kAppWillTerminate) applicationWillTerminate();
    if (key == NotificationKeys::kSetLanguageMenu) SetRootLanguageMenu();
}

void QVAppDelegate::runRootWindow()
{
    // A second call keeps the existing window and its menus.
    if (m_rootWindowCon) return;
    m_rootWindowCon = std::make_unique<QVRootWindowController>(m_services, m_makeRightPage);
    // The window hands its own wish to end the application to the same path as the Quit item.
    m_rootWindowCon->setTerminateHandler([this] { requestQuit(); });
    m_rootWindowCon->setWindowTitle(LocalizedStringOrKey(QStringLiteral("WINDOW_TOP_TITLE")));
    m_rootWindowCon->setWindowIcon(QIcon(NamedPixmap(QStringLiteral("app_icon"))));
    // Needs the window made above, and runs before it is shown so that it appears with its menus.
    AttachMenus();
    centerToTargetWindow(m_rootWindowCon.get(), nullptr);
    // The window comes back maximised when it was at the last quit.
    if (QSettings().value(QStringLiteral("mainWindowMaximized")).toBool())
        m_rootWindowCon->showMaximized();
    else
        m_rootWindowCon->show();
    m_rootWindowCon->raise();
    m_rootWindowCon->activateWindow();
    qInfo("main window shown");
}

// Fills the window's menu bar with the items made in the constructor. The menus belong to the bar,
// the items stay owned by this object, and the Window and Help titles are read from the texts
// awakeFromNib has set.
void QVAppDelegate::AttachMenus()
{
    QMenuBar* bar = m_rootWindowCon->menuBar();
    m_appMenu = bar->addMenu(LocalizedStringOrKey(QStringLiteral("WINDOW_TOP_TITLE")));
    m_appMenu->setObjectName(QStringLiteral("appMenu"));
    m_appMenu->addAction(m_about);
    m_appMenu->addAction(m_checkUpdate);
    m_appMenu->addSeparator();
    m_appMenu->addAction(m_openScan);
    m_appMenu->addSeparator();
    m_appMenu->addAction(m_hideSelf);
    m_appMenu->addAction(m_hideOther);
    m_appMenu->addAction(m_showAll);
    m_appMenu->addSeparator();
    m_appMenu->addAction(m_exit);
    m_windowMenu = bar->addMenu(m_aWindow->text());
    m_windowMenu->setObjectName(QStringLiteral("windowMenu"));
    m_windowMenu->addAction(m_minimize);
    m_windowMenu->addAction(m_maximize);
    m_aWindow->setMenu(m_windowMenu);
    // Maximize, or Restore once the window is maximised.
    connect(m_windowMenu, &QMenu::aboutToShow, this, &QVAppDelegate::updateMaximizeTitle);
    m_helpMenu = bar->addMenu(m_help->text());
    m_helpMenu->setObjectName(QStringLiteral("helpMenu"));
    m_helpMenu->addAction(m_onlineHelp);
    m_helpMenu->addAction(m_supportCenter);
    m_help->setMenu(m_helpMenu);
}

// Answers true when the process may end now. False means that a question is open, has just been
// opened or has led to a save; the quit then continues from the answer, so the caller must not ask
// again in a loop.
bool QVAppDelegate::applicationShouldTerminate()
{
    IShellBridge* bridge = m_services.bridge;
    if (askingToQuit() || m_savingForQuit) return false;  // already asking, or saving for the quit
    // A scan the user stopped is over for the user, though its last read may still wait on a disk
    // that stopped answering: no question about a running scan.
    if (!bridge->IsScanRunning() || bridge->IsScanStopping()) {
        // Without a window there is no result to lose, so nothing is asked.
        if (!m_rootWindowCon || !m_rootWindowCon->hasUnkeptResult()) return true;
        askAboutUnkeptResult();
        return false;
    }
    // A running scan waits for the answer; one the user paused stays paused.
    m_pausedForQuestion = !bridge->IsPause();
    // PauseOrResumeScan is a toggle, so it is called only for a scan that was not paused. A
    // running scan sets the flag, is paused here and goes on after a No; one already paused leaves
    // the flag false, and neither call happens.
    if (m_pausedForQuestion) bridge->PauseOrResumeScan();
    m_quitAlert = std::make_unique<PlatformAlert>();
    m_quitAlert->setMessageText(LocalizedStringOrKey(QStringLiteral("QUIT_SCAN_RUNNING_TITLE")));
    m_quitAlert->addButtonWithTitle(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SCAN_STOP_YES_BUTTON")));
    m_quitAlert->addButtonWithTitle(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SCAN_STOP_NO_BUTTON")));
    m_quitAlert->setInformativeText(LocalizedString(QStringLiteral("QUIT_SCAN_RUNNING_NODE")));
    m_quitAlert->setIcon(NamedImage(QStringLiteral("warning")));
    // First button 1000 (end the process), second 1001 (go on).
    m_quitAlert->beginSheetModalForWindow(
        m_rootWindowCon.get(), [this](qint64 code) { alertEnded(code == kAlertFirstButtonReturn ? 1 : 0); });
    // The answer arrives later through alertEnded, which does the quitting itself.
    return false;
}

bool QVAppDelegate::askingToQuit() const
{
    // The alert object outlives its answer, so its existence alone says nothing; a visible box
    // does.
    return m_quitAlert && m_quitAlert->window()->isVisible();
}

void QVAppDelegate::askAboutUnkeptResult()
{
    // Hours of a deep scan must not go with one keystroke: the result can be saved first.
    m_quitAlert = std::make_unique<PlatformAlert>();
    m_quitAlert->setMessageText(LocalizedStringOrKey(QStringLiteral("QUIT_UNSAVED_TITLE")));
    m_quitAlert->setInformativeText(LocalizedString(QStringLiteral("QUIT_UNSAVED_NODE")));
    // The order of the buttons fixes their codes: save 1000, discard 1001, cancel 1002.
    // unkeptResultAlertEnded depends on it.
    m_quitAlert->addButtonWithTitle(LocalizedStringOrKey(QStringLiteral("QUIT_SAVE_BUTTON")));
    m_quitAlert->addButtonWithTitle(LocalizedStringOrKey(QStringLiteral("QUIT_DISCARD_BUTTON")));
    QAbstractButton* cancel =
        m_quitAlert->addButtonWithTitle(LocalizedStringOrKey(QStringLiteral("QUIT_CANCEL_BUTTON")));
    m_quitAlert->setIcon(NamedImage(QStringLiteral("warning")));
    // Escape keeps the application, as Cancel does (the second button would quit).
    if (auto* box = qobject_cast<QMessageBox*>(m_quitAlert->window())) box->setEscapeButton(cancel);
    m_quitAlert->beginSheetModalForWindow(m_rootWindowCon.get(),
                                          [this](qint64 code) { unkeptResultAlertEnded(code); });
}

void QVAppDelegate::unkeptResultAlertEnded(qint64 code)
{
    // 1001, the discard button: ends without saving.
    if (code == kAlertFirstButtonReturn + 1) {
        applicationWillTerminate();
        return;
    }
    // Any code left other than save, such as 1002 for cancel, keeps the application running.
    if (code != kAlertFirstButtonReturn) return;
    // The save runs its own panels and windows once the question has gone; the process ends only
    // once the file was written (a cancelled or failed save keeps the application).
    m_savingForQuit = true;
    QTimer::singleShot(0, this, [this] {
        const bool saved = m_rootWindowCon && m_rootWindowCon->saveResult();
        // Cleared whatever the save's outcome, so that after a cancelled save a later quit request
        // is heard again.
        m_savingForQuit = false;
        if (saved) applicationWillTerminate();
    });
}

// The common entry for the Quit item, the window's terminate handler and the termination signal
// that main watches.
void QVAppDelegate::requestQuit()
{
    if (applicationShouldTerminate()) applicationWillTerminate();
}

// Takes 1 for quitting and 0 for going on, not the alert's own button codes; the handler given to
// the alert translates them.
void QVAppDelegate::alertEnded(qint64 code)
{
    if (code != 0) {
        applicationWillTerminate();
        return;
    }
    // The pause is checked again because the scan's state may have changed while the question was
    // open: toggling a scan that is no longer paused would pause it.
    if (m_pausedForQuestion && m_services.bridge->IsPause()) m_services.bridge->PauseOrResumeScan();
    m_pausedForQuestion = false;
}

void QVAppDelegate::applicationWillTerminate()
{
    // A repeated request, for example a notification during the ending, does nothing.
    if (m_terminating) return;
    m_terminating = true;
    disconnect(m_observer);
    if (m_rootWindowCon) {
        QSettings settings;
        settings.setValue(QStringLiteral("mainWindowMaximized"), m_rootWindowCon->isMaximized());
        // The state must be stored before CloseApp, from which the real bridge does not return.
        settings.sync();
        m_rootWindowCon->hide();
    }
    m_services.bridge->CloseApp();
}

void QVAppDelegate::aboutAction()
{
    // The window lives on the stack, so runModal has to block until it is closed; on return it is
    // destroyed with this method.
    QVAboutWindowController about(m_services, m_rootWindowCon.get());
    centerToTargetWindow(&about, m_rootWindowCon.get());
    if (m_services.runModal) m_services.runModal(&about);
    if (m_rootWindowCon) {
        m_rootWindowCon->raise();
        m_rootWindowCon->activateWindow();
    }
}

void QVAppDelegate::CheckUpAction()
{
    // Made once: later requests show the first check's result again.
    if (!m_checkUpdateWindow)
        m_checkUpdateWindow = std::make_unique<QVCheckUpdateWindowController>(
            m_services, QVCheckUpdateWindowController::Config::FromSettings(), m_rootWindowCon.get());
    // Centred again at each request, since the main window may have moved since the last one.
    centerToTargetWindow(m_checkUpdateWindow.get(), m_rootWindowCon.get());
    if (m_services.runModal) m_services.runModal(m_checkUpdateWindow.get());
    if (m_rootWindowCon) {
        m_rootWindowCon->raise();
        m_rootWindowCon->activateWindow();
    }
}

void QVAppDelegate::supportCenterAction()
{
    // Both help items open the same page, so this one only passes the request on.
    onlineHelp();
}

void QVAppDelegate::onlineHelp()
{
    // One page of the online user guide for both items, from the settings file's links.
    if (m_services.openUrl) m_services.openUrl(QVLinkUrl::GetUrl(QStringLiteral("HelpURL")));
}

// Reads one text from the table of a given language, whatever language the interface uses. A null
// string means that the code was refused or the table could not be read; an empty, non-null one
// means that the table has no string under that key. A caller can tell them apart with isNull.
QString QVAppDelegate::getChangeLanguageDes(const QString& code, const QString& key)
{
    // Only a language tag names a folder; the language's own table, without the English fallback.
    static const QRegularExpression tag(QStringLiteral("^[A-Za-z0-9_-]{1,16}$"));
    // "pt-BR" passes, while "../x" does not: neither a dot nor a slash matches, so the code cannot
    // lead out of the resources folder.
    if (!tag.match(code).hasMatch()) return {};
    QFile file(QString::fromStdString(GetAppResourcesPath()) + QLatin1Char('/') + code +
               QStringLiteral(".lproj/Localizable.strings"));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxStringsBytes) return {};
    const QByteArray bytes = file.readAll();
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    // Takes over the parsed tree, so each return below frees it.
    PlistPtr owned(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return {};
    // The item still belongs to the tree and is not freed separately.
    plist_t value = plist_dict_get_item(root, key.toUtf8().constData());
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return QStringLiteral("");
    char* text = nullptr;
    // The library hands out its own allocated copy of the text, which is converted to a QString
    // before it is freed.
    plist_get_string_val(value, &text);
    const QString result = QString::fromUtf8(text != nullptr ? text : "");
    free(text);
    return result;
}
