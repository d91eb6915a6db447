/*
 * Reads and drives the application's widgets on behalf of one-line text commands, answering each
 * with one line of JSON. StartFromEnvironment opens the local socket and passes every complete
 * line to Answer, which looks widgets up through the helpers in the unnamed namespace. Queries are
 * answered from the widgets' present state. Clicks, key presses, menu items and the file panel's
 * acceptance are queued on a zero timer instead, because they may start a nested event loop that
 * would hold the answer back. Everything runs on the thread of the event loop that owns the
 * widgets.
 */
#include "shell/RoadHook.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdio>

#include "controller/QVUIController.h"
#include "results/QVFolderCellDelegate.h"

// QtGui's own entry for a key from the window system (what QTest's key clicks on a window use).
Q_GUI_EXPORT void qt_handleKeyEvent(QWindow* window, QEvent::Type type, int key,
                                    Qt::KeyboardModifiers modifiers, const QString& text, bool autorep,
                                    ushort count);

namespace {

// Widgets shown now, the open modal window's first.
QList<QWidget*> ShownTopLevels()
{
    // The modal window comes first so that a search meets the open dialog before the windows it
    // blocks. It is added without a visibility test, and contains() keeps it from being listed a
    // second time.
    QList<QWidget*> windows;
    if (QWidget* modal = QApplication::activeModalWidget()) windows << modal;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && !windows.contains(window)) windows << window;
    return windows;
}

QWidget* FindShown(const QString& name)
{
    // A window is compared by its own name before its descendants are searched. Hidden children
    // are passed over, so when several pages reuse a name, the one on show is found.
    for (QWidget* window : ShownTopLevels()) {
        if (window->objectName() == name) return window;
        for (QWidget* child : window->findChildren<QWidget*>(name))
            if (child->isVisible()) return child;
    }
    return nullptr;
}

QString TextOf(QWidget* widget)
{
    // The first matching type decides what counts as the text. A progress bar gives its value as
    // digits, such as "42", and a widget of no listed type gives its window title, which is empty
    // unless one was set.
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
    if (auto* text = qobject_cast<QPlainTextEdit*>(widget)) return text->toPlainText();
    if (auto* bar = qobject_cast<QProgressBar*>(widget)) return QString::number(bar->value());
    return widget->windowTitle();
}

QString WithoutMnemonic(QString text)
{
    // Every ampersand goes, so "&Save" is matched by "Save". A doubled one, which Qt shows as a
    // single character, goes too: "Save && Quit" must be asked for as "Save  Quit", with two
    // spaces.
    return text.remove(QLatin1Char('&'));
}

QString Reply(const QJsonObject& object)
{
    // The compact form holds no line breaks, and those inside strings are escaped, so the newline
    // that the socket handler appends is the only one and marks the end of the answer.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString Error(const QString& what)
{
    return Reply({{QStringLiteral("ok"), false}, {QStringLiteral("error"), what}});
}

QString Done(QJsonObject object = {})
{
    // "ok" is set last and replaces a value the caller may have put there. A search that finds
    // nothing can still end here, with "found" false: the command itself worked.
    object.insert(QStringLiteral("ok"), true);
    return Reply(object);
}

// The index of the item view whose index widget holds widget (searched through every row).
QModelIndex IndexHolding(QAbstractItemView* view, QWidget* widget, const QModelIndex& parent = {})
{
    // Goes depth first through column 0. A row without an index widget is not a match itself, but
    // its children are still searched; a view without a model, or no match at all, gives an
    // invalid index.
    QAbstractItemModel* model = view->model();
    for (int row = 0; model && row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        QWidget* cell = view->indexWidget(index);
        if (cell && (cell == widget || cell->isAncestorOf(widget))) return index;
        const QModelIndex inner = IndexHolding(view, widget, index);
        if (inner.isValid()) return inner;
    }
    return {};
}

// The paths of the rows below parent ("root/folder/sub"), depth first, as far as the model can
// tell (it is asked for what it has not fetched yet); at most 10 levels and 2000 rows.
void AddTreePaths(QAbstractItemModel* model, const QModelIndex& parent, const QString& path, int depth,
                  QJsonArray* rows)
{
    // The top rows are visited at depth 0, so depths 0 to 9 make up the ten levels. The limit also
    // ends the walk in a model whose rows repeat themselves endlessly.
    if (depth >= 10) return;
    // Fetching has to come before rowCount(), since a lazily filled model may report no rows until
    // it is asked for them.
    if (model->canFetchMore(parent)) model->fetchMore(parent);
    // The row limit is tested against the array shared by the whole recursion, so it covers the
    // entire tree and not each branch.
    for (int row = 0; row < model->rowCount(parent) && rows->size() < 2000; ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        const QString here = (path.isEmpty() ? QString() : path + QLatin1Char('/')) + index.data().toString();
        rows->append(here);
        AddTreePaths(model, index, here, depth + 1, rows);
    }
}

// The open question: a QMessageBox, or any other shown modal window but a file panel.
QWidget* OpenQuestion()
{
    // Two passes, so that a message box is preferred even when another modal window stands before
    // it in the list. File panels are left out because "panel" and "choose" deal with them.
    for (QWidget* window : ShownTopLevels())
        if (qobject_cast<QMessageBox*>(window)) return window;
    for (QWidget* window : ShownTopLevels())
        if (window->isModal() && !qobject_cast<QFileDialog*>(window)) return window;
    return nullptr;
}

}  // namespace

