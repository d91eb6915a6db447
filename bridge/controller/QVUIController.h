#pragma once
// The one entry through which the pages reach the engine. No instances, no fields: every request is a
// static member acting on the process-wide objects (SharedUIScan, SharedUIRecovery,
// SharedSaveAndRestoreOperate, SharedUIFilter, SharedUIDeviceData, the tree managers). Pages call it
// on the main thread (thumbnails also from a loader thread). Long work runs on threads started here;
// it comes back as a notification of the key the page passed (QVUINotifier, queued to the main
// thread), after which the page pulls progress, counts and trees.
//
// Found files travel as file references: the IFileNode address as a signed 64-bit number, valid until
// the next scan replaces the trees. Tree arrays are the page's own; null pointers stand for a missing
// array or node and are handled as the requests describe.
//
// The scan keeps linking files into the engine's trees while the pages read them (QVResultTreeLock).
// A page reads a file reference's check state through OpNodeData::FileNodeState and changes it through
// OpNodeData::SetFileNodeWithState or SetNodeState (never IFileNode::SetCheckState directly: the
// bridge also notes there that something was checked); any other direct IFileNode call that walks
// child chains or reads show marks holds a QVResultTreeLock::ReadGuard. Names, sizes and times are read
// directly.

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ResultCode.h"
#include "devices/DiskVolumeNodeData.h"
#include "qt/NotificationKeys.h"
#include "trees/OpNodeData.h"

class IFileNode;
class QVUIOperation;

using FileRefList = QList<qint64>;

class QVUIController {
public:
    QVUIController() = delete;

    // --- operation threads
    // Starts the poll thread over (operation, key), then the worker with a 2 MiB stack; returns at once.
    static void DoOperation(std::function<void()> worker, QVUIOperation* operation, const QString& key);
    // The poll loop: every 0.1 s a change of the operation is posted (when its notifications are on);
    // an operation that ends without a post is announced once, and so is a change made after the
    // loop's last look.
    static void QueryStatusAndUpdateUI(QVUIOperation* operation, const QString& key);

    // --- devices
    static void NotifyDeviceInfoAfterInit(const QString& key);
    static void InitDeviceInfoInBgThread();
    // One node per disk with its volumes; while a refresh rebuilds the lists, copies of the nodes last
    // handed out (empty when no lists were ever built or the last enumeration failed).
    static std::vector<DiskVolumeNodePtr> GetDeviceInfo();
    // Returns at once: on a thread of its own rebuilds the lists and posts "aInitFinished" (the disk
    // list fills itself in its handler). A running or paused scan goes on: it reads the devices it
    // holds, which outlive the lists; a scan that has ended is handed the listed device of the same
    // identity (it keeps the one it read when that is gone). From the call until the post the lists
    // read as being built (GetDeviceInfo gives the last records again, scan requests by number start
    // nothing). A call while a refresh runs makes it rebuild once more before its one post.
    static void RefreshDeviceInfo();
    // The same with another key to post.
    static void RefreshDeviceInfoAndPost(const QString& key);
    // The blocking form: returns when the lists are rebuilt; posts nothing.
    static void RefreshDeviceInfoAndWait();
    // 1 from a refresh request until its lists are rebuilt.
    static int32_t IsDeviceRefreshRunning();
    // 1 while the device lists are being built (at start or after a media event): a scan asked for
    // then starts nothing, as its device cannot be looked up yet.
    static int32_t IsDeviceListBuilding();
    // Tests: run by each refresh thread before it rebuilds (null: none), to hold a refresh under way.
    static void SetDeviceRefreshGateForTesting(std::function<void()> gate);
    // 1 while a scan's worker thread has not returned (it may still run after the scan went idle).
    static int32_t IsScanWorkerAlive();

private:
    // Rebuilds the lists on this thread, around a running scan.
    static void RefreshDeviceListsNow();
    // A scan of the listed device; deepensResult, for a deep scan of the result shown: that result
    // stays listed until the deep scan ends (see QVUIScan::ResetScanData).
    static int32_t StartScan(int32_t diskIndex, int32_t volumeIndex, const QString& key, bool deepensResult);

public:
    // --- scans
    // 1 when the scan was started; 0 when nothing was (no such device, a scan or recovery still runs).
    static int32_t DoScanWithDiskIndex(int32_t diskIndex, int32_t volumeIndex, const QString& key);
    // The record's device, found by its identity in the lists (after a rebuild under way, waited for);
    // nothing starts when it is no longer listed.
    static void DoScanWithData(const DiskVolumeNodeData* device, const QString& key);
    // Deep scan of the current scan's device, kept across rebuilds of the lists; 0 when none was
    // started (the device is gone, or no scan named one), so the page can say so instead of waiting.
    static int32_t DoDeepScan(const QString& key);
    static void StopScan(int32_t deviceGone);
    static void PauseOrResumeScan();
    static void ResetShouldBuild();
    static int32_t IsScanRunning();
    static int32_t IsPause();
    // 1 while a scan asked to stop still winds down.
    static int32_t IsScanStopping();
    // Tests and the road: a scan whose device gives no answer for ms milliseconds pauses itself (0: the
    // default window); a device read is given up after ms milliseconds (0: the default).
    static void SetDeviceSilenceWindowForTesting(int64_t ms);
    static void SetReadTimeoutForTesting(int64_t ms);
    static int32_t IsDeepScan();
    static QString GetScanProgress(double* percent, uint64_t* fileCount);
    // What the last scan could not read (the engine's words), empty when it read everything.
    static QString GetScanUnreadableNote();
    // 1 while the scan is paused because its device stopped answering, with since when (seconds
    // since the epoch) and how many bytes could not be read; else 0.
    static int32_t GetScanDeviceSilence(int64_t* since, uint64_t* bytes);
    // How the scan's disk fared: 0 read as ever; 1 it failed during the scan, nothing read of it since
    // since (seconds since the epoch); 2 nothing of it could be read.
    static int32_t GetScanDeviceFailure(int64_t* since);
    // The remaining-time text of a progress record (exposed for tests).
    static QString RemainingTimeText(uint64_t total, uint64_t done, int64_t elapsedSeconds);
    static void GetScanFileSize(uint64_t* size, uint64_t* count);
    // While a scan runs, the files it found so far (the count GetScanProgress gives) and their bytes;
    // after it, GetScanFileSize.
    static void GetScanFoundSoFar(uint64_t* size, uint64_t* count);
    static void initFileType();
    static void SetRecoveryType(int32_t mask);

