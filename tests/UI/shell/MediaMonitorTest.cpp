// The media-attach monitor: how batches of block-device messages become attach and detach
// notifications (a table), their wait while a modal window runs, and, as root, real loop devices
// attached and detached while the monitor and the disk list watch.
#include <sys/wait.h>
#include <unistd.h>

#include <QDialog>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include "ShellFakes.h"
#include "ops/QVCPPPublic.h"
#include "qt/QVUINotifier.h"
#include "shell/MyNSApplication.h"
#include "shell/QVSelectDiskViewController.h"
#include "shell/QVShellBridge.h"
#include "shell/USBMonitorNotifier.h"
#include "shell/VolumeNotifier.h"

namespace {

struct Spies {
    explicit Spies(USBMonitorNotifier& monitor)
        : attach(&monitor, &USBMonitorNotifier::RefreshAttachDevice),
          detach(&monitor, &USBMonitorNotifier::RefreshDetachDevice),
          posted(&QVUINotifier::Instance(), &QVUINotifier::Notified)
    {
    }
    QSignalSpy attach, detach, posted;
};

// A loop device of an image, detached at the end.
struct LoopDevice {
    explicit LoopDevice(const QString& image)
    {
        QProcess process;
        process.start(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image});
        if (process.waitForFinished(20000) && process.exitCode() == 0)
            device = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
    ~LoopDevice() { Detach(); }
    bool Detach()
    {
        if (device.isEmpty()) return true;
        const bool done = QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("-d"), device}) == 0;
        device.clear();
        return done;
    }
    QString device;
};

}  // namespace

class MediaMonitorTest : public QObject {
    Q_OBJECT
private slots:
    void batches_data()
    {
        QTest::addColumn<QStringList>("events");  // action:name:size, size -1 unknown
        QTest::addColumn<int>("attaches");
        QTest::addColumn<QStringList>("detached");
        QTest::newRow("three adds: one attach")
            << QStringList{"add:sdb:100", "add:sdb1:50", "add:sdb2:50"} << 1 << QStringList{};
        QTest::newRow("remove disk with two partitions")
            << QStringList{"remove:sdc1:-1", "remove:sdc2:-1", "remove:sdc:-1"} << 0
            << QStringList{"Disk C", "sdc2", "Disk C"};
        QTest::newRow("loop attached (change, 0 to n)")
            << QStringList{"change:loop7:2048"} << 1 << QStringList{};
        QTest::newRow("loop detached (change, n to 0)")
            << QStringList{"change:loop5:0"} << 0 << QStringList{"image.img"};
        // Resized, a device stays attached and is listed again with its new size.
        QTest::newRow("loop resized: listed again") << QStringList{"change:loop5:4096"} << 1 << QStringList{};
        QTest::newRow("loop changed, same size: nothing")
            << QStringList{"change:loop5:2048"} << 0 << QStringList{};
        QTest::newRow("change of a fixed disk is nothing")
            << QStringList{"change:sda:0"} << 0 << QStringList{};
        QTest::newRow("fixed disk grown: listed again")
            << QStringList{"change:sda:2000"} << 1 << QStringList{};
        QTest::newRow("fixed disk, size unknown: nothing")
            << QStringList{"change:sda:-1"} << 0 << QStringList{};
        QTest::newRow("media change of a reader")
            << QStringList{"media:sdd:0", "media:sde:64"} << 1 << QStringList{"Reader D"};
        QTest::newRow("other actions") << QStringList{"bind:sdb:1", "move:sdb:1"} << 0 << QStringList{};
        QTest::newRow("add and remove in one batch")
            << QStringList{"add:sdf:10", "remove:sdc:-1"} << 1 << QStringList{"Disk C"};
    }
    void batches()
    {
        QFETCH(QStringList, events);
        QFETCH(int, attaches);
        QFETCH(QStringList, detached);
        USBMonitorNotifier monitor;
        monitor.RememberDevice(QStringLiteral("sdc"), QStringLiteral("Disk C"), 100);
        monitor.RememberDevice(QStringLiteral("sdc1"), QStringLiteral("Disk C"), 50);
        monitor.RememberDevice(QStringLiteral("loop5"), QStringLiteral("image.img"), 2048);
        monitor.RememberDevice(QStringLiteral("loop7"), QString(), 0);
        monitor.RememberDevice(QStringLiteral("sda"), QStringLiteral("System"), 1000);
        monitor.RememberDevice(QStringLiteral("sdd"), QStringLiteral("Reader D"), 64);
        std::vector<MediaEvent> batch;
        for (const QString& text : events) {
            const QStringList parts = text.split(QLatin1Char(':'));
            MediaEvent event;
            event.mediaChange = parts[0] == QLatin1String("media");
            event.action = event.mediaChange ? QStringLiteral("change") : parts[0];
            event.kernelName = parts[1];
            event.sizeSectors = parts[2].toLongLong();
            batch.push_back(event);
        }
        Spies spies(monitor);
        monitor.HandleEvents(batch);
        QCOMPARE(spies.attach.size(), attaches);
        QStringList names;
        for (const QList<QVariant>& args : spies.detach)
            names.append(args[0].toMap().value(QStringLiteral("USBPath")).toString());
        QCOMPARE(names, detached);
        QCOMPARE(spies.posted.size(), attaches + detached.size());
        // Repeating the batch: what was removed is gone, what was attached stays attached.
        spies.detach.clear();
        monitor.HandleEvents(batch);
        for (const QList<QVariant>& args : spies.detach)
            QVERIFY(args[0]
                        .toMap()
                        .value(QStringLiteral("KernelName"))
                        .toString()
                        .startsWith(QLatin1String("sd")));
    }

