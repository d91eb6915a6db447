#pragma once
// One mounted volume as the workspace volume notifier records it: its mount path, the name shown for
// it and its icon as PNG data (badged for ejection when it is about to go).

#include <QByteArray>
#include <QString>

class VolumeInfo {
public:
    VolumeInfo() = default;
    // Stores the path and the name shown for it (the folder's own name, "/" for the root).
    explicit VolumeInfo(const QString& path);

    // With a path: the volume's icon, or none when the path is gone; without: the removable-medium icon.
    static VolumeInfo volumeInfoForMountWithPath(const QString& path);
    // The same icon with an eject badge over its lower right two thirds; none when the path is gone.
    static VolumeInfo volumeInfoForUnmountWithPath(const QString& path);

    const QByteArray& iconData() const { return m_iconData; }
    const QString& name() const { return m_name; }
    const QString& path() const { return m_path; }
    // "{name = …; path = …; iconData = <yes>}" with the entries that are set.
    QString description() const;

private:
    QByteArray m_iconData;
    QString m_name;
    QString m_path;
};