RoadHook::RoadHook(QObject* parent) : QObject(parent) {}

RoadHook* RoadHook::StartFromEnvironment(QObject* parent)
{
    // Without the variable, or with a path that does not begin with a slash, nothing is created
    // and the application runs without the hook.
    const QString path = qEnvironmentVariable("KV_ROAD_SOCKET");
    if (path.isEmpty() || !path.startsWith(QLatin1Char('/'))) return nullptr;
    auto* hook = new RoadHook(parent);
    hook->m_server = new QLocalServer(hook);
    // Socket options count only when set before listen(). This one limits connections to the user
    // the process runs as.
    hook->m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left behind by a process that ended abruptly would make listen() fail, so it
    // is removed first.
    QLocalServer::removeServer(path);
    if (!hook->m_server->listen(path)) {
        std::fprintf(stderr, "kestrova: the road socket %s cannot be opened\n", qPrintable(path));
        // The server is a child of the hook and is destroyed with it.
        delete hook;
        return nullptr;
    }
    connect(hook->m_server, &QLocalServer::newConnection, hook, [hook] {
        // One signal may stand for several waiting connections, so they are taken until none is
        // left.
        while (QLocalSocket* socket = hook->m_server->nextPendingConnection()) {
            // A socket otherwise lives as long as the server, its parent; this frees it once its
            // client has gone.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, hook, [hook, socket] {
                // Only whole lines are taken. Half a command stays in the socket's buffer until
                // the rest arrives, and several commands sent together are answered in the order
                // they came.
                while (socket->canReadLine()) {
                    const QString line = QString::fromUtf8(socket->readLine()).trimmed();
                    socket->write(hook->Answer(line).toUtf8() + '\n');
                    // Pushes the answer out at once, before control returns to the event loop and
                    // an action queued by Answer can open a modal window.
                    socket->flush();
                }
            });
        }
    });
    std::fprintf(stderr, "kestrova: road socket at %s\n", qPrintable(path));
    return hook;
}