    void eventsWaitWhileAModalWindowRuns()
    {
        USBMonitorNotifier monitor;
        monitor.RememberDevice(QStringLiteral("sdb"), QStringLiteral("Stick"), 100);
        Spies spies(monitor);
        QDialog modal;
        QTimer::singleShot(0, &modal, [&] {
            monitor.HandleEvents({{QStringLiteral("remove"), QStringLiteral("sdb"), -1, false}});
            monitor.HandleEvents({{QStringLiteral("add"), QStringLiteral("sdc"), 10, false}});
            QCOMPARE(spies.detach.size(), 0);
            QCOMPARE(spies.attach.size(), 0);
            QCOMPARE(monitor.PendingPosts(), size_t(2));
            modal.reject();
        });
        modal.exec();
        QTRY_COMPARE(spies.detach.size(), 1);
        QCOMPARE(spies.attach.size(), 1);
        QCOMPARE(monitor.PendingPosts(), size_t(0));
    }

    // A label from udev's database as written on the volume: its escapes decoded, control
    // characters made harmless; a kernel name is the only thing a lookup takes.
    void udevLabels()
    {
        QCOMPARE(DecodeUdevLabel("home\\x20disk"), QStringLiteral("home disk"));
        QCOMPARE(DecodeUdevLabel("caf\\xc3\\xa9"), QStringLiteral("caf\u00e9"));
        QCOMPARE(DecodeUdevLabel("a\\x0ab\\x1b[31m"), QStringLiteral("a?b?[31m"));
        QCOMPARE(DecodeUdevLabel("trailing\\x2"), QStringLiteral("trailing\\x2"));
        QCOMPARE(DecodeUdevLabel(nullptr), QString());
        for (const char* name : {"", "../sda", "sda/../x", ".hidden"}) {
            const UdevFileSystem none = UdevFileSystemOf(QString::fromLatin1(name));
            QVERIFY(none.label.isEmpty() && none.type.isEmpty());
        }
    }

    void utilities()
    {
        char buffer[16];
        QCOMPARE(QByteArray(MakeDevicePath(buffer, sizeof buffer, "nvme0n1p2", true)),
                 QByteArray("/dev/nvme0n1p2"));
        char small[8];
        QCOMPARE(QByteArray(MakeDevicePath(small, sizeof small, "nvme0n1p2", false)), QByteArray("/dev/nv"));
        QVERIFY(!CopyDictionaryCString(nullptr, "DEVNAME", buffer, sizeof buffer));
        QVERIFY(!CopyBSDName(nullptr, buffer, 0));
    }

    void volumeNotifierKeepsPendingEjections()
    {
        VolumeNotifier& notifier = VolumeNotifier::Instance();
        VolumeNotifier::StartVolumeNotifier();
        notifier.SetStaleIntervalForTesting(150);
        QSignalSpy posted(&QVUINotifier::Instance(), &QVUINotifier::Notified);
        QTemporaryDir volume;
        const QString path = volume.path();
        // About to go, then gone: one detach, the entry removed, its timer never fires.
        notifier.volumeWillUnmount(path);
        QVERIFY(notifier.Pending(path) && !notifier.Pending(path)->iconData().isEmpty());
        QCOMPARE(notifier.Pending(path)->path(), path);
        notifier.volumeDidUnmount(path);
        QCOMPARE(posted.size(), 1);
        QCOMPARE(posted[0][0].toString(), QStringLiteral("RefreshDetachDevice"));
        QVERIFY(notifier.PendingPaths().isEmpty());
        // Announced twice: one entry, removed by the second timer.
        notifier.volumeWillUnmount(path);
        notifier.volumeWillUnmount(path);
        QCOMPARE(notifier.PendingPaths(), QStringList{path});
        QTRY_VERIFY_WITH_TIMEOUT(notifier.PendingPaths().isEmpty(), 2000);
        // Without a preceding announcement, and without a path.
        notifier.volumeDidUnmount(QStringLiteral("/nonexistent/kv-volume"));
        notifier.volumeDidUnmount(QString());
        notifier.volumeDidMount(QString());
        notifier.volumeWillUnmount(QString());
        QCOMPARE(posted.size(), 4);
        QCOMPARE(posted[3][0].toString(), QStringLiteral("RefreshAttachDevice"));
        QVERIFY(notifier.PendingPaths().isEmpty());
        // A gone volume has no icon to badge.
        QVERIFY(VolumeInfo::volumeInfoForUnmountWithPath(QStringLiteral("/nonexistent/kv-volume"))
                    .iconData()
                    .isEmpty());
        QVERIFY(!VolumeInfo::volumeInfoForUnmountWithPath(QString()).iconData().isEmpty());
        // Stopping with entries pending: nothing is removed later, nothing fires.
        notifier.volumeWillUnmount(path);
        VolumeNotifier::StopVolumeNotifier();
        QVERIFY(notifier.PendingPaths().isEmpty());
        QTest::qWait(300);
        QCOMPARE(posted.size(), 4);
    }

