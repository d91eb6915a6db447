/*
 * Hands notification names from any thread to one notifier that is never destroyed.
 */
#include "qt/QVUINotifier.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <thread>

QVUINotifier& QVUINotifier::Instance()
{
    // The first call may come from a worker, hence the move to the application's thread.
    static QVUINotifier* notifier = [] {
        auto* made = new QVUINotifier();
        if (QCoreApplication::instance()) made->moveToThread(QCoreApplication::instance()->thread());
        return made;
    }();
    return *notifier;
}

void QVUINotifier::NotifyMainThread(const QString& key)
{
    QVUINotifier& notifier = Instance();
    QMetaObject::invokeMethod(
        &notifier, [&notifier, key] { emit notifier.Notified(key); }, Qt::QueuedConnection);
}

void QVUINotifier::NotifyMainThreadByPostKey(const QString& key, std::function<void()> work)
{
    std::thread([key, work = std::move(work)] {
        // Work ends before the key is posted, so listeners find its results ready.
        if (work) work();
        NotifyMainThread(key);
    }).detach();
}
