/*
 * Follows block devices through udev and tells the windows when to rebuild their disk lists. Start
 * opens the monitor, records the devices present and ties the monitor's socket to the event loop.
 * ReadMessages then drains the socket into one batch, and HandleEvents compares that batch with
 * the sizes and names in m_known to decide what to announce. Deliver sends each announcement both
 * through QVUINotifier and as a signal of this class. While a modal window or a popup is open,
 * announcements wait in m_pending, and a timer tries again until it has closed.
 */
#include "shell/USBMonitorNotifier.h"

#include <libudev.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enum/SysfsBlock.h"
#include "qt/QVUINotifier.h"

namespace {

// A burst of events can arrive while the event loop is busy; a large buffer makes it less likely
// that the kernel drops messages.
constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;
constexpr int kRetryMilliseconds = 200;

bool IsLoop(const QString& kernelName)
{
    return kernelName.startsWith(QLatin1String("loop"));
}

// A text from udev's database for a label: no control characters, at most 255 bytes.
QString CleanLabel(const QByteArray& bytes)
{
    // The cut counts bytes and may split a multi-byte character, which fromUtf8() then replaces.
    // Control characters become question marks before trimming, so a final newline ends up as "?"
    // and is not trimmed away.
    QString text = QString::fromUtf8(bytes.left(255));
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    return text.trimmed();
}

}  // namespace

QString DecodeUdevLabel(const char* encoded)
{
    if (encoded == nullptr) return {};
    QByteArray bytes;
    // Turns udev's escapes back into bytes: "My\x20Disk" becomes "My Disk". The tests run from
    // left to right and stop at the terminator, so an unfinished escape at the end is never read
    // past; it is copied as it stands.
    for (const char* p = encoded; *p != '\0' && bytes.size() < 1024; ++p) {
        if (p[0] == '\\' && p[1] == 'x' && std::isxdigit(static_cast<unsigned char>(p[2])) &&
            std::isxdigit(static_cast<unsigned char>(p[3]))) {
            const char hex[3] = {p[2], p[3], '\0'};
            bytes.append(static_cast<char>(std::strtol(hex, nullptr, 16)));
            // Together with the loop's own step this passes the four characters of the escape.
            p += 3;
        } else {
            bytes.append(*p);
        }
    }
    return CleanLabel(bytes);
}

UdevFileSystem UdevFileSystemOf(const QString& kernelName)
{
    UdevFileSystem found;
    // A kernel name only ("sdb1", "loop5"): nothing else may steer the lookup.
    if (kernelName.isEmpty() || kernelName.size() > 64 || kernelName.contains(QLatin1Char('/')) ||
        kernelName.startsWith(QLatin1Char('.')))
        return found;
    udev* context = udev_new();
    if (context == nullptr) return found;
    const QByteArray name = kernelName.toUtf8();
    if (udev_device* device = udev_device_new_from_subsystem_sysname(context, "block", name.constData())) {
        const char* encoded = udev_device_get_property_value(device, "ID_FS_LABEL_ENC");
        // The encoded label is preferred because it keeps characters that udev replaces in the
        // plain one. A property that is absent gives an empty text.
        found.label = encoded ? DecodeUdevLabel(encoded)
                              : CleanLabel(QByteArray(udev_device_get_property_value(device, "ID_FS_LABEL")));
        found.type = CleanLabel(QByteArray(udev_device_get_property_value(device, "ID_FS_TYPE")));
        // The property strings belong to the device, so they are copied into the result before it
        // is released.
        udev_device_unref(device);
    }
    udev_unref(context);
    return found;
}

USBMonitorNotifier& USBMonitorNotifier::Instance()
{
    // Never destroyed: the process ends with the monitor running.
    static USBMonitorNotifier* instance = new USBMonitorNotifier;
    return *instance;
}

USBMonitorNotifier::USBMonitorNotifier(QObject* parent) : QObject(parent)
{
    // Only created here; HandleEvents starts it once something has to wait, and FlushPending stops
    // it.
    m_retry = new QTimer(this);
    m_retry->setInterval(kRetryMilliseconds);
    connect(m_retry, &QTimer::timeout, this, &USBMonitorNotifier::FlushPending);
}

USBMonitorNotifier::~USBMonitorNotifier()
{
    Stop();
}

bool USBMonitorNotifier::Start()
{
    // A second call while running changes nothing and announces nothing again.
    if (m_monitor != nullptr) return true;
    m_udev = udev_new();
    if (m_udev == nullptr) {
        qWarning("media monitor: not started, udev could not be opened: %s", std::strerror(errno));
        return false;
    }
    // Where no udevd runs (a container, an early system) the kernel's own messages are taken.
    m_source = access("/run/udev/control", F_OK) == 0 ? QStringLiteral("udev") : QStringLiteral("kernel");
    m_monitor = udev_monitor_new_from_netlink(m_udev, m_source.toLatin1().constData());
    if (m_monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", nullptr) < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0) {
        qWarning("media monitor: not started, the %s messages cannot be received: %s", qPrintable(m_source),
                 std::strerror(errno));
        // Releases whatever had been opened, so that a later Start begins afresh.
        Stop();
        return false;
    }
    udev_monitor_set_receive_buffer_size(m_monitor, kReceiveBufferBytes);
    // Receiving is already enabled at this point, so a device attached during the listing leaves
    // its message in the socket and is not missed.
    EnumeratePresent();
    m_notifier = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &USBMonitorNotifier::ReadMessages);
    // Arming: the media present now, announced once (before the main window exists nobody hears it).
    OnMediaPublished();
    return true;
}

