#pragma once
// The bridge's notifications to the pages: a name posted on the main thread from any thread, handed
// over through a queued call, so it arrives also while a modal window runs. Pages connect to
// QVUINotifier::Notified of the one notifier, which lives in the main thread.

#include <QObject>
#include <QString>

#include <functional>

#include "qt/NotificationKeys.h"

class QVUINotifier : public QObject {
    Q_OBJECT
public:
    // The process's notifier; made on first use, in the thread of the application object.
    static QVUINotifier& Instance();

    // NotifyMainThread: schedules Notified(key) on the main thread and returns at once.
    static void NotifyMainThread(const QString& key);
    // NotifyMainThreadByPostKey:afterExecSelector:withTarget: runs work on a thread of its own, then
    // posts key; returns at once.
    static void NotifyMainThreadByPostKey(const QString& key, std::function<void()> work);

signals:
    // NotifyMainThreadCB: the notification itself, emitted on the main thread.
    void Notified(const QString& key);
};
