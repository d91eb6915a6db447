#pragma once
// The application object. Its one addition routes the standard editing shortcuts (cut, copy, paste,
// undo, select all with Ctrl; redo with Ctrl+Shift+Z) to the widget that has the focus; a shortcut is
// consumed only when that widget took the action, otherwise it goes its usual way.

#include <QApplication>

class MyNSApplication : public QApplication {
    Q_OBJECT
public:
    // The application gets only the program path from the command line: options Qt itself reads
    // (-platformpluginpath, -stylesheet …) never reach a process that may run as root.
    MyNSApplication(int& argc, char** argv);

    // The action a key press stands for ("cut", "copy", "paste", "undo", "redo", "selectAll"), or
    // "" for none. Exactly Ctrl for the first five (the key compared without case); exactly
    // Ctrl+Shift with Z for redo.
    static QString RoutedAction(Qt::KeyboardModifiers modifiers, int key);

    bool notify(QObject* receiver, QEvent* event) override;

    // Environment settings through which another user could steer the plugins a root process loads;
    // cleared before the application object is made when running as root.
    static void ClearUnsafeEnvironment();
};
