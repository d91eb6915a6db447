#pragma once
// The result browser's way to the engine: every bridge request the page makes, each forwarding to
// QVUIController. Tests derive from it to script the scan's answers and record the page's requests;
// the page holds the one it is given (the process-wide forwarder by default).

#include <QImage>
#include <QString>

#include <cstdint>

#include "controller/QVUIController.h"

class QVResultBridge {
public:
    virtual ~QVResultBridge() = default;

    // The forwarder every page uses unless it is given another.
    static QVResultBridge& Default();

    // --- scans
    virtual void DoScanWithData(const DiskVolumeNodeData* device, const QString& key)
    {
        QVUIController::DoScanWithData(device, key);
    }
    virtual int32_t DoDeepScan(const QString& key) { return QVUIController::DoDeepScan(key); }
    virtual int32_t IsDeviceListBuilding() { return QVUIController::IsDeviceListBuilding(); }
    virtual void StopScan(int32_t deviceGone) { QVUIController::StopScan(deviceGone); }
    virtual void PauseOrResumeScan() { QVUIController::PauseOrResumeScan(); }
    virtual void ResetShouldBuild() { QVUIController::ResetShouldBuild(); }
    virtual int32_t IsScanRunning() { return QVUIController::IsScanRunning(); }
    virtual int32_t IsPause() { return QVUIController::IsPause(); }
    virtual int32_t IsDeepScan() { return QVUIController::IsDeepScan(); }
    virtual QString GetScanProgress(double* percent, uint64_t* fileCount)
    {
        return QVUIController::GetScanProgress(percent, fileCount);
    }
    virtual void GetScanFileSize(uint64_t* size, uint64_t* count)
    {
        QVUIController::GetScanFileSize(size, count);
    }
    virtual QString GetScanUnreadableNote() { return QVUIController::GetScanUnreadableNote(); }
    virtual void SetRecoveryType(int32_t mask) { QVUIController::SetRecoveryType(mask); }

    // --- result trees
    virtual void SetViewType(int32_t viewType) { QVUIController::SetViewType(viewType); }
    virtual int32_t GetScanTreeNodeData(OpEntryList* roots, int32_t clearNodeState)
    {
        return QVUIController::GetScanTreeNodeData(roots, clearNodeState);
    }
    virtual void RefreshData() { QVUIController::RefreshData(); }
    virtual int32_t GetFileNodeToArray(FileRefList* out, OpNodeData* node)
    {
        return QVUIController::GetFileNodeToArray(out, node);
    }
    virtual uint64_t GetNodeChildrenCnt(OpNodeData* node) { return QVUIController::GetNodeChildrenCnt(node); }
    virtual void RefreshTypeTreeState(OpNodeData* node) { QVUIController::RefreshTypeTreeState(node); }
    virtual void RefreshTimeTreeState(OpEntryList* roots) { QVUIController::RefreshTimeTreeState(roots); }
    virtual QImage getImageForType(const QString& extension)
    {
        return QVUIController::getImageForType(extension);
    }
    virtual void UnselectedAllNodes() { QVUIController::UnselectedAllNodes(); }
    // --- saved scans
    // Reads a saved scan into the scan, announced under the scan's progress key.
    virtual void OpenSavedScan(const QString& path, const QString& key)
    {
        QVUIController::RestorePostUIUpdate(key, 0);
        QVUIController::beginSaveOrRestoreNode(0, path);
    }
    // How the last save (save 1) or opened saved scan (save 0) ended: 0, or its error code; for an
    // opened one also the name of the device it was saved from.
    virtual int64_t GetSaveOrRestoreOutcome(int32_t save, QString* deviceName)
    {
        uint64_t total = 0, current = 0;
        int64_t code = 0;
        QVUIController::GetSaveorRestoreProgress(&total, &current, &code, save);
        if (deviceName) *deviceName = save ? QString() : QVUIController::GetRestoredDeviceName();
        return code;
    }
    virtual void GetSelectedFilesAmount(int32_t* count, uint64_t* size)
    {
        QVUIController::GetSelectedFilesAmount(count, size);
    }

    // --- one found file, by its reference in a list GetFileNodeToArray filled
    virtual QString FileName(qint64 ref)
    {
        return QString::fromStdString(OpNodeData::FileNodeName(FileOf(ref)));
    }
    virtual uint64_t FileSize(qint64 ref) { return OpNodeData::WithFileNode(FileOf(ref))->Size(); }
    virtual QString FilePath(qint64 ref)
    {
        return QString::fromStdString(OpNodeData::WithFileNode(FileOf(ref))->Path());
    }
    virtual QString FileCreatedText(qint64 ref)
    {
        return QString::fromStdString(OpNodeData::WithFileNode(FileOf(ref))->CreateTimeText());
    }
    virtual int64_t FileCreatedValue(qint64 ref)
    {
        return OpNodeData::WithFileNode(FileOf(ref))->CreateTimeValue();
    }
    virtual int32_t FileState(qint64 ref) { return OpNodeData::FileNodeState(FileOf(ref)); }
    virtual int32_t IsFileDeleted(qint64 ref) { return OpNodeData::IsFileNodeDeleted(FileOf(ref)); }
    virtual int32_t IsFileGuessed(qint64 ref) { return OpNodeData::IsFileNodeGuessed(FileOf(ref)); }

protected:
    static IFileNode* FileOf(qint64 ref) { return reinterpret_cast<IFileNode*>(static_cast<intptr_t>(ref)); }
};
