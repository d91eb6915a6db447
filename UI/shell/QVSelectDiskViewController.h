#pragma once
// The left page of the main window: the machine's disks, each with its volumes below it, always
// expanded. A volume row's Scan button goes to the delegate (the main window); the page marks the
// volume being scanned and the one scanned last, never selects a row (a click while a scan runs
// beeps), and rebuilds its list when the device lists are ready ("aInitFinished") and on every media
// event ("RefreshAttachDevice", "RefreshDetachDevice").
//
// Being the first page loaded, it also ends the process when another copy runs, has the bridge load
// the file-type lists and select all six categories, and asks for the device lists.

#include <QWidget>

#include <functional>

#include <vector>

#include "devices/DiskVolumeNodeData.h"
#include "shell/QVSelectDiskVolumeCellViewDelegate.h"
#include "shell/ShellServices.h"

struct UdevFileSystem;

class QScrollArea;
class QVBoxLayout;
class QVSelectDiskViewControllerDelegate;

class QVSelectDiskViewController : public QWidget, public QVSelectDiskVolumeCellViewDelegate {
    Q_OBJECT
public:
    static constexpr int kAllCategories = 0x3F;

    explicit QVSelectDiskViewController(const ShellServices& services, QWidget* parent = nullptr);
    ~QVSelectDiskViewController() override;

    void setDelegate(QVSelectDiskViewControllerDelegate* delegate) { m_delegate = delegate; }

    void getDiskData();
    void getDiskValue();
    void RefreshDevice();
    // Stops listening to the media notifications.
    void disableRefreshDevice();
    void doScanAction() {}

    // The marks; each reloads the list. A rebuild of the list moves each mark to the new record of its
    // device (none when the device is gone).
    void setScanningDisk(DiskVolumeNodeData* volume);
    void setLastScanDisk(DiskVolumeNodeData* volume);
    DiskVolumeNodeData* scanningDisk() const { return m_scanningDisk; }
    DiskVolumeNodeData* lastScanDisk() const { return m_lastScanDisk; }

    const std::vector<DiskVolumeNodePtr>& allDiskArr() const { return m_allDiskArr; }
    // The list's own record of a volume: the same object, else the one of the same device (the result
    // browser keeps a copy); a volume not listed is given back unchanged.
    DiskVolumeNodeData* RecordFor(DiskVolumeNodeData* volume) const;
    // Rows are never selected; while a scan runs a click beeps.
    bool shouldSelectItem();
    // 35 for a record with volumes, 42 otherwise.
    static int heightOfRowByItem(const DiskVolumeNodeData& item);
    // Tests: what the system's probe says of a volume not recognised here (udev's database by
    // default; an empty function restores it).
    static void SetFileSystemLookupForTesting(std::function<UdevFileSystem(const QString&)> lookup);
    // The row widgets in list order (disk rows and volume rows).
    QList<QWidget*> rowViews() const;

    void volumeCellViewDidClickScan(QVSelectDiskVolumeCellView* cell) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void OnNotification(const QString& key);
    void ReloadData();
    // The listed volume record of that device, or null.
    DiskVolumeNodeData* FindVolume(const DeviceIdentity& identity) const;

    ShellServices m_services;
    QVSelectDiskViewControllerDelegate* m_delegate = nullptr;
    QWidget* m_kestrovaView = nullptr;
    QScrollArea* m_outlineView = nullptr;
    QVBoxLayout* m_rows = nullptr;
    std::vector<DiskVolumeNodePtr> m_allDiskArr;
    DiskVolumeNodeData* m_scanningDisk = nullptr;
    DiskVolumeNodeData* m_lastScanDisk = nullptr;
    // A scan runs (a scanning mark was set), also when its volume's record is gone from the list.
    bool m_scanRunning = false;
    // The volume last handed to the delegate stays alive after the lists are rebuilt.
    DiskVolumeNodePtr m_handedOut;
    bool m_observingMedia = false;
};