    // As root: a loop device attached and detached while the monitor runs; the disk list (over a
    // recording bridge, which holds no device open) rebuilds its lists on each.
    void realLoopDevicesThroughTheMonitor()
    {
        if (geteuid() != 0) QSKIP("needs root for loop devices");
        USBMonitorNotifier& monitor = USBMonitorNotifier::Instance();
        QVERIFY(monitor.Start());
        // Stopped also when a check fails: a monitor left running would rebuild the lists under the
        // next test.
        const auto stop = qScopeGuard([&monitor] { monitor.Stop(); });
        QCOMPARE(monitor.Source(),
                 QString::fromLatin1(access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel"));
        QTemporaryDir dir;
        const QString image = dir.path() + QStringLiteral("/stick.img");
        QCOMPARE(QProcess::execute(QStringLiteral("truncate"),
                                   {QStringLiteral("-s"), QStringLiteral("16M"), image}),
                 0);
        FakeServices fake;
        QVSelectDiskViewController page(fake.Services());
        Spies spies(monitor);
        LoopDevice loop(image);
        QVERIFY(loop.device.startsWith(QLatin1String("/dev/loop")));
        const QString name = loop.device.mid(5);
        // udev may be slow to pass events on a busy machine (other tests attach devices too).
        QTRY_VERIFY_WITH_TIMEOUT(spies.attach.size() >= 1, 60000);
        QVERIFY(fake.bridge.refreshes >= 1);
        QVERIFY(loop.Detach());
        // Other tests attach and detach loop devices too: look for this one.
        const auto detached = [&] {
            for (const QList<QVariant>& args : spies.detach)
                if (args[0].toMap().value(QStringLiteral("KernelName")).toString() == name)
                    return args[0].toMap();
            return QVariantMap();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!detached().isEmpty(), 60000);
        QCOMPARE(detached().value(QStringLiteral("USBPath")).toString(), QStringLiteral("stick.img"));
    }

    // As root: the disk list over the real bridge lists a loop device's volume by its label.
    void diskListShowsTheEnginesLists()
    {
        if (geteuid() != 0) QSKIP("needs root for loop devices");
        QTemporaryDir dir;
        const QString image = dir.path() + QStringLiteral("/card.img");
        QCOMPARE(QProcess::execute(QStringLiteral("truncate"),
                                   {QStringLiteral("-s"), QStringLiteral("16M"), image}),
                 0);
        QCOMPARE(QProcess::execute(QStringLiteral("mkfs.vfat"),
                                   {QStringLiteral("-n"), QStringLiteral("KVSTICK"), image}),
                 0);
        LoopDevice loop(image);
        QVERIFY(loop.device.startsWith(QLatin1String("/dev/loop")));
        QSignalSpy posted(&QVUINotifier::Instance(), &QVUINotifier::Notified);
        // The one-copy lock of this test is its own, not the application's.
        SharedCPPPublic().SetInstanceLockPathForTesting(
            (dir.path() + QStringLiteral("/instance.lock")).toStdString());
        static QVShellBridge bridge;
        ShellServices services = ShellServices::Default(&bridge);
        services.beep = [] {};
        QVSelectDiskViewController page(services);
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(posted.begin(), posted.end(),
                                             [](const QList<QVariant>& a) {
                                                 return a[0].toString() == QLatin1String("aInitFinished");
                                             }),
                                 15000);
        bool listed = false;
        for (const DiskVolumeNodePtr& disk : page.allDiskArr())
            for (const DiskVolumeNodePtr& volume : disk->Children())
                listed = listed || QString::fromStdString(volume->Name()).contains(QLatin1String("KVSTICK"));
        QVERIFY(listed);
        QVERIFY(page.rowViews().size() >= 2);
    }
};

int main(int argc, char** argv)
{
    MyNSApplication app(argc, argv);
    MediaMonitorTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "MediaMonitorTest.moc"