    // --- result trees
    static void SetViewType(int32_t viewType);
    static int32_t GetScanTreeNodeData(OpEntryList* roots, int32_t clearNodeState);
    static int32_t GetFileNodeToArray(FileRefList* out, OpNodeData* node);
    static uint64_t GetNodeChildrenCnt(OpNodeData* node);
    static void RefreshTypeTreeState(OpNodeData* node);
    static void RefreshTimeTreeState(OpEntryList* roots);
    static QImage getImageForType(const QString& extension);
    static void UnselectedAllNodes();
    static void RefreshData();
    static void AddNodeToArr(OpEntryList* roots);
    static void AddPathNodeToArray(OpEntryList* nodes);
    static void AddTypeNodeToArr(OpEntryList* roots);
    static void AddDateNodeToArray(OpEntryList* roots);
    static int32_t IsFileNode(IFileNode* file, const OpEntryList* nodes);
    static int32_t GetPathInfoToArray(FileRefList* out, OpNodeData* node);
    static int32_t GetTypeInfoToArray(FileRefList* out, OpNodeData* node);
    static int32_t GetDateInfoToArray(FileRefList* out, OpNodeData* node);
    static void setNodeState(OpNodeData* node, const std::vector<IFileNode*>& files);

    // --- search
    static int32_t DoSearchWithString(const QString& text, const QString& key);
    static void StopSearch();
    static QString GetSearchString();
    static void GetSearchResultToArr(FileRefList* out);

