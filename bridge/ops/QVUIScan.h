#pragma once
// The scan operation: runs one whole scan on the calling (worker) thread, receives the engine's
// progress and found nodes, and files every found file by creation, modification and access month and
// by file-type category for the pages and the tree managers.
//
// Threads: DoScan and the engine callbacks run on the worker; the pages read copies of the roots and
// maps taken under the operation mutex; the poll thread reads the state and the changed flag. The
// trees themselves follow QVResultTreeLock: the tree builder links under handed-over nodes inside
// UpdateHandedNodes (exclusive), releasing the trees, clearing check states and the search's show
// changes are exclusive too.
//
// Every way out of DoScan leaves the operation idle with the changed flag set, also when no end
// record arrived (a failure before the engine started, a searcher that ended silently); a failed scan
// leaves its ResultCode in the stored record's code.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ResultCode.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDeviceSilenceSink.h"
#include "nodes/IDirectoryTree.h"
#include "nodes/IFoundFileCounter.h"
#include "nodes/IHandedNodeGuard.h"
#include "ops/QVUIOperation.h"

class IDataRecovery;
class IFileNode;
class IFilesystemNode;
class IRecoveryController;
class IRecoveryFilter;
class IRestoreContext;
class IStorageDevice;

// year -> month (1..12) -> files in the order found.
using DateNodeMap = std::map<uint32_t, std::map<uint32_t, std::vector<IFileNode*>>>;
// category bit (1, 2, 4, 8, 16, 32) -> files in the order found.
using TypeNodeMap = std::map<int32_t, std::vector<IFileNode*>>;

