#pragma once
// A volume row's message to the disk list: its Scan button was clicked.

class QVSelectDiskVolumeCellView;

class QVSelectDiskVolumeCellViewDelegate {
public:
    virtual ~QVSelectDiskVolumeCellViewDelegate() = default;
    virtual void volumeCellViewDidClickScan(QVSelectDiskVolumeCellView* cell) = 0;
};
