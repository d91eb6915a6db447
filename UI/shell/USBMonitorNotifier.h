#pragma once
// The media-attach monitor: a libudev monitor of the "block" subsystem (source "udev" where udevd
// runs, else "kernel"; libudev checks that each message comes from that sender) read on a
// QSocketNotifier in the main thread. It turns the events into the application's notifications:
//   "RefreshAttachDevice" once per batch of messages that attached something (a new block device, or
//     a loop device or medium whose size went from 0 to more);
//   "RefreshDetachDevice" once per removed device, with {"USBPath": its display name, "KernelName":
//     its kernel name}.
// Both go out through QVUINotifier::Notified (synchronously, in the main thread) and through this
// object's signals, which carry the dictionary. Events that arrive while a modal window or a popup
// runs wait until it has closed. An overrun receive buffer gives one attach, so the lists are rebuilt;
// so does a device whose size changed (grown or shrunk), so the list shows its new size.

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

struct udev_device;
class QSocketNotifier;
class QTimer;

// What udev's database (blkid's probe) says of a block device's file system: its label as written on
// the volume (ID_FS_LABEL_ENC decoded, else ID_FS_LABEL) and its type ("ext4"); empty where it says
// nothing. Control characters become '?'; at most 255 bytes each.
struct UdevFileSystem {
    QString label;
    QString type;
};
UdevFileSystem UdevFileSystemOf(const QString& kernelName);
// The \xNN escapes of an ID_FS_LABEL_ENC value decoded (tests).
QString DecodeUdevLabel(const char* encoded);

// One message of the monitor, as much of it as the decision needs.
struct MediaEvent {
    QString action;            // "add", "remove", "change" …
    QString kernelName;        // "sdb", "sdb1", "loop3"
    qint64 sizeSectors = -1;   // the "size" attribute now; -1 when it could not be read
    bool mediaChange = false;  // DISK_MEDIA_CHANGE=1 (a card reader's medium)
};

class USBMonitorNotifier : public QObject {
    Q_OBJECT
public:
    static USBMonitorNotifier& Instance();
    explicit USBMonitorNotifier(QObject* parent = nullptr);
    ~USBMonitorNotifier() override;

    // Opens the monitor and arms it (one "RefreshAttachDevice" for the media present); false when no
    // monitor could be opened (logged, the application goes on without media events).
    bool Start();
    void Stop();
    bool IsRunning() const { return m_monitor != nullptr; }
    // "udev" or "kernel": whose messages the monitor takes.
    QString Source() const { return m_source; }

    // Remembers a device's display name and size, as the enumeration at start does.
    void RememberDevice(const QString& kernelName, const QString& displayName, qint64 sizeSectors);
    // Decides a batch of messages and posts (or keeps, while a modal window runs) what they mean.
    void HandleEvents(const std::vector<MediaEvent>& events);
    // The queued posts waiting for the modal window to close.
    size_t PendingPosts() const { return m_pending.size(); }

    // The notifications themselves.
    void OnMediaPublished();
    void OnMediaTerminated(const QString& displayName, const QString& kernelName);

signals:
    void RefreshAttachDevice();
    void RefreshDetachDevice(const QVariantMap& info);

private:
    struct Known {
        QString displayName;
        qint64 sizeSectors = 0;
    };
    struct Post {
        bool attach = true;
        QString displayName;
        QString kernelName;
    };
    void ReadMessages();
    void Deliver(const std::vector<Post>& posts);
    void FlushPending();
    void EnumeratePresent();
    static bool ModalRunning();

    struct udev* m_udev = nullptr;
    struct udev_monitor* m_monitor = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_retry = nullptr;
    QString m_source;
    std::map<QString, Known> m_known;
    std::vector<Post> m_pending;
};

// The monitor's routines: start (once, at launch) and stop.
void StartMediaMonitor();
void RegisterMediaNotifications();
void StopMediaMonitor();
// A property of a udev device copied into buf with its terminating zero; false when buf is missing
// or has no room, the property is missing, or it does not fit.
bool CopyDictionaryCString(udev_device* device, const char* key, char* buf, size_t size);
// The device's kernel name ("sdb1") into buf, with the same rules.
bool CopyBSDName(udev_device* device, char* buf, size_t size);
// "/dev/" + name into buf, never more than size bytes (always terminated when size > 0). The raw flag
// has no meaning here: Linux has one node per block device.
char* MakeDevicePath(char* buf, size_t size, const char* name, bool raw);
