// The bridge's Qt part: a notification posted from a worker arrives once, on the main thread; file
// times as localized text.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "qt/QVUINotifier.h"
#include "qt/QVUIPublicQt.h"

namespace {

TEST(BridgeQtTest, NotificationArrivesOnTheMainThread)
{
    int argc = 1;
    char name[] = "bridge_qt_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QStringList keys;
    QThread* receivedOn = nullptr;
    QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, [&](const QString& key) {
        keys << key;
        receivedOn = QThread::currentThread();
    });
    // Joined before the second post, so the worker's key is always queued first and the order
    // expected below is fixed.
    std::thread([] { QVUINotifier::NotifyMainThread("NormalScanValue"); }).join();
    std::atomic<bool> worked{false};
    QVUINotifier::NotifyMainThreadByPostKey("DoSearchValue", [&] { worked = true; });
    QElapsedTimer timer;
    timer.start();
    // No exec() runs here, so events are pumped by hand; a lost notification ends the loop after 5
    // s and fails the comparison instead of hanging.
    while (keys.size() < 2 && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(keys, (QStringList{"NormalScanValue", "DoSearchValue"}));
    // Nothing waits for the work itself: it must have run by the time its key arrives.
    EXPECT_TRUE(worked);
    EXPECT_EQ(receivedOn, app.thread());
}

TEST(BridgeQtTest, FileTimesAsLocalizedText)
{
    // Pinned to UTC because the text is local time: west of Greenwich these instants fall in 1969
    // and 1600.
    setenv("TZ", "UTC", 1);
    tzset();
    // 100 ns ticks from 1601 to 1970: 11644473600 s times 10,000,000.
    const QString epoch = FormatFileTimeToString(116444736000000000ull);
    EXPECT_TRUE(epoch.contains("1970")) << epoch.toStdString();
    EXPECT_TRUE(FormatFileTimeToString(0).contains("1601")) << FormatFileTimeToString(0).toStdString();
}

}  // namespace