class QVUIScan : public QVUIOperation,
                 public IDirectoryTree,
                 public IHandedNodeGuard,
                 public IFoundFileCounter,
                 public IDeviceSilenceSink {
public:
    // The visible volumes of a whole disk, in the order of the device lists.
    using VolumeLister = std::function<std::vector<IStorageDevice*>(IStorageDevice* disk)>;

    QVUIScan() = default;
    ~QVUIScan() override;

    // The whole scan; see the .cpp. context: a saved scan to rebuild instead of reading the device.
    // deviceHold, when the device's owner may free it (a device gone from the lists): kept with the
    // results read from the device, and let go of only after the last object pointing at the device
    // (the controller, its searchers and cache, a result kept while a deep scan runs) is freed.
    // deviceKeep: the device itself, which the scan names from then on and holds for as long as it
    // names it (see SetDevice); a deep scan that builds nothing lets go of deviceHold early.
    ResultCode DoScan(IStorageDevice* device, IRestoreContext* context, std::shared_ptr<void> deviceHold = {},
                      std::shared_ptr<IStorageDevice> deviceKeep = {});
    // The last scan that ended was stopped (asked to stop, or its device went) rather than run out.
    bool WasLastScanStopped();
    // 3 without a device; deep: 2 for a whole disk, else 1; quick: 0.
    uint32_t GetScanMode(IStorageDevice* device);
    void SetDeepScan(uint32_t deep);
    // Sets the deep flag first for a volume the engine does not recognise.
    uint32_t IsDeepScan();
    static uint32_t IsUnrecognisedVolume(IStorageDevice* device);
    // 1 for a whole disk and for a volume mounted now (the mount table is read, by the device
    // number of its record; without one, the record's flag); else 0.
    static uint32_t IsMountedOrDisk(IStorageDevice* device);
    // The device the scan names; keep, when nothing else keeps it alive (a device of the rebuilt
    // lists handed to a scan that has ended): the scan holds it until it is given another.
    void SetDevice(IStorageDevice* device, std::shared_ptr<IStorageDevice> keep = {});
    IStorageDevice* GetDevice();
    // The device the scan names, alive for as long as the caller holds it: the lists may be rebuilt
    // on another thread meanwhile, which hands the scan another device and lets go of this one.
    std::shared_ptr<IStorageDevice> HoldDevice();
    IRecoveryController* GetRecoveryController();
    // Releases the per-root data-recovery objects and the old controller (the results go with it),
    // then makes one for the mode and hands it the restore context; deviceHold goes with it.
    void CreateRecoveryController(uint32_t mode, std::shared_ptr<void> deviceHold = {});
    // Empties the counts, the progress and the result's listing for a new scan. keepResult, before a
    // deep scan of the result shown: that result stays listed with its figures, and DoScan keeps it
    // listed beside the deep scan's own until that ends.
    void ResetScanData(bool keepResult = false);
    ResultCode ScanVolume(IStorageDevice* device);

    int UpdateProgress(const ProgressRecord* record) override;
    // The deep scan read nothing for a long stretch: a running scan pauses, as the user's Pause does,
    // and keeps when it stopped answering and how much could not be read, for the page.
    void NoteDeviceSilent(int64_t since, uint64_t bytes) override;
    // A resume clears what the pause was for: the scan tries the device again.
    void PauseOrResume() override;
    // As any operation's, and what a quick scan found so far is listed at once: it may wait for long
    // on a read of a disk that stopped answering, holding what it read before until the read returns.
    void StopOperation(uint32_t deviceGone) override;
    // While the scan is paused because its device stopped answering: since when (seconds since the
    // epoch) and how many bytes could not be read; false otherwise.
    bool GetDeviceSilence(int64_t* since, uint64_t* bytes);
    // Reads of the deep scan's device fail one after another: the scan goes on, and the page says the
    // disk failed, since when (since 0: it gives readable sectors again).
    void NoteDeviceFailing(int64_t since, int64_t firstSector) override;
    // How the device of the current or last scan fared: kDeviceRead as ever; kDeviceFailed during the
    // scan, since when nothing could be read of it (seconds since the epoch); kDeviceUnreadable, nothing
    // of it could be read at all (the scan found nothing for that reason alone).
    enum DeviceFailure { kDeviceRead = 0, kDeviceFailed = 1, kDeviceUnreadable = 2 };
    DeviceFailure GetDeviceFailure(int64_t* since);
    uint32_t IsNotifyEnabled() override;
    void SetNotifyEnabled(uint32_t enabled) override;
    void AddFileNodes(IFileNode** nodes, uint32_t count, uint32_t lastBatch) override;
    void AddFileSystemNode(IFilesystemNode* root) override;
    // The builder's links under nodes the pages may already walk: run under the exclusive tree lock.
    void UpdateHandedNodes(const std::function<void()>& update) override;
    // Each file a tree builder keeps, handed over or not yet (a deep scan links at its end).
    void NoteFilesFound(uint64_t files, uint64_t bytes) override;

    // The roots of the result; while a deep scan runs, those of the result it deepens come first.
    std::vector<IFilesystemNode*> GetFileSystemNodes();
    // The maps of the result, listed as its roots are: while a deep scan runs, each list of the result
    // it deepens comes first, the deep scan's own files after it. listing, when given, names what the
    // copy is made of: while it stays the same, later copies only add files at the ends of the lists
    // (a walk that filed the files up to some place goes on from there); when it changes, lists may
    // have lost files or changed their order (a new result, the end of a deep scan).
    TypeNodeMap GetTypeNodeMap(uint64_t* listing = nullptr);
    DateNodeMap GetCreateDateMap(uint64_t* listing = nullptr);
    DateNodeMap GetModifyDateMap(uint64_t* listing = nullptr);
    DateNodeMap GetAccessDateMap(uint64_t* listing = nullptr);
    // The files of the result; after a stopped deep scan, with those of the result it deepened.
    uint64_t GetFoundFileCount();
    // The files found so far while a scan runs: those kept by the builders, linked or not (at least
    // the handed-over ones); while a deep scan runs, never fewer than the result it deepens holds.
    uint64_t GetFoundSoFarCount();
    // The same count, with the bytes of the files it counts.
    void GetFoundSoFar(uint64_t* count, uint64_t* bytes);
    uint64_t GetFoundFileSize();
    // What the last scan could not read, in the engine's words ("unreadable: N of M sectors; first:
    // A-B, ..."), or empty when it read everything (or said nothing more).
    std::string GetUnreadableNote();
    // The text after the last '.' of the name, ASCII letters lower-cased; "" without one.
    static std::string GetLowerExtension(IFileNode* node);
    // The quick scan's data-recovery object of the node's tree (owned here), or null. Also while a
    // deep scan runs: that of a tree of the quick result it deepens.
    IDataRecovery* GetNodeDataRecovery(IFileNode* node);
    void ReleaseDataRecoveries();
    // Check state 0 on every root (spreading down every tree). Skips the walk over every node while no
    // other state was set since the trees were made (nothing to clear).
    void ClearCheckStates();
    // Every bridge path that sets a check state other than 0 notes it here (pages change marks only
    // through the bridge: OpNodeData, QVTypeMgr, QVUIController).
    void NoteCheckStateSet() { m_checkStatesSet.store(true); }
    bool MayHaveCheckedNodes() const { return m_checkStatesSet.load(); }
    static uint32_t IsPathFolder(IFileNode* node);
    void SetRecoveryRunCount(uint32_t count);
    uint32_t GetRecoveryRunCount();
    void SetViewType(uint32_t viewType) { m_viewType = viewType; }
    uint32_t GetViewType() const { return m_viewType; }

    // A null key changes nothing; an empty key removes it.
    void SetSearchKey(const char* key);
    std::string GetSearchKey();
    bool HasSearchKey();
    void SetSearching(uint32_t searching);
    uint32_t IsSearching();
    void SearchFiles();

    void SetVolumeLister(VolumeLister lister);
    // The lister's answer for a disk; empty without a lister.
    std::vector<IStorageDevice*> ListVolumes(IStorageDevice* disk);
    // Called with each record the scan stores, on the worker thread, outside the mutex (tests pause
    // and stop the scan at a chosen record with it).
    void SetProgressHook(std::function<void(const ProgressRecord&)> hook);
    // Where a scan is asked for, before the operation is marked running for it: from then on a scan
    // still winding down from before is no longer the operation's, and its end (its end record, its
    // last step) neither ends the operation nor becomes its record.
    void NoteScanAsked();
    // Runs work while no scan runs, and no scan starts until it returns (DoScan holds the same lock from
    // its start to its end); false, without running it, while one runs. Never from a scan's own thread.
    bool WhileNoScanRuns(const std::function<void()>& work);
    // Waits until no scan runs (a scan's end record comes before its last step, which makes and
    // replaces the readers of its result), and keeps any from starting while the lock is held. Never
    // from a scan's own thread.
    std::unique_lock<std::mutex> HoldOffScans();

protected:
    bool IsSuperseded() override { return m_runningScan != m_askedScans; }

private:
    void ReleaseRootDataRecoveries();
    // Under the mutex: whether the result a deep scan deepens is listed beside its own (the deep
    // scan that keeps it runs, and no other scan was asked for since).
    bool ListsDeepenedResult();
    // Under the mutex: what the listed maps are made of (see GetTypeNodeMap).
    uint64_t Listing();
    // Under the mutex: the maps of the result change otherwise than by files added at their ends.
    void NoteMapsReplaced() { m_mapsReplaced += 1; }
    // After a quick scan's walk of one volume: a data-recovery object for each root it announced,
    // from the partitions its searcher hands over now that the walk is complete.
    void TakeRootDataRecoveries(IRecoveryController* controller);
    void FileByDate(DateNodeMap& map, FILETIME time, IFileNode* node);
    // At a deep scan's end: when it holds no result tree of its own, the result it deepened becomes
    // the result again (controller, roots, maps, figures and readers).
    void ListDeepenedResultIfNoneFound();

    IRestoreContext* m_restoreContext = nullptr;
    IStorageDevice* m_device = nullptr;
    std::shared_ptr<IStorageDevice> m_deviceKept;  // see SetDevice
    IRecoveryController* m_controller = nullptr;   // owned
    // The result a deep scan deepens, with its trees: its roots are listed with the deep scan's own
    // while that runs, so what was found stays on the pages; freed when the next scan begins.
    IRecoveryController* m_previousController = nullptr;  // owned
    std::vector<IFilesystemNode*> m_previousRoots;        // listed while the deep scan runs (see below)
    // A deep scan that was stopped (by the user, its disk pulled or silent) keeps the result it
    // deepened listed beside what it built, until the next scan is asked for.
    bool m_keepDeepened = false;
    uint64_t m_previousFiles = 0;  // the files of that result
    uint64_t m_previousSize = 0;   // and their bytes
    struct NodeMaps {
        IRecoveryController* owner = nullptr;  // the controller whose trees they point into
        TypeNodeMap types;
        DateNodeMap created, modified, accessed;
    };
    // That result's maps: listed first while the deep scan runs, and from the deep scan's request
    // on (the result is still the one shown then: owner is the controller).
    NodeMaps m_previousMaps;
    // Under the mutex: m_previousMaps when its lists come first in the listed maps, else null.
    const NodeMaps* ListedKeptMaps();
    uint64_t m_mapsReplaced = 0;  // see NoteMapsReplaced
    // That result's per-root readers, for its previews while the deep scan runs; released before its
    // controller.
    std::map<IFilesystemNode*, IDataRecovery*> m_previousRootRecoveries;  // owned
    // What keeps the devices of the controller and of the kept result alive (see DoScan); each goes
    // after its controller.
    std::shared_ptr<void> m_deviceHold;
    std::shared_ptr<void> m_previousDeviceHold;
    uint32_t m_deep = 0;
    uint64_t m_deepWrites = 0;         // SetDeepScan calls, under the mutex
    uint64_t m_deepWritesAtStart = 0;  // their number when the running DoScan began
    uint32_t m_notify = 1;
    std::vector<IFilesystemNode*> m_roots;
    DateNodeMap m_created;
    DateNodeMap m_modified;
    DateNodeMap m_accessed;
    TypeNodeMap m_types;
    std::string m_searchKey;
    bool m_hasSearchKey = false;
    std::mutex m_keyMutex;
    uint32_t m_searching = 0;
    uint32_t m_viewType = 0;
    int32_t m_remainingVolumes = 0;
    uint64_t m_foundFiles = 0;
    // Files the tree builders kept, linked or not yet, and their bytes: under m_notedMutex, so that a
    // count and its bytes are read together.
    std::mutex m_notedMutex;
    uint64_t m_notedFiles = 0;
    uint64_t m_notedBytes = 0;
    uint64_t m_foundSize = 0;
    std::string m_unreadableNote;
    // Set by NoteDeviceSilent, cleared by a resume and by a new scan.
    bool m_silent = false;
    int64_t m_silentSince = 0;
    uint64_t m_silentBytes = 0;
    // Set by NoteDeviceFailing and by an end that says the device could not be read; cleared by a new
    // scan.
    int64_t m_failingSince = 0;
    bool m_deviceUnreadable = false;
    uint32_t m_recoveryRuns = 0;
    std::atomic<bool> m_checkStatesSet{false};
    std::map<IFilesystemNode*, IDataRecovery*> m_rootRecoveries;  // owned
    std::mutex m_scanLock;                                        // one scan at a time, held by DoScan
    // Held while a controller is released or replaced, and by Stop while it has the running scan's
    // controller hand over what it found (taken before the tree lock).
    std::mutex m_controllerUse;
    uint64_t m_askedScans = 0;   // scans asked for (NoteScanAsked)
    uint64_t m_runningScan = 0;  // which of them the running DoScan is; stale once another is asked
    VolumeLister m_volumeLister;
    bool m_lastScanStopped = false;
    bool m_stopSeen = false;  // the running scan's end record came while it was asked to stop
    std::function<void(const ProgressRecord&)> m_hook;
};

// The process-wide scan operation.
QVUIScan& SharedUIScan();

// The bridge's handle on the engine's category filter.
class QVUIFilter {
public:
    QVUIFilter();
    ~QVUIFilter();
    IRecoveryFilter* GetRecoveryFilter() { return m_filter; }
    // 127: no filtering.
    void SetRecoveryTypeMask(uint32_t mask);

private:
    IRecoveryFilter* m_filter = nullptr;
};

QVUIFilter& SharedUIFilter();