    // --- recovery
    static std::vector<IFileNode*> GetSelectedFilesAndSize(uint64_t* size);
    static void GetSelectedFilesAmount(int32_t* count, uint64_t* size);
    // The nodes array is only tested for being present.
    static ResultCode DoRecovery(const OpEntryList* nodes, const QString* path, const QString& key);
    static QString GetRecoveryProgressTotal(uint64_t* total, uint64_t* current, int64_t* code);
    static int32_t IsRecoveryRunning();
    static void PauseOrResumeRecovery();
    // 1 while the recovery is paused because its device stopped answering, with since when (seconds
    // since the epoch) and how many bytes the waiting read asks; else 0.
    static int32_t GetRecoveryDeviceSilence(int64_t* since, uint64_t* bytes);
    static void StopRecovery();
    // 1 when the folder may not take recovered files: it lies on the scanned device, or the device
    // behind it cannot be told (or the folder cannot be examined); else 0.
    static int32_t IsRecoveryToSameDevice(const QString& path);
    // The same check, told apart: 0 another device, 1 the scanned device, 2 a device that cannot be told.
    static int32_t RecoveryDestinationPlace(const QString& path);
    static uint64_t GetRecoveredSize();
    static uint64_t GetRecoveredFiles();
    // The last recovery's account (see QVUIRecovery): checked files that were the copy of another
    // found twice, the paths of incomplete or guessed copies, the deepest folder holding the files.
    static uint64_t GetRecoveryFoundTwiceFiles();
    static uint64_t GetRecoveryFailedFiles();
    static QStringList GetRecoveryIncompleteFiles();
    static QString GetRecoveryFilesFolder();
    // How many sectors of the scanned disk are known unreadable (reads of them failed, in the scan or
    // the copies since): not 0 when the disk failed under the recovery.
    static uint64_t GetScannedDiskUnreadableSectors();
    static void ReleaseDataRecovery();

    // --- thumbnails (see QVUIThumbnails.cpp)
    // Counts releases of the result trees: a file reference taken while it read G is valid only while
    // it still reads G.
    static uint64_t ResultTreeGeneration();
    // The thumbnail of a file reference taken under the given tree generation, from any thread; null
    // once the trees changed (a new scan), so a loader never touches a freed node. The calls below
    // take the current generation: for a node the caller knows belongs to the trees of now.
    static QImage ThumbnailForFileRef(qint64 fileRef, uint64_t generation);
    // The whole picture of a file reference (never a small one the file embeds), for the large
    // preview, under the same rules; null for a file that is no picture or does not decode.
    static QImage PictureForFileRef(qint64 fileRef, uint64_t generation);
    static QImage GetNSImageByFildNode(IFileNode* node);
    static QImage GetNSImageByFildNodeNSNumber(qint64 fileRef);
    static QImage GetNSImageByNode(const OpNodeData* node);
    // A picture decoded from memory with the allocation limit; null when it does not decode.
    static QImage DecodePicture(const QByteArray& bytes);
    // The icon of the node's extension, or a null image.
    static QImage IconForNode(IFileNode* node);
    // The icon of an extension (with or without its dot), or a null image.
    static QImage IconForExtension(std::string extension);

    // --- save and restore
    // The folder the Save and Open panels start in (PanelStartFolder).
    static QString GetDefaultSavePath();
    // A path chosen in a Save or Open panel (NotePanelFolderUsed).
    static void NotePanelPathUsed(const QString& path);
    static QString GetSaveFileName();
    static void SavePathToPList(const QString& path);
    static void RestorePostUIUpdate(const QString& key, int32_t save);
    static void QueryUpdateUI(const QString& key, int16_t save);
    static void beginSaveOrRestoreNode(int32_t save, const QString& path);
    static void GetSaveorRestoreProgress(uint64_t* total, uint64_t* current, int64_t* code, int32_t save);
    // The display name of the device the last opened saved scan was made of ("" when unreadable).
    static QString GetRestoredDeviceName();

    // --- application
    static int32_t IsAppRunning();
    [[noreturn]] static void CloseApp();
    // Whether the user takes part ("participates") in the outside library's usage programme: the
    // choice and the program folder go to its InstallSpy; nothing without the library.
    static void SetUserParticipart(bool participate);
    // The outside library's handle, loaded once from the program folder (see the .cpp); null when
    // absent or not safe to load.
    static void* LoadSpyModule();
    // Tests: the folder the outside library is looked for in (the program folder by default).
    static void SetSpyModuleFolderForTesting(const std::string& folder);
    static void SpyIDInstall() {}
    static void SpyIDEnd() {}
    static void SpyIDIncreateTable1(int32_t) {}
    static void SpyIDIncreateTable2(int32_t, int32_t) {}
    static void SpyIDStringTable1(int32_t, const QString&) {}
    static void SpyIDWStringTable1(int32_t, const QString&) {}
    static void SpyIDStringTable2(int32_t, const QString&) {}
    static void SpyIDSaveToServerTable() {}

    // The localized text of a key (the application installs its string tables; the key itself by
    // default).
    static void SetLocalizer(std::function<QString(const char*)> localizer);
    static QString Localized(const char* key);
};
