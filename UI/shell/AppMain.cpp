// kestrova-app: the application. Started by the launcher as root with the interface language as its
// first argument (and a saved scan to open as its second); started without it, it starts the launcher and
// ends (see AppEntry). Its QApplication gets no option from the command line. SIGTERM (a session ending, a
// test) is a quit request: it takes the same path as the Quit menu item.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "base/EngineLog.h"
#include "platform/KeepAwake.h"
#include "shell/AppEntry.h"
#include "shell/MyNSApplication.h"
#include "shell/QVAppDelegate.h"
#include "shell/QVShellBridge.h"
#include "shell/RoadHook.h"
#include "shell/USBMonitorNotifier.h"

namespace {

int g_termPipe[2] = {-1, -1};

void OnTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_termPipe[1], &byte, 1);
}

// SIGTERM and SIGINT become a byte on a pipe, read in the event loop.
bool WatchTermination()
{
    if (pipe2(g_termPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

// The interface's messages go to the application's log, each with its kind; a warning or worse is also
// said on standard error. In ordinary use the terminal stays quiet; under the road check (its socket
// named) every message is also said there, beside the road's pictures.
void ToLog(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    static const bool road = !qEnvironmentVariableIsEmpty("KV_ROAD_SOCKET");
    const char* kind = type == QtDebugMsg      ? "debug"
                       : type == QtInfoMsg     ? "info"
                       : type == QtWarningMsg  ? "warning"
                       : type == QtCriticalMsg ? "critical"
                                               : "fatal";
    const QByteArray text = message.toUtf8();
    WriteLog("interface %s: %s\n", kind, text.constData());
    if (road || (type != QtDebugMsg && type != QtInfoMsg))
        std::fprintf(stderr, "kestrova: %s\n", text.constData());
}

}  // namespace

int main(int argc, char** argv)
{
    MyNSApplication::ClearUnsafeEnvironment();
    MyNSApplication::UsePrivateRuntimeFolder();
    qInstallMessageHandler(ToLog);
    // The launcher relays our error output while it waits for us; should it be gone, a write there
    // must fail quietly instead of ending a scan.
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<MyNSApplication> app;
    std::unique_ptr<KeepAwake> keepAwake;
    const auto ensureApp = [&] {
        if (app) return;
        app = std::make_unique<MyNSApplication>(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("kestrova"));
        QCoreApplication::setApplicationName(QStringLiteral("kestrova"));
        // What window titles fall back to (the questions and alerts have none of their own).
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Kestrova Data Recovery"));
    };

    EntryDeps deps;
    std::string startFile;
    deps.startLauncher = [] { return StartLauncher(InstalledLauncherPath()); };
    deps.setLanguage = [](const std::string& code) { SetAppLanguage(code.c_str()); };
    deps.setStartFile = [&startFile](const std::string& path) { startFile = path; };
    deps.startKeepAwake = [&] {
        ensureApp();
        keepAwake = std::make_unique<KeepAwake>();
        keepAwake->StartKeepAwakeTimer();
    };
    deps.stopKeepAwake = [&] {
        if (keepAwake) keepAwake->StopKeepAwakeTimer();
    };
    deps.runEventLoop = [&] {
        ensureApp();
        QVShellBridge bridge;
        // One copy at a time, decided before anything is written or watched.
        if (bridge.IsAppRunning()) {
            SayAlreadyRunning();
            return 1;
        }
        const ShellServices services = ShellServices::Default(&bridge);
        QVAppDelegate delegate(services, StartMediaMonitor, QVRootWindowController::ResultBrowserFactory());
        std::unique_ptr<QSocketNotifier> termination;
        if (WatchTermination()) {
            termination = std::make_unique<QSocketNotifier>(g_termPipe[0], QSocketNotifier::Read);
            QObject::connect(termination.get(), &QSocketNotifier::activated, &delegate, [&delegate] {
                char buffer[16];
                while (read(g_termPipe[0], buffer, sizeof buffer) > 0) {
                }
                delegate.requestQuit();
            });
        }
        delegate.applicationDidFinishLaunching();
        // A saved scan given at start (the desktop's "open with") opens once the window is up.
        if (!startFile.empty() && delegate.rootWindowCon()) {
            QTimer::singleShot(0, delegate.rootWindowCon(), [&delegate, &startFile] {
                delegate.rootWindowCon()->openSavedScan(QString::fromStdString(startFile));
            });
        }
        // The road check's door (scripts/road); nothing unless the environment names its socket.
        RoadHook::StartFromEnvironment(&delegate);
        return QApplication::exec();
    };
    return RunApplicationEntry(argc, argv, deps);
}
