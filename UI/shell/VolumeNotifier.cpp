/*
 * Turns changes of the mount table into attach and detach notifications by comparing sets of mount
 * points. StartVolumeNotifier takes the first set; each wake-up of the socket notifier reads a new
 * one, sends the differences to volumeDidMount and volumeDidUnmount and keeps it for the next
 * comparison. volumeWillUnmount stores a record under the path, which the unmount event or the
 * record's timer removes, whichever comes first.
 */
#include "shell/VolumeNotifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include "qt/QVUINotifier.h"

namespace {

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash as octal escapes.
QString Unescape(const QByteArray& field)
{
    QByteArray out;
    for (int i = 0; i < field.size(); ++i) {
        // "My\040Disk" becomes "My Disk": octal 040 is 32, a space. A backslash without three
        // octal digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok && value > 0 && value < 256) {
                out += char(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return QString::fromUtf8(out);
}

}  // namespace

VolumeNotifier& VolumeNotifier::Instance()
{
    static VolumeNotifier* instance = new VolumeNotifier;
    return *instance;
}

void VolumeNotifier::StartVolumeNotifier()
{
    VolumeNotifier& self = Instance();
    self.m_started = true;
    if (self.m_watch != nullptr) return;
    // Volumes mounted before the start belong to this first set, so they aren't announced.
    self.m_mounted = MountPoints();
    // The kernel marks the mount table's file exceptional whenever the table changes.
    self.m_fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (self.m_fd < 0) return;
    self.m_watch = new QSocketNotifier(self.m_fd, QSocketNotifier::Exception, &self);
    connect(self.m_watch, &QSocketNotifier::activated, &self, &VolumeNotifier::ReadMountTable);
}

void VolumeNotifier::StopVolumeNotifier()
{
    VolumeNotifier& self = Instance();
    // The notifier goes before its descriptor is closed, so it never watches a closed or reused
    // number.
    delete self.m_watch;
    self.m_watch = nullptr;
    if (self.m_fd >= 0) close(self.m_fd);
    self.m_fd = -1;
    for (Entry& entry : self.m_table) delete entry.timer;
    self.m_table.clear();
    self.m_started = false;
}

QSet<QString> VolumeNotifier::MountPoints()
{
    QSet<QString> points;
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly)) return points;
    for (int lines = 0; lines < 100000 && !file.atEnd(); ++lines) {
        const QList<QByteArray> fields = file.readLine(64 * 1024).split(' ');
        // The fifth field is the mount point. The set holds a path once however many mounts lie on
        // it, so a second mount there is no new event.
        if (fields.size() > 4) points.insert(Unescape(fields[4]));
    }
    return points;
}

void VolumeNotifier::ReadMountTable()
{
    const QSet<QString> now = MountPoints();
    for (const QString& path : now)
        if (!m_mounted.contains(path)) volumeDidMount(path);
    for (const QString& path : m_mounted)
        if (!now.contains(path)) volumeDidUnmount(path);
    m_mounted = now;
}

void VolumeNotifier::volumeDidMount(const QString& path)
{
    emit QVUINotifier::Instance().Notified(NotificationKeys::kRefreshAttachDevice);
    qInfo("media: mounted, %s", qPrintable(VolumeInfo::volumeInfoForMountWithPath(path).description()));
}

void VolumeNotifier::volumeWillUnmount(const QString& path)
{
    if (path.isEmpty()) return;
    Entry entry;
    entry.info = VolumeInfo::volumeInfoForUnmountWithPath(path);
    entry.timer = new QTimer(this);
    entry.timer->setSingleShot(true);
    // The lambda keeps its own copy of path, as the caller's string may be gone when the timer
    // fires.
    connect(entry.timer, &QTimer::timeout, this, [this, path] { staleEjectItemTimerFired(path); });
    entry.timer->start(m_staleMilliseconds);
    const auto old = m_table.find(path);
    // A repeated announcement replaces the record and restarts the wait; the old timer must go, or
    // it would remove the new record early.
    if (old != m_table.end()) delete old->timer;
    m_table.insert(path, entry);
}

void VolumeNotifier::volumeDidUnmount(const QString& path)
{
    const auto found = path.isEmpty() ? m_table.end() : m_table.find(path);
    const VolumeInfo info =
        found != m_table.end() ? found->info : VolumeInfo::volumeInfoForUnmountWithPath(path);
    emit QVUINotifier::Instance().Notified(NotificationKeys::kRefreshDetachDevice);
    qInfo("media: unmounted, %s", qPrintable(info.description()));
    if (found != m_table.end()) {
        delete found->timer;
        m_table.erase(found);
    }
}

const VolumeInfo* VolumeNotifier::Pending(const QString& path) const
{
    // The result points into the table and is valid only until the table changes.
    const auto found = m_table.find(path);
    return found != m_table.end() ? &found->info : nullptr;
}

void VolumeNotifier::staleEjectItemTimerFired(const QString& path)
{
    const auto found = m_table.find(path);
    if (found == m_table.end()) return;
    // This runs inside the timer's own timeout signal, so its deletion waits for the event loop.
    found->timer->deleteLater();
    m_table.erase(found);
}