void USBMonitorNotifier::Stop()
{
    // The notifier watches the monitor's descriptor and has to go before the monitor closes it.
    // Each pointer is tested or may be null, so this also works after a failed Start and when
    // called twice.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_monitor != nullptr) udev_monitor_unref(m_monitor);
    m_monitor = nullptr;
    if (m_udev != nullptr) udev_unref(m_udev);
    m_udev = nullptr;
    m_retry->stop();
    m_pending.clear();
}

void USBMonitorNotifier::EnumeratePresent()
{
    for (const SysfsBlockDevice& device : ReadSysfsBlockDevices()) {
        const QString name = QString::fromStdString(device.name);
        const QString model = QString::fromStdString(device.model);
        // A disk that reports no model is shown under its kernel name, such as "sdb".
        RememberDevice(name, model.isEmpty() ? name : model, qint64(device.sectors512));
    }
}

void USBMonitorNotifier::RememberDevice(const QString& kernelName, const QString& displayName,
                                        qint64 sizeSectors)
{
    // Creates the entry if it is new. An empty display name leaves the known one in place, and a
    // negative size, meaning unknown, is stored as 0.
    Known& known = m_known[kernelName];
    if (!displayName.isEmpty()) known.displayName = displayName;
    known.sizeSectors = sizeSectors < 0 ? 0 : sizeSectors;
}

void USBMonitorNotifier::ReadMessages()
{
    std::vector<MediaEvent> events;
    bool overrun = false;
    // Everything waiting is one batch (the socket does not block).
    for (int i = 0; i < 4096; ++i) {
        // Cleared so that the tests below see only what this call reports, and not an error left
        // by an earlier one.
        errno = 0;
        udev_device* device = udev_monitor_receive_device(m_monitor);
        if (device == nullptr) {
            // ENOBUFS means that the kernel dropped messages because the buffer was full; what was
            // lost cannot be recovered one by one.
            if (errno == ENOBUFS) overrun = true;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == 0 || errno == ENOBUFS) break;
            continue;  // a message refused (wrong sender, malformed): look at the next
        }
        MediaEvent event;
        const char* action = udev_device_get_action(device);
        const char* sysname = udev_device_get_sysname(device);
        event.action = QString::fromLatin1(action ? action : "");
        event.kernelName = QString::fromUtf8(sysname ? sysname : "");
        if (const char* size = udev_device_get_sysattr_value(device, "size")) {
            bool ok = false;
            const qint64 value = QByteArray(size).trimmed().toLongLong(&ok);
            if (ok && value >= 0) event.sizeSectors = value;
        }
        const char* media = udev_device_get_property_value(device, "DISK_MEDIA_CHANGE");
        event.mediaChange = media != nullptr && std::strcmp(media, "1") == 0;
        if (event.action == QLatin1String("add") || event.action == QLatin1String("change")) {
            // The name the disk gives itself, read while the device is there.
            SysfsBlockDevice info;
            if (sysname != nullptr && ReadSysfsBlockDevice(sysname, &info) && !info.model.empty())
                m_known[event.kernelName].displayName = QString::fromStdString(info.model);
        }
        udev_device_unref(device);
        events.push_back(event);
    }
    if (overrun) {
        qWarning("media monitor: messages were lost; the device lists are rebuilt");
        // An "add" without a name makes HandleEvents ask for a full rebuild while recording no
        // device.
        events.push_back({QStringLiteral("add"), QString(), -1, false});
    }
    HandleEvents(events);
}

