#pragma once
// A volume row of the disk list: icon, name with the volume's size and file system below it, and a Scan
// button shown while the pointer is over the row.
// The row is highlighted when hovered, and when it shows the volume being scanned or scanned last
// (compared by identity). While a scan runs no row offers the Scan button.

#include <QWidget>

class DiskVolumeNodeData;
class NSHoverableButton;
class QLabel;
class QVSelectDiskVolumeCellViewDelegate;

class QVSelectDiskVolumeCellView : public QWidget {
    Q_OBJECT
public:
    explicit QVSelectDiskVolumeCellView(QWidget* parent = nullptr);

    bool isHovering() const { return m_hovering; }
    void setHovering(bool hovering);
    // Hides the Scan button; highlights the row exactly when it shows a marked volume.
    void hoveringIfNeeded();

    // scanRunning: the page has a scanning mark (which may match no row after a rebuild).
    void setScanningDisk(DiskVolumeNodeData* volume, bool scanRunning);
    void setLastScanDisk(DiskVolumeNodeData* volume);
    void setDiskVolume(DiskVolumeNodeData* volume) { m_diskVolume = volume; }
    DiskVolumeNodeData* diskVolume() const { return m_diskVolume; }
    DiskVolumeNodeData* scanningDisk() const { return m_scanningDisk; }
    DiskVolumeNodeData* lastScanDisk() const { return m_lastScanDisk; }
    void setDelegate(QVSelectDiskVolumeCellViewDelegate* delegate) { m_delegate = delegate; }

    QLabel* nameTextField() const { return m_nameTextField; }
    // Size and file system, under the name: plain text, system font 12, "#7383a3".
    QLabel* detailTextField() const { return m_detailTextField; }
    QWidget* backgroundView() const { return m_backgroundView; }
    QLabel* iconImageView() const { return m_iconImageView; }
    NSHoverableButton* scanButton() const { return m_scanButton; }
    // The background colour shown now.
    QColor backgroundColor() const;

    void actionScan();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool m_hovering = false;
    bool m_scanRunning = false;
    QLabel* m_nameTextField = nullptr;
    QLabel* m_detailTextField = nullptr;
    QWidget* m_backgroundView = nullptr;
    QLabel* m_iconImageView = nullptr;
    NSHoverableButton* m_scanButton = nullptr;
    QVSelectDiskVolumeCellViewDelegate* m_delegate = nullptr;
    DiskVolumeNodeData* m_scanningDisk = nullptr;
    DiskVolumeNodeData* m_diskVolume = nullptr;
    DiskVolumeNodeData* m_lastScanDisk = nullptr;
};
