#pragma once
// The result browser's way to the engine: every bridge request the page makes, each forwarding to
// QVUIController. Tests derive from it to script the scan's answers and record the page's requests;
// the page holds the one it is given (the process-wide forwarder by default).
//
// A file reference in a list (GetFileNodeToArray, GetSearchResults) is a node pointer only when these
// forwarders made the list. A bridge that makes its own references overrides every method that reads
// one (the "one found file" group); one it misses stops the program with that method's name, never
// reads a made-up number as memory.

#include <QImage>
#include <QString>
#include <QtGlobal>

#include <cstdint>

#include "controller/QVUIController.h"
#include "windows/RecoveryOutcome.h"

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
    virtual void GetScanFoundSoFar(uint64_t* size, uint64_t* count)
    {
        QVUIController::GetScanFoundSoFar(size, count);
    }
    virtual QString GetScanUnreadableNote() { return QVUIController::GetScanUnreadableNote(); }
    // True while the scan is paused because its device stopped answering: since when (seconds since
    // the epoch) and how many bytes could not be read.
    virtual bool GetScanDeviceSilence(int64_t* since, uint64_t* bytes)
    {
        return QVUIController::GetScanDeviceSilence(since, bytes) != 0;
    }
    // How the scan's disk fared: 0 read as ever; 1 it failed during the scan, nothing read of it since
    // since (seconds since the epoch); 2 nothing of it could be read.
    virtual int32_t GetScanDeviceFailure(int64_t* since)
    {
        return QVUIController::GetScanDeviceFailure(since);
    }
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
        m_refsAreNodes = true;
        return QVUIController::GetFileNodeToArray(out, node);
    }
    // The files the last search showed.
    virtual void GetSearchResults(FileRefList* out)
    {
        m_refsAreNodes = true;
        QVUIController::GetSearchResultToArr(out);
    }
    // A check click on a folder or grouping of a tree: the state (0 or 2) goes down to what it holds
    // and up to the groupings above.
    virtual void SetTreeNodeState(OpNodeData* node, int32_t state) { node->SetNodeState(state); }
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
    // Writes the scan to a saved-scan file, announced under the key.
    virtual void SaveScan(const QString& path, const QString& key)
    {
        QVUIController::RestorePostUIUpdate(key, 1);
        QVUIController::beginSaveOrRestoreNode(1, path);
    }
    // The folder and the file name the save panel proposes.
    virtual QString DefaultSaveFolder() { return QVUIController::GetDefaultSavePath(); }
    virtual QString DefaultSaveFileName() { return QVUIController::GetSaveFileName(); }
    // A path chosen in the save panel: the next panel starts in its folder (as root for nobody else).
    virtual void NotePanelPathUsed(const QString& path) { QVUIController::NotePanelPathUsed(path); }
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

    // --- recovery of the checked files
    // Where a destination folder lies: 0 another device, 1 the scanned device, 2 a device that cannot
    // be told (also when the folder cannot be examined).
    virtual int32_t RecoveryDestinationPlace(const QString& folder)
    {
        return QVUIController::RecoveryDestinationPlace(folder);
    }
    virtual int32_t IsRecoveryRunning() { return QVUIController::IsRecoveryRunning(); }
    // Starts copying the checked files under the roots to the folder; progress is announced under
    // the key.
    virtual void DoRecovery(const OpEntryList* roots, const QString& folder, const QString& key)
    {
        QVUIController::DoRecovery(roots, &folder, key);
    }
    virtual void PauseOrResumeRecovery() { QVUIController::PauseOrResumeRecovery(); }
    virtual void StopRecovery() { QVUIController::StopRecovery(); }
    // What the last recovery did.
    virtual RecoveryOutcome GetRecoveryOutcome()
    {
        RecoveryOutcome outcome;
        outcome.files = QVUIController::GetRecoveredFiles();
        outcome.incomplete = QVUIController::GetRecoveryFailedFiles();
        outcome.foundTwice = QVUIController::GetRecoveryFoundTwiceFiles();
        outcome.incompleteFiles = QVUIController::GetRecoveryIncompleteFiles();
        outcome.folder = QVUIController::GetRecoveryFilesFolder();
        outcome.unreadableSectors = QVUIController::GetScannedDiskUnreadableSectors();
        return outcome;
    }

    // --- one found file, by its reference in a list GetFileNodeToArray or GetSearchResults filled
    virtual QString FileName(qint64 ref)
    {
        return QString::fromStdString(OpNodeData::FileNodeName(FileOf(ref, "FileName")));
    }
    virtual uint64_t FileSize(qint64 ref)
    {
        return OpNodeData::WithFileNode(FileOf(ref, "FileSize"))->Size();
    }
    virtual QString FilePath(qint64 ref)
    {
        return QString::fromStdString(OpNodeData::WithFileNode(FileOf(ref, "FilePath"))->Path());
    }
    virtual QString FileCreatedText(qint64 ref)
    {
        return QString::fromStdString(
            OpNodeData::WithFileNode(FileOf(ref, "FileCreatedText"))->CreateTimeText());
    }
    virtual int64_t FileCreatedValue(qint64 ref)
    {
        return OpNodeData::WithFileNode(FileOf(ref, "FileCreatedValue"))->CreateTimeValue();
    }
    virtual int32_t FileState(qint64 ref) { return OpNodeData::FileNodeState(FileOf(ref, "FileState")); }
    virtual int32_t IsFileDeleted(qint64 ref)
    {
        return OpNodeData::IsFileNodeDeleted(FileOf(ref, "IsFileDeleted"));
    }
    virtual int32_t IsFileGuessed(qint64 ref)
    {
        return OpNodeData::IsFileNodeGuessed(FileOf(ref, "IsFileGuessed"));
    }
    // The icon of the file's type, drawn on the GUI thread.
    virtual QImage FileIcon(qint64 ref) { return QVUIController::IconForNode(FileOf(ref, "FileIcon")); }
    // A folder listed among the files (a check click and the select-all box pass it over).
    virtual int32_t IsFileFolder(qint64 ref)
    {
        return OpNodeData::IsFileNodeFolder(FileOf(ref, "IsFileFolder"));
    }
    // A check click on a file: 0 unchecked, 2 checked; the file's folders follow.
    virtual void SetFileState(qint64 ref, int32_t state)
    {
        OpNodeData::SetFileNodeWithState(FileOf(ref, "SetFileState"), state);
    }

protected:
    // The node a reference of the forwarders' lists names; method is the caller, named when a bridge
    // that lists references of its own did not override it.
    IFileNode* FileOf(qint64 ref, const char* method) const
    {
        if (!m_refsAreNodes) {
            qFatal(
                "QVResultBridge::%s: this bridge lists file references of its own (it overrides "
                "GetFileNodeToArray or GetSearchResults) and must override %s too",
                method, method);
        }
        return reinterpret_cast<IFileNode*>(static_cast<intptr_t>(ref));
    }

private:
    bool m_refsAreNodes = false;  // set when a forwarder filled a list: its references are nodes
};
