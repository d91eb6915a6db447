/*
 * Prepares the process environment for Qt and then gives editing shortcuts to the focused widget.
 * The two static environment methods have to run before the application object exists, since Qt
 * reads those variables while it starts. Afterwards key presses pass through notify, which asks
 * RoutedAction for a slot name and calls that slot, or leaves the event to Qt.
 */
#include "shell/MyNSApplication.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QKeyEvent>
#include <QWidget>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// QApplication keeps a reference to the argument count, so it must live as long as the application
// does.
int g_argc = 1;

char** SafeArguments(char** argv)
{
    // Static for the same reason as the count. The second entry stays null and ends the list.
    static char* kept[2] = {nullptr, nullptr};
    static char fallback[] = "kestrova";
    kept[0] = argv != nullptr && argv[0] != nullptr ? argv[0] : fallback;
    return kept;
}

}  // namespace

MyNSApplication::MyNSApplication(int&, char** argv) : QApplication(g_argc, SafeArguments(argv)) {}

void MyNSApplication::ClearUnsafeEnvironment()
{
    if (geteuid() != 0) return;
    for (const char* name : {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_STYLE_OVERRIDE",
                             "QT_QPA_PLATFORMTHEME", "QT_QPA_GENERIC_PLUGINS"})
        unsetenv(name);
}

void MyNSApplication::UsePrivateRuntimeFolder(const char* fallback)
{
    const char* set = getenv("XDG_RUNTIME_DIR");
    if (set != nullptr && set[0] != '\0') return;
    const uid_t uid = geteuid();
    // A folder (not a link to one) of this user's own.
    const auto ownFolder = [uid](const std::string& path, struct stat* st) {
        return lstat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode) && st->st_uid == uid;
    };
    struct stat st {};
    std::string folder = "/run/user/" + std::to_string(uid);
    // The login folder is taken only if group and others have no rights: mode 0700 passes, while
    // 0750 leaves 0050 after the mask and fails.
    if (!ownFolder(folder, &st) || (st.st_mode & 0077) != 0) {
        if (uid != 0 || fallback == nullptr) return;
        folder = fallback;
        // An existing entry is no failure yet; the ownership check that follows decides whether it
        // can be used.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
        if (!ownFolder(folder, &st)) return;
        // The mask includes the special bits, so a mode of 01700 is also brought back to 0700.
        if ((st.st_mode & 07777) != 0700 && chmod(folder.c_str(), 0700) != 0) return;
    }
    // Overwriting is needed because the variable may be present but empty.
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

QString MyNSApplication::RoutedAction(Qt::KeyboardModifiers modifiers, int key)
{
    // The keypad flag is dropped because the modifiers are compared for equality below.
    const Qt::KeyboardModifiers mods = modifiers & ~Qt::KeypadModifier;
    if (mods == Qt::ControlModifier) {
        switch (key) {
            case Qt::Key_X:
                return QStringLiteral("cut");
            case Qt::Key_C:
                return QStringLiteral("copy");
            case Qt::Key_V:
                return QStringLiteral("paste");
            case Qt::Key_Z:
                return QStringLiteral("undo");
            case Qt::Key_A:
                return QStringLiteral("selectAll");
            default:
                return {};
        }
    }
    if (mods == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_Z) return QStringLiteral("redo");
    return {};
}

bool MyNSApplication::notify(QObject* receiver, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QString action = RoutedAction(key->modifiers(), key->key());
        QWidget* focus = focusWidget();
        // Acts only on the delivery to the focus widget itself, so a delivery of the same key
        // press to another object does not run the action again.
        if (!action.isEmpty() && focus != nullptr && receiver == focus) {
            const QByteArray slot = action.toLatin1();
            // The lookup wants a full signature such as "copy()", the call only the name "copy". A
            // widget without that method gets the ordinary key event.
            if (focus->metaObject()->indexOfMethod(slot + "()") >= 0 &&
                QMetaObject::invokeMethod(focus, slot.constData(), Qt::DirectConnection))
                return true;
        }
    }
    return QApplication::notify(receiver, event);
}
