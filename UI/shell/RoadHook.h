#pragma once
// A test-only door into the running application for the road check (scripts/road): when the
// environment names a socket (KV_ROAD_SOCKET, an absolute path), the application listens there, for
// root only, and answers one-line commands with one line of JSON about its real widgets, found by
// objectName: what a label or button says, whether it is shown and enabled, the open question and its
// buttons; it clicks buttons, a row's check box and a question's answer, fills the open file panel,
// and saves a picture of the screen. Never active otherwise (pkexec clears the environment).
//
//   find NAME           the first shown widget named NAME: class, enabled, text, tool tip, checked
//   click NAME          clicks the first shown, enabled button named NAME (after answering)
//   alert               the open question (QMessageBox, or another modal window): texts, buttons
//   press TEXT          clicks the open question's or window's button labelled TEXT (after answering)
//   check VIEW ROW      clicks the check box of top-level row ROW of the item view VIEW
//   rows VIEW [COLUMN]  the texts of the top-level rows of the item view VIEW (in COLUMN, else 0)
//   tree VIEW           the paths of every row of the item view VIEW ("root/folder/sub")
//   hover TEXT          brings the list row labelled TEXT into view and presses it (shows its buttons)
//   choose PATH         puts PATH into the open file panel and accepts it (after answering)
//   panel               the open file panel: the folder it shows, its title
//   select VIEW ROW     makes top-level row ROW of the item view VIEW its current row, with the focus
//   key KEYS            presses KEYS ("Ctrl+Q", "Space") in the focused window (after answering)
//   action TEXT         triggers the enabled menu item labelled TEXT (after answering)
//   labels NAME         the texts of the shown labels inside the widget named NAME
//   windows             the shown top-level windows: class, name, title
//   shot FILE           saves a picture of the screen (PNG)
//   silence MS          a scan that can read nothing for MS milliseconds pauses itself (the engine's
//                       shortened window for tests; 0 restores the default)
//   read-timeout MS     a device read is given up after MS milliseconds (0: the default)

#include <QObject>
#include <QString>

class QLocalServer;

class RoadHook : public QObject {
    Q_OBJECT
public:
    // Null unless KV_ROAD_SOCKET names an absolute path and the server listens there.
    static RoadHook* StartFromEnvironment(QObject* parent);

    // The answer to one command line (exposed for tests).
    QString Answer(const QString& line);

private:
    explicit RoadHook(QObject* parent);
    QLocalServer* m_server = nullptr;
};