QString RoadHook::Answer(const QString& line)
{
    // Only the first space separates, so an argument may hold spaces: "press Save As" gives the
    // command "press" and the argument "Save As". A line without a space has an empty argument.
    const int space = line.indexOf(QLatin1Char(' '));
    const QString command = space < 0 ? line : line.left(space);
    const QString argument = space < 0 ? QString() : line.mid(space + 1);

    if (command == QLatin1String("find")) {
        QWidget* widget = FindShown(argument);
        if (!widget) return Done({{QStringLiteral("found"), false}});
        QJsonObject object{{QStringLiteral("found"), true},
                           {QStringLiteral("class"), QString::fromLatin1(widget->metaObject()->className())},
                           {QStringLiteral("enabled"), widget->isEnabled()},
                           {QStringLiteral("text"), TextOf(widget)},
                           {QStringLiteral("tip"), widget->toolTip()}};
        // "checked" is present for buttons only; a reader must not expect the key for other
        // widgets.
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            object.insert(QStringLiteral("checked"), button->isChecked());
        return Done(object);
    }
    if (command == QLatin1String("click")) {
        // Both casts pass a null on, so a missing widget and a widget that is not a button end in
        // the same error.
        auto* button = qobject_cast<QAbstractButton*>(FindShown(argument));
        if (!button) return Error(QStringLiteral("no shown button ") + argument);
        if (!button->isEnabled()) return Error(QStringLiteral("disabled: ") + argument);
        // After the answer: the click may open a modal window that runs its own loop.
        QPointer<QAbstractButton> guarded(button);
        // The button is also the timer's context object, so the call is dropped when the button is
        // destroyed first. If it has been disabled by then, click() does nothing.
        QTimer::singleShot(0, button, [guarded] {
            if (guarded) guarded->click();
        });
        return Done();
    }
    if (command == QLatin1String("alert")) {
        QWidget* window = OpenQuestion();
        if (!window) return Done({{QStringLiteral("found"), false}});
        QJsonArray buttons;
        QString text, informative;
        // A message box hands out its texts and buttons itself. For any other modal window they
        // are gathered from its visible labels and buttons, joined line by line, and "informative"
        // stays empty.
        if (auto* box = qobject_cast<QMessageBox*>(window)) {
            for (QAbstractButton* button : box->buttons()) buttons.append(WithoutMnemonic(button->text()));
            text = box->text();
            informative = box->informativeText();
        } else {
            QStringList texts;
            for (QLabel* label : window->findChildren<QLabel*>())
                if (label->isVisible() && !label->text().isEmpty()) texts << label->text();
            text = texts.join(QLatin1Char('\n'));
            for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
                if (button->isVisible()) buttons.append(WithoutMnemonic(button->text()));
        }
        return Done({{QStringLiteral("found"), true},
                     {QStringLiteral("class"), QString::fromLatin1(window->metaObject()->className())},
                     {QStringLiteral("text"), text},
                     {QStringLiteral("informative"), informative},
                     {QStringLiteral("buttons"), buttons}});
    }
    if (command == QLatin1String("press")) {
        QList<QWidget*> windows = ShownTopLevels();
        // The question is put in front so that its button wins over one with the same label
        // elsewhere. It then stands in the list twice, which does not matter because the first
        // match returns.
        if (QWidget* question = OpenQuestion()) windows.prepend(question);
        for (QWidget* window : windows) {
            for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
                if (!button->isVisible() || WithoutMnemonic(button->text()) != argument) continue;
                QPointer<QAbstractButton> guarded(button);
                QTimer::singleShot(0, button, [guarded] {
                    if (guarded) guarded->click();
                });
                return Done();
            }
        }
        return Error(QStringLiteral("no shown button labelled ") + argument);
    }
    if (command == QLatin1String("check") || command == QLatin1String("rows")) {
        // The view's name is the first word and the row or column the second; extra spaces between
        // them are ignored. A name that itself contains a space therefore cannot be reached with
        // these commands.
        const QStringList parts = argument.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        auto* view = parts.isEmpty() ? nullptr : qobject_cast<QAbstractItemView*>(FindShown(parts[0]));
        if (!view || !view->model()) return Error(QStringLiteral("no shown item view ") + argument);
        if (command == QLatin1String("rows")) {
            bool number = false;
            const int column = parts.size() > 1 ? parts[1].toInt(&number) : 0;
            // A word that is no number converts to 0, which would pass for a valid column, so the
            // conversion flag is tested as well as the range. Leaving the column out means column
            // 0.
            if (parts.size() > 1 && (!number || column < 0 || column >= view->model()->columnCount()))
                return Error(QStringLiteral("no column ") + argument);
            QJsonArray rows;
            for (int row = 0; row < view->model()->rowCount(); ++row)
                rows.append(view->model()->index(row, column).data().toString());
            return Done({{QStringLiteral("rows"), rows}});
        }
        bool number = false;
        // Unlike the column, the row has no default: left out, "number" stays false and the
        // command is refused. Rows count from 0, so "check files 2" means the third one.
        const int row = parts.size() > 1 ? parts[1].toInt(&number) : -1;
        if (!number || row < 0 || row >= view->model()->rowCount())
            return Error(QStringLiteral("no row ") + argument);
        const QModelIndex index = view->model()->index(row, 0);
        // Scrolling must come first: visualRect() is given in viewport coordinates and changes
        // with the scroll position, so a rectangle taken earlier would point at the wrong place.
        view->scrollTo(index);
        // The position comes from the delegate's own function, so the click follows the check box
        // if its place in the row changes there. This holds only for rows laid out like that
        // delegate's.
        const QPointF at = QVFolderCellDelegate::CheckBoxRect(view->visualRect(index)).center();
        // A click is a press and a release at the same point. The left button is held during the
        // press and no longer held in the release, as in real events; they go to the viewport,
        // which is where an item view receives its mouse input.
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, at, view->viewport()->mapToGlobal(at), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                              Qt::NoModifier);
            QCoreApplication::sendEvent(view->viewport(), &event);
        }
        return Done();
    }
    if (command == QLatin1String("tree")) {
        auto* view = qobject_cast<QAbstractItemView*>(FindShown(argument));
        if (!view || !view->model()) return Error(QStringLiteral("no shown item view ") + argument);
        QJsonArray rows;
        // Starts from the invisible root with an empty path, so top rows appear as "root" and not
        // "/root".
        AddTreePaths(view->model(), {}, QString(), 0, &rows);
        return Done({{QStringLiteral("rows"), rows}});
    }
    if (command == QLatin1String("hover")) {
        // A row of the disk list: brought into view and pressed, as the pointer does.
        for (QWidget* window : ShownTopLevels()) {
            for (QLabel* label : window->findChildren<QLabel*>()) {
                // The whole text has to match. Hidden labels are considered too, since the
                // visibility that counts is that of the cell, tested after scrolling.
                if (label->text() != argument) continue;
                QWidget* cell = label->parentWidget();
                // Climbs from the label's parent to the nearest enclosing item view, if there is
                // one. IndexHolding then finds the row that the label sits in, and the view
                // scrolls to it.
                for (QWidget* up = cell; up; up = up->parentWidget()) {
                    if (auto* view = qobject_cast<QAbstractItemView*>(up)) {
                        const QModelIndex index = IndexHolding(view, label);
                        if (index.isValid()) view->scrollTo(index);
                        // Lets the scrolling and any layout it causes take effect before the
                        // cell's visibility and position are used.
                        QCoreApplication::processEvents();
                        break;
                    }
                }
                if (!cell || !cell->isVisible()) continue;
                const QPointF at(cell->width() / 2.0, cell->height() / 2.0);
                // The enter event comes before the press, as it does with a real pointer. All
                // three events aim at the cell's middle: a cell of 200 by 40 is hit at (100, 20),
                // which is then mapped to window and screen coordinates.
                QEnterEvent enter(at, cell->mapTo(cell->window(), at), cell->mapToGlobal(at));
                QCoreApplication::sendEvent(cell, &enter);
                QMouseEvent press(QEvent::MouseButtonPress, at, cell->mapToGlobal(at), Qt::LeftButton,
                                  Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(cell, &press);
                QMouseEvent release(QEvent::MouseButtonRelease, at, cell->mapToGlobal(at), Qt::LeftButton,
                                    Qt::NoButton, Qt::NoModifier);
                QCoreApplication::sendEvent(cell, &release);
                return Done();
            }
        }
        return Error(QStringLiteral("no shown row labelled ") + argument);
    }
    if (command == QLatin1String("panel")) {
        for (QWidget* window : ShownTopLevels()) {
            // The first panel in the list is reported, which is the modal one if several are
            // shown.
            if (auto* panel = qobject_cast<QFileDialog*>(window))
                return Done({{QStringLiteral("found"), true},
                             {QStringLiteral("folder"), panel->directory().absolutePath()},
                             {QStringLiteral("title"), panel->windowTitle()}});
        }
        return Done({{QStringLiteral("found"), false}});
    }
    if (command == QLatin1String("select")) {
        const QStringList parts = argument.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        auto* view = parts.isEmpty() ? nullptr : qobject_cast<QAbstractItemView*>(FindShown(parts[0]));
        if (!view || !view->model()) return Error(QStringLiteral("no shown item view ") + argument);
        bool number = false;
        // Checked as for "check": a missing, unreadable or out-of-range row is refused before the
        // view is touched.
        const int row = parts.size() > 1 ? parts[1].toInt(&number) : -1;
        if (!number || row < 0 || row >= view->model()->rowCount())
            return Error(QStringLiteral("no row ") + argument);
        const QModelIndex index = view->model()->index(row, 0);
        view->scrollTo(index);
        view->setCurrentIndex(index);
        // The window is activated before the view is focused, because keyboard focus takes effect
        // in the active window. A "key" command that follows then reaches this view, unless a
        // modal window is open.
        if (QApplication::activeWindow() != view->window()) QApplication::setActiveWindow(view->window());
        view->setFocus(Qt::OtherFocusReason);
        return Done();
    }
    if (command == QLatin1String("key")) {
        // A key as the window system hands it over (shortcuts first, then the focused widget), to the
        // window that has the focus: what a user's keyboard does.
        const QKeySequence sequence(argument, QKeySequence::PortableText);
        // Text that cannot be parsed gives an empty sequence or an unknown key, and both are
        // refused. Emptiness is tested first, so sequence[0] is read only when there is one.
        if (argument.isEmpty() || sequence.isEmpty() || sequence[0].key() == Qt::Key_unknown)
            return Error(QStringLiteral("no key ") + argument);
        // The window a user would type into: the open question, else the active window, else the first
        // one shown. An X server without a window manager gives no window the focus: it is made the
        // active one, as a window manager would on a click.
        QWidget* target = QApplication::activeModalWidget();
        if (!target) target = QApplication::activeWindow();
        if (!target && !ShownTopLevels().isEmpty()) target = ShownTopLevels().first();
        // A widget has no native window until it has been created on screen, and the key can only
        // be delivered to a native window.
        if (!target || !target->windowHandle()) return Error(QStringLiteral("no window"));
        if (QApplication::activeWindow() != target) QApplication::setActiveWindow(target);
        QWindow* window = target->windowHandle();
        // Only the first combination is sent: "Ctrl+K, Ctrl+C" presses just Ctrl+K.
        const QKeyCombination combination = sequence[0];
        QPointer<QWindow> guarded(window);
        QTimer::singleShot(0, window, [guarded, combination] {
            const int key = combination.key();
            const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
            // The text is what a field would insert. "A" without modifiers has the key code 0x41
            // and gives "a", and Space gives a blank; Ctrl+Q, F5 or Shift+A carry no text and act
            // by their key code and modifiers alone.
            const QString text = key == Qt::Key_Space ? QStringLiteral(" ")
                                 : modifiers == Qt::NoModifier && key >= 0x20 && key < 0x7f
                                     ? QString(QChar(key)).toLower()
                                     : QString();
            // The window is tested again before the release, because the press may already have
            // closed and destroyed it.
            for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
                if (guarded) qt_handleKeyEvent(guarded, type, key, modifiers, text, false, 1);
        });
        return Done();
    }
    if (command == QLatin1String("choose")) {
        QFileDialog* panel = nullptr;
        // Assigning inside the condition leaves panel null when the loop ends without a match,
        // which the next test relies on.
        for (QWidget* window : ShownTopLevels())
            if ((panel = qobject_cast<QFileDialog*>(window))) break;
        if (!panel) return Error(QStringLiteral("no open file panel"));
        QPointer<QFileDialog> guarded(panel);
        QTimer::singleShot(0, panel, [guarded, argument] {
            if (!guarded) return;
            // A folder panel answers the folder it shows; a file panel the name in its field.
            if (guarded->fileMode() == QFileDialog::Directory) {
                guarded->setDirectory(argument);
                guarded->selectFile(QString());
            } else {
                // For "/tmp/a.rsf" the folder becomes "/tmp", the selected name "a.rsf", and the
                // name field receives the full path.
                const QFileInfo file(argument);
                guarded->setDirectory(file.absolutePath());
                guarded->selectFile(file.fileName());
                // The panel lists its folder later; its name field takes the whole path at once.
                if (auto* name = guarded->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                    name->setText(file.absoluteFilePath());
            }
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object system.
            QMetaObject::invokeMethod(guarded.data(), "accept");
        });
        return Done();
    }
    if (command == QLatin1String("action")) {
        // A menu item, by its text: triggered after answering (it may open a modal panel).
        for (QWidget* window : QApplication::topLevelWidgets()) {
            // The window's own actions, and those its menus show (an item may belong to another
            // object, as the application menu's items do).
            QList<QAction*> actions = window->findChildren<QAction*>();
            for (QMenu* menu : window->findChildren<QMenu*>()) actions += menu->actions();
            for (QAction* action : actions) {
                // A disabled item is passed over and the search goes on, so an enabled item with
                // the same text can still be found. Hidden windows are searched too.
                if (WithoutMnemonic(action->text()) != argument || !action->isEnabled()) continue;
                QPointer<QAction> guarded(action);
                QTimer::singleShot(0, action, [guarded] {
                    if (guarded) guarded->trigger();
                });
                return Done();
            }
        }
        return Error(QStringLiteral("no enabled menu item ") + argument);
    }
    if (command == QLatin1String("windows")) {
        QJsonArray windows;
        // The list keeps the order in which the other commands search, so its first entry is the
        // modal window when one is open.
        for (QWidget* window : ShownTopLevels())
            windows.append(
                QJsonObject{{QStringLiteral("class"), QString::fromLatin1(window->metaObject()->className())},
                            {QStringLiteral("name"), window->objectName()},
                            {QStringLiteral("title"), window->windowTitle()},
                            {QStringLiteral("modal"), window->isModal()}});
        return Done({{QStringLiteral("windows"), windows}});
    }
    if (command == QLatin1String("labels")) {
        // Every shown text of the named widget's labels (the disk list: rows' names and details).
        QWidget* holder = FindShown(argument);
        if (!holder) return Error(QStringLiteral("no shown widget ") + argument);
        QJsonArray texts;
        for (QLabel* label : holder->findChildren<QLabel*>())
            if (label->isVisible() && !label->text().isEmpty()) texts.append(label->text());
        return Done({{QStringLiteral("labels"), texts}});
    }
    if (command == QLatin1String("shot")) {
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen || argument.isEmpty()) return Error(QStringLiteral("no screen"));
        // Window 0 stands for the whole screen. The format is given explicitly, so the file is a
        // PNG whatever its suffix; the picture is on disk before the answer is sent.
        if (!screen->grabWindow(0).save(argument, "PNG"))
            return Error(QStringLiteral("cannot save ") + argument);
        return Done();
    }
    if (command == QLatin1String("silence") || command == QLatin1String("read-timeout")) {
        bool ok = false;
        // An empty argument fails the conversion, so leaving the number out is an error and is not
        // taken as 0, which is a valid value.
        const qlonglong ms = argument.toLongLong(&ok);
        if (!ok || ms < 0) return Error(QStringLiteral("not a number of milliseconds: ") + argument);
        if (command == QLatin1String("silence"))
            QVUIController::SetDeviceSilenceWindowForTesting(ms);
        else
            QVUIController::SetReadTimeoutForTesting(ms);
        return Done();
    }
    // Commands are compared exactly, including case. An empty line ends here as well.
    return Error(QStringLiteral("unknown command ") + command);
}
