#pragma once
// The workspace volume notifier: a second way of noticing media beside the media-attach monitor,
// built but started by nothing. It watches the mount table (/proc/self/mountinfo) and posts
// "RefreshAttachDevice" for every new mount and "RefreshDetachDevice" (without a dictionary) for
// every unmount, and keeps for each volume announced as about to be unmounted a record with an
// eject-badged icon until it is gone, or for 600 seconds at most.

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include "shell/VolumeInfo.h"

class QSocketNotifier;
class QTimer;

class VolumeNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr int kStaleEjectMilliseconds = 600 * 1000;

    static VolumeNotifier& Instance();

    // Makes the table when there is none and starts watching the mount table.
    static void StartVolumeNotifier();
    // Stops watching, stops every pending timer and drops the table.
    static void StopVolumeNotifier();

    // The three events; an empty path stands for a notification without one.
    void volumeDidMount(const QString& path);
    void volumeWillUnmount(const QString& path);
    void volumeDidUnmount(const QString& path);

    bool IsStarted() const { return m_started; }
    // The pending ejections by mount path.
    QStringList PendingPaths() const { return m_table.keys(); }
    const VolumeInfo* Pending(const QString& path) const;
    // Tests: the time a pending ejection is kept.
    void SetStaleIntervalForTesting(int milliseconds) { m_staleMilliseconds = milliseconds; }

private:
    struct Entry {
        VolumeInfo info;
        QTimer* timer = nullptr;
    };
    VolumeNotifier() = default;
    void staleEjectItemTimerFired(const QString& path);
    void ReadMountTable();
    static QSet<QString> MountPoints();

    bool m_started = false;
    int m_staleMilliseconds = kStaleEjectMilliseconds;
    QHash<QString, Entry> m_table;
    QSet<QString> m_mounted;
    int m_fd = -1;
    QSocketNotifier* m_watch = nullptr;
};
