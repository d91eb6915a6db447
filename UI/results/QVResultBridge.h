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
    virtual void GetSelectedFilesAmount(int32_t* count, uint64_t* size)
    {
        QVUIController::GetSelectedFilesAmount(count, size);
    }
};
