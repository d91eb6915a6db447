#pragma once
// The data-recovery object: a copy of the partitions one searcher found, and the copying of found
// files out of the scanned device through their readers, in 4 MiB chunks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Locks.h"
#include "devices/CPartitionVirtualVolumeDevice.h"
#include "nodes/EngineTypes.h"
#include "nodes/IPrivateData.h"
#include "recovery/IDataRecovery.h"
#include "recovery/IRestoreContext.h"

class CSearchedPartitionInfo;

class CDataRecovery : public IDataRecovery {
public:
    static constexpr uint32_t kBufferSize = 0x400000;
    static constexpr int32_t kInitialSlots = 256;

    CDataRecovery() = default;
    // Releases the current reader and deletes the partition records, under the object mutex.
    ~CDataRecovery() override;
    CDataRecovery(const CDataRecovery&) = delete;
    CDataRecovery& operator=(const CDataRecovery&) = delete;

    ResultCode Init(IFileSystemSearchController* searcher, IStorageDevice* device) override;
    // One record per saved image, in the given order; each starts from the base record's defaults
    // and takes the image's fields (a record the reader refuses keeps its defaults and is logged).
    ResultCode InitFromSavedPartitions(const std::vector<SavedPartitionImage>& images,
                                       IStorageDevice* device);
    IFileReader* SetRecoverNode(IFileNode* node) override;
    ResultCode RecoverTo(const char* path, IProgress* progress, int32_t length) override;
    uint32_t GetThumbnail(uint8_t* buffer, uint32_t size) override;
    void Release() override { delete this; }
    ResultCode RecoverNodeTo(IFileNode* node, CRecoveryTarget* target, IProgress* progress,
                             int32_t length) override;
    bool GetFirstDataByte(IFileNode* node, uint64_t* offset) override;
    // The device sectors the node's content covers, as {first, last} runs in file order, up to
    // its size; false (no runs) where GetFirstDataByte has no answer.
    bool GetDeviceSectorRuns(IFileNode* node, std::vector<std::pair<uint64_t, uint64_t>>* runs);

    // The partition list (valid records first, then empty slots), for the scan-result writer.
    const std::vector<CSearchedPartitionInfo*>& GetPartitionList() const { return m_partitions; }
    uint32_t GetPartitionCount() const { return m_partitionCount; }
    // Of the sectors the copies of this recovery lost, those that gave no answer within the read
    // timeout (asked, or left unasked inside an area that stopped answering); only grows.
    uint64_t GetUnansweredSectors() const { return m_unansweredSectors.load(); }
    // Of the last copy, the bytes written as zeros because they could not be read or decompressed.
    uint64_t GetLastCopyZeroedBytes() const { return m_lastCopyZeroed; }