void USBMonitorNotifier::HandleEvents(const std::vector<MediaEvent>& events)
{
    std::vector<Post> posts;
    bool attached = false;
    for (const MediaEvent& event : events) {
        const auto it = m_known.find(event.kernelName);
        // Taken as a copy, so it stays valid when the entry is erased further down.
        const QString display = it != m_known.end() && !it->second.displayName.isEmpty()
                                    ? it->second.displayName
                                    : event.kernelName;
        if (event.action == QLatin1String("add")) {
            attached = true;
            if (!event.kernelName.isEmpty()) RememberDevice(event.kernelName, QString(), event.sizeSectors);
        } else if (event.action == QLatin1String("remove")) {
            // The display name was looked up before this, since once the entry is erased only the
            // kernel name would be left for the message.
            posts.push_back({false, display, event.kernelName});
            m_known.erase(event.kernelName);
        } else if (event.action == QLatin1String("change") &&
                   (IsLoop(event.kernelName) || event.mediaChange)) {
            // A loop device or a reader's medium: attached when its size leaves 0, gone when it returns;
            // grown or shrunk, the lists are built again so that its new size shows.
            const qint64 before = it != m_known.end() ? it->second.sizeSectors : 0;
            const qint64 now = event.sizeSectors < 0 ? 0 : event.sizeSectors;
            if (before == 0 && now > 0) attached = true;
            if (before > 0 && now > 0 && before != now) attached = true;
            if (before > 0 && now == 0) posts.push_back({false, display, event.kernelName});
            RememberDevice(event.kernelName, QString(), now);
        } else if (event.action == QLatin1String("change") && event.sizeSectors > 0 && it != m_known.end() &&
                   it->second.sizeSectors > 0 && it->second.sizeSectors != event.sizeSectors) {
            // Another disk whose size changed (a virtual disk grown): listed again with its new size.
            attached = true;
            RememberDevice(event.kernelName, QString(), event.sizeSectors);
        }
    }
    // One attach for the whole batch, before the removals it may hold.
    if (attached) posts.insert(posts.begin(), Post{true, QString(), QString()});
    if (posts.empty()) return;
    // New posts also wait when older ones are still waiting, even with no modal window left;
    // delivered directly, they would overtake them.
    if (ModalRunning() || !m_pending.empty()) {
        m_pending.insert(m_pending.end(), posts.begin(), posts.end());
        if (!m_retry->isActive()) m_retry->start();
        return;
    }
    Deliver(posts);
}

bool USBMonitorNotifier::ModalRunning()
{
    // Popups count as well, so an open menu is not disturbed by a list rebuilt beneath it.
    return QApplication::activeModalWidget() != nullptr || QApplication::activePopupWidget() != nullptr;
}

void USBMonitorNotifier::FlushPending()
{
    if (ModalRunning()) return;
    m_retry->stop();
    std::vector<Post> posts;
    // The queue is emptied before anything is delivered. A receiver may cause further posts, which
    // then go into the fresh queue and leave the one being walked through untouched.
    posts.swap(m_pending);
    Deliver(posts);
}

void USBMonitorNotifier::Deliver(const std::vector<Post>& posts)
{
    for (const Post& post : posts) {
        if (post.attach)
            OnMediaPublished();
        else
            OnMediaTerminated(post.displayName, post.kernelName);
    }
}

void USBMonitorNotifier::OnMediaPublished()
{
    qInfo("media: a device was attached or changed; the disk lists are built again");
    emit QVUINotifier::Instance().Notified(NotificationKeys::kRefreshAttachDevice);
    emit RefreshAttachDevice();
}

void USBMonitorNotifier::OnMediaTerminated(const QString& displayName, const QString& kernelName)
{
    // Every removal is announced, whatever characters its name holds.
    const QString name = displayName.isEmpty() ? kernelName : displayName;
    qInfo("media: %s was removed", qPrintable(name));
    emit QVUINotifier::Instance().Notified(NotificationKeys::kRefreshDetachDevice);
    // The map carries the name to show and the kernel name separately, because two disks of one
    // model share the former.
    emit RefreshDetachDevice(
        QVariantMap{{QStringLiteral("USBPath"), name}, {QStringLiteral("KernelName"), kernelName}});
}

void StartMediaMonitor()
{
    RegisterMediaNotifications();
}

void RegisterMediaNotifications()
{
    if (!USBMonitorNotifier::Instance().Start())
        qWarning("media monitor: not running; attached and removed devices show once the list is refreshed");
}

void StopMediaMonitor()
{
    USBMonitorNotifier::Instance().Stop();
}

bool CopyDictionaryCString(udev_device* device, const char* key, char* buf, size_t size)
{
    if (buf == nullptr || size < 1 || device == nullptr || key == nullptr) return false;
    const char* value = udev_device_get_property_value(device, key);
    if (value == nullptr) return false;
    const size_t length = std::strlen(value);
    // The terminator needs room too: "ext4" takes 5 bytes. A value that does not fit is refused
    // whole, and the buffer is left as it was.
    if (length + 1 > size) return false;
    std::memcpy(buf, value, length + 1);
    return true;
}

bool CopyBSDName(udev_device* device, char* buf, size_t size)
{
    if (device == nullptr || buf == nullptr || size < 1) return false;
    const char* name = udev_device_get_sysname(device);
    if (name == nullptr) return false;
    const size_t length = std::strlen(name);
    // The same rule as for properties: the complete name or nothing.
    if (length + 1 > size) return false;
    std::memcpy(buf, name, length + 1);
    return true;
}

char* MakeDevicePath(char* buf, size_t size, const char* name, bool /*raw*/)
{
    if (buf == nullptr || size == 0) return buf;
    // Unlike the copies above, this cuts what does not fit: with 8 bytes, "sdb1" gives "/dev/sd".
    // A null name gives "/dev/", and the last parameter has no effect.
    std::snprintf(buf, size, "/dev/%s", name != nullptr ? name : "");
    return buf;
}
