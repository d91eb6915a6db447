#pragma once
// The disk page of the older page sequence: the machine's disks with their volumes in a dark outline
// (drive, size, file system, and a mark on the chosen row), Back and Continue. It keeps its own
// chosen row: accepting a row chooses it; a selection change that accepts nothing new clears the
// choice when the owner follows the choice; a rebuild of the list keeps the rows in the order shown
// and the choice on the same device. Nothing in the application shows it.

#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

#include "devices/DiskVolumeNodeData.h"

class QLabel;
class QModelIndex;
class QStandardItemModel;
class QVCustomOutlineView;
class PZImageButton;

class QVSelectDiskViewController1 : public QWidget {
    Q_OBJECT
public:
    // The owner's messages; each is sent only when set.
    struct Delegate {
        std::function<void()> doubleClickedListToScan;
        std::function<void()> backHomeButtonAction;
        std::function<void(DiskVolumeNodePtr)> changeSelectDiskViewContinueButtonEnabled;
    };
    // Where the disks come from and how the lists are rebuilt; by default the bridge.
    struct Devices {
        std::function<std::vector<DiskVolumeNodePtr>()> get;
        std::function<void()> refresh;
        std::function<void(const QString& key)> notifyAfterInit;
    };

    explicit QVSelectDiskViewController1(QWidget* parent = nullptr, Devices devices = {});

    void setDelegate(Delegate delegate) { m_delegate = std::move(delegate); }
    void setAllDiskArr(std::vector<DiskVolumeNodePtr>* disks) { m_allDiskArr = disks; }
    // The delay before InitFinished after a refill (0.1 s; tests shorten it).
    void setInitDelayMs(int ms) { m_initDelayMs = ms; }

    void getDiskData();
    void RefreshDevice();
    void disableRefreshDevice();
    void getDiskValue();
    void InitFinished();
    void doScanAction();
    void backHomeButtonAction();
    void doubleToScan();
    void reloadCellBackgroundColor();
    // The outline asks whether the row may be selected: always; the row becomes the chosen one.
    void acceptSelection(const QModelIndex& index);
    void selectionDidChange();
    void headerPressed() { m_bClickHead = true; }

    DiskVolumeNodePtr selectDiskVolume() const { return m_selectDiskVolume; }
    int64_t selectedRow() const { return m_selectedRow; }
    QStringList rootArr() const { return m_rootArr; }
    bool bClickHead() const { return m_bClickHead; }
    // The visible row of an index (disks and their volumes counted in display order).
    int FlatRow(const QModelIndex& index) const;
    QModelIndex IndexOfFlatRow(int row) const;

    QVCustomOutlineView* outlineView = nullptr;
    QLabel* middleLabel = nullptr;
    PZImageButton* backButton = nullptr;
    PZImageButton* scanButton = nullptr;

private:
    void Rebuild();
    void Repaint();

    Devices m_devices;
    Delegate m_delegate;
    std::vector<DiskVolumeNodePtr> m_ownList;
    std::vector<DiskVolumeNodePtr>* m_allDiskArr = &m_ownList;
    QStandardItemModel* m_model = nullptr;
    DiskVolumeNodePtr m_selectDiskVolume;
    DiskVolumeNodePtr m_oldSelectDiskVolume;
    QStringList m_rootArr;
    int64_t m_selectedRow = -1;
    bool m_bClickHead = false;
    bool m_mediaObserved = false;
    bool m_initObserved = false;
    int m_initDelayMs = 100;
    QMetaObject::Connection m_media;
    QMetaObject::Connection m_mediaAgain;
};