    // The partition the node belongs to (see the .cpp), or null.
    CSearchedPartitionInfo* FindNodePartition(IFileNode* node);
    // Every run of the node lies inside partition p, counted in device sectors.
    static bool IsNodeInsidePartition(CSearchedPartitionInfo* p, IFileNode* node);
    // The node's size and runs agree with c sectors per cluster.
    static bool MatchesClusterSize(uint32_t c, IFileNode* node);

private:
    IFileReader* SelectNode(IFileNode* node);
    // The copy behind RecoverTo and RecoverNodeTo: writes the selected file through fd.
    ResultCode CopyTo(int fd, const char* pathText, IProgress* progress, int32_t length);
    // Whether a whole copy of written bytes in fd may pass as the file: a deleted file of a file system
    // whose type the carver walks is walked over the copy, and one whose walk breaks, runs past its
    // size or runs into another file's header does not. The walk asks progress whether to go on
    // before each block it reads; stopped tells that it was stopped (the copy is then not known whole).
    bool StructureHolds(int fd, uint64_t written, IProgress* progress, bool* stopped) const;
    // A part of a piece that could not be read: zeros in the buffer; pastEnd when it lies past the
    // device's end (then it is not written at all).
    struct LostSpan {
        uint64_t offset;  // in the piece
        uint64_t length;
        bool pastEnd;
    };
    // Reads a piece that failed whole again in steps of `step` bytes, and a step that fails around
    // the sectors the device knows it cannot read, or else in smaller steps down to single sectors,
    // so that only what cannot be read is lost.
    void RereadInSteps(uint64_t fileOffset, uint8_t* out, uint64_t pieceOffset, uint64_t length,
                       uint64_t step, uint32_t sectorSize, int64_t deadlineMs, std::vector<LostSpan>* lost);
    // A step of RereadInSteps that failed, read again around the sectors the device already knows it
    // cannot read: the bytes between them whole, theirs a sector at a time (the device refuses those
    // without asking the disk). False, with nothing read, when the step holds no such sector.
    bool RereadAroundKnownUnreadable(uint64_t fileOffset, uint8_t* out, uint64_t pieceOffset, uint64_t length,
                                     uint32_t sectorSize, int64_t deadlineMs, std::vector<LostSpan>* lost);
    // The bytes of the file from `from` on, length of them, that lie on sectors the device knows it
    // cannot read, as {offset from `from`, length} in file order, placed on the device as the file
    // reader places them. Empty when none does, or the file is not read straight off its runs.
    std::vector<std::pair<uint64_t, uint64_t>> KnownUnreadableParts(uint64_t from, uint64_t length);
    // A stretch of a file's bytes and where its first byte lies on the device.
    struct PlacedBytes {
        uint64_t fileOffset;
        uint64_t deviceOffset;
        uint64_t length;
    };
    // Where the node's bytes [from, from + length) lie on the device, in file order, as CFileReader
    // places them: a run's clusters of the partition's cluster size, from the cluster's first sector
    // counted in device sectors. Runs with no storage are left out. False when the node is not read
    // straight off its runs, or a run lies where no device offset can reach. Takes no lock.
    bool PlaceOnDevice(IFileNode* node, CSearchedPartitionInfo* partition, uint64_t from, uint64_t length,
                       std::vector<PlacedBytes>* placed);
    // The last pass of a copy through fd: of zeroed, the spans {offset, length} of the copy written as
    // zeros, the sectors that lie in stretches a failing device skipped past ("not read") are asked one
    // at a time (ScopedScrapeOfNotRead), and each that reads is written over its zeros; zeroed keeps
    // what is still lost. Returns the bytes written.
    uint64_t ScrapeNotRead(int fd, const char* pathText, uint32_t sectorSize, IProgress* progress,
                           std::vector<std::pair<uint64_t, uint64_t>>* zeroed, bool* stopped,
                           bool* writeFailed);
    void DateFolders(CRecoveryTarget* target);
    // RecoverTo's folder dates: the folders of the path, from the file's upwards, get the creation
    // times of the node's ancestors in step.
    void DatePathFolders(const std::string& path);
    void ReleaseReader();
    void ClearPartitions();
    // The file-system data a compressed file of a restored partition is read through (a saved record
    // carries none): for HFS+, the volume opened on the device at the partition's start on the first
    // request and kept for the partition's later files. Null when it cannot be opened.
    IPrivateData* RestoredPrivateData(CSearchedPartitionInfo* partition);

    // What RestoredPrivateData opened for one restored partition (owned; freed with the partitions).
    struct RestoredVolume {
        CSearchedPartitionInfo* partition = nullptr;
        std::unique_ptr<CPartitionVirtualVolumeDevice> window;  // the partition when it does not start at 0
        std::unique_ptr<IPrivateData> data;                     // null when the volume did not open
    };
    std::vector<RestoredVolume> m_restoredVolumes;
    bool m_restored = false;  // the partitions came from a saved scan

    mutex_locker m_mutex;
    std::unique_ptr<uint8_t[]> m_buffer;
    std::atomic<uint64_t> m_unansweredSectors{0};
    uint64_t m_lastCopyZeroed = 0;
    IFileReader* m_reader = nullptr;  // owned
    std::vector<CSearchedPartitionInfo*> m_partitions;
    uint32_t m_partitionCount = 0;
    IStorageDevice* m_device = nullptr;
    uint32_t m_selfCopying = 0;
    FILETIME m_createTime = 0;  // of the current node; 0 when it has none
    FILETIME m_modifyTime = 0;
    FILETIME m_accessTime = 0;
    IFileNode* m_node = nullptr;
    // What a copy of the current node can hold at most: the bytes its runs cover, and no more than
    // the device holds; UINT64_MAX when its reader alone knows where the content ends (compressed).
    uint64_t m_reachableBytes = UINT64_MAX;
};

// A copy of a file that is made again (its first copy not whole, the device having left reads
// unanswered): what the file on disk holds.
struct KeptCopy {
    ResultCode code = 0;  // of the copy kept
    uint64_t zeroed = 0;  // its bytes written as zeros
};

// Copies node again for the file of target, which holds the copy `kept` describes, never leaving
// it worse: the new copy goes into a hidden file beside it and takes its place only when whole, or
// when it lacks fewer bytes (zeros in place of what could not be read, and what falls short of the
// file's size); else it is removed. A target whose first copy left no file (it wrote nothing)
// gets the new copy under name. kept then describes the copy the file holds; true when that is the
// new one.
bool RecoverNodeAgain(IDataRecovery* recovery, IFileNode* node, CRecoveryTarget* target,
                      const std::string& name, IProgress* progress, KeptCopy* kept);
