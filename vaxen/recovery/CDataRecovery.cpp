#include "recovery/CDataRecovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "HFSPlusLib/CHFSPlusJournal.h"
#include "HFSPlusLib/CHFSPlusPrivateData.h"
#include "HFSPlusLib/CHFSPlusVolume.h"
#include "base/ByteOrder.h"
#include "base/EngineLog.h"
#include "devices/CBadSectorMap.h"
#include "devices/CPartitionVirtualVolumeDevice.h"
#include "devices/DeviceIo.h"
#include "devices/IStorageDevice.h"
#include "nodes/CFileNode.h"
#include "nodes/CFileReader.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDataRunList.h"
#include "nodes/IFileNode.h"
#include "nodes/IFileReader.h"
#include "nodes/IFileSystemSearchController.h"
#include "nodes/IProgress.h"
#include "ntfs/CCompressFileReader.h"
#include "raw/RawStructureWalk.h"
#include "recovery/CRecoveryTarget.h"
#include "recovery/RecoveryControllerCommon.h"

namespace {

// A copy that did not end whole says so, and why.
void LogOutcome(const char* path, ResultCode result)
{
    if (result != kResultOk) WriteLog("Recovery: %s: %s\n", path ? path : "", DescribeResult(result).c_str());
}

constexpr uint32_t kThumbnailWindow = 0x10000;
constexpr uint32_t kThumbnailSkip = 2000;
// More partition records than any searcher keeps; a larger count is taken as a broken answer.
constexpr uint64_t kMaxPartitions = 1u << 20;
constexpr uint64_t kFileTimePerSecond = 10000000;
constexpr int64_t kFileTimeToUnixSeconds = 11644473600;
// How long IsContinue must have held the copy to count as a pause, and how many retries of a failed
// write may come without one.
constexpr std::chrono::seconds kPausedAtLeast{1};
constexpr int kUnattendedWriteRetries = 3;
// A piece that fails whole is read again in steps of this size, and a step that fails around the
// sectors the device knows it cannot read, or else sector by sector. A device that stalls on every sector
// would take hours to be read that way: once the re-reading of one piece has taken this long, the rest of the
// piece is counted as unreadable.
constexpr uint64_t kRereadStep = 64 * 1024;
constexpr int64_t kRereadBudgetMs = 120 * 1000;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Orders by descending sortWeight with empty slots last; a NaN weight sorts as the lowest.
bool PartitionOrder(CSearchedPartitionInfo* a, CSearchedPartitionInfo* b)
{
    if (!a) return false;
    if (!b) return true;
    const double wa = std::isnan(a->sortWeight) ? -INFINITY : a->sortWeight;
    const double wb = std::isnan(b->sortWeight) ? -INFINITY : b->sortWeight;
    return wa > wb;
}

// Access and modification time of a FILETIME (creation times cannot be set on Linux).
bool FileTimeToTimespec(FILETIME time, struct timespec* out)
{
    if (time == 0) return false;
    out->tv_sec =
        static_cast<time_t>(static_cast<int64_t>(time / kFileTimePerSecond) - kFileTimeToUnixSeconds);
    out->tv_nsec = static_cast<long>((time % kFileTimePerSecond) * 100);
    return true;
}

// A file's own dates: its modification time as the modification time and its access time as the
// access time; a time the file system did not keep is taken from the next one it did (modification,
// then creation). Nothing is set when it kept none.
void SetDates(int fd, FILETIME create, FILETIME modify, FILETIME access)
{
    if (modify == 0) modify = create;
    if (access == 0) access = modify;
    struct timespec times[2];
    if (fd < 0 || !FileTimeToTimespec(access, &times[0]) || !FileTimeToTimespec(modify, &times[1])) return;
    if (futimens(fd, times) != 0)
        WriteLog("Recovery: the dates of a recovered file could not be set: %s\n", strerror(errno));
}

void SetNodeDates(int fd, IFileNode* node)
{
    if (node) SetDates(fd, node->GetCreateTime(), node->GetModifyTime(), node->GetAccessTime());
}

// Writes all n bytes at offset; false on the first failure (errno kept) or when nothing is taken.
bool WriteAll(int fd, const uint8_t* data, uint64_t n, uint64_t offset)
{
    while (n > 0) {
        const ssize_t put = pwrite(fd, data, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            return false;
        }
        data += put;
        n -= static_cast<uint64_t>(put);
        offset += static_cast<uint64_t>(put);
    }
    return true;
}

// A copy of the node's runs to walk (CopyOfRunList). Null without a list.

RunListCopy CopyOfNodeRuns(IFileNode* node)
{
    CFileNode* fileNode = CFileNode::FromNode(node);
    IDataRunList* runs = fileNode ? fileNode->GetDataRunList() : nullptr;
    return CopyOfRunList(runs);
}

// The bytes a node's runs cover in a partition (holes included), or UINT64_MAX when the content lies
// inside a file-system record (its reader knows its end) or the count does not fit.
uint64_t RunBytes(IFileNode* node, const CSearchedPartitionInfo* partition)
{
    const RunListCopy copy = CopyOfNodeRuns(node);
    IDataRunList* runs = copy.get();
    if (!runs || runs->IsResident() != 0) return UINT64_MAX;
    uint64_t clusters = 0;
    for (const DataRun* run = runs->GetFirstRun(); run; run = runs->GetNextRun()) {
        if (!CheckedAdd<uint64_t>(clusters, run->length, &clusters)) return UINT64_MAX;
    }
    uint64_t bytes = 0;
    const uint64_t cluster = uint64_t{partition->sectorsPerCluster} * partition->sectorSize;
    return CheckedMul<uint64_t>(clusters, cluster, &bytes) ? bytes : UINT64_MAX;
}

uint64_t DeviceBytes(IStorageDevice* device)
{
    uint64_t bytes = 0;
    if (!device || !CheckedMul<uint64_t>(device->GetSectorCount(), device->GetSectorSize(), &bytes))
        return UINT64_MAX;
    return bytes;
}

void Report(IProgress* progress, ProgressRecord* record)
{
    if (progress) progress->UpdateProgress(record);
}

}  // namespace

IDataRecovery* CreateDataRecovery()
{
    return new (std::nothrow) CDataRecovery();
}

CDataRecovery::~CDataRecovery()
{
    autolocker<> lock(&m_mutex);
    ReleaseReader();
    ClearPartitions();
}

void CDataRecovery::ReleaseReader()
{
    if (m_reader) m_reader->Release();
    m_reader = nullptr;
}

void CDataRecovery::ClearPartitions()
{
    // The volumes opened for restored partitions go first (after the reader that may read through
    // one), then the windows they read through.
    if (!m_restoredVolumes.empty()) ReleaseReader();
    for (RestoredVolume& opened : m_restoredVolumes) {
        if (opened.partition && opened.partition->privateData == opened.data.get())
            opened.partition->privateData = nullptr;
        if (opened.data) opened.data->ReleaseData();
    }
    m_restoredVolumes.clear();
    m_restored = false;
    for (CSearchedPartitionInfo* p : m_partitions) delete p;
    m_partitions.clear();
    m_partitionCount = 0;
}

ResultCode CDataRecovery::Init(IFileSystemSearchController* searcher, IStorageDevice* device)
{
    if (!searcher || !device) return KV_RESULT(kModuleDataRecovery, kReasonBadArgument);
    ClearPartitions();
    m_partitions.assign(kInitialSlots, nullptr);
    uint64_t count = searcher->GetPartitions(m_partitions.data(), kInitialSlots);
    if (count == 0) return KV_RESULT(kModuleDataRecovery, kReasonNoPartitionFound);
    if (count > static_cast<uint64_t>(kInitialSlots)) {
        if (count > kMaxPartitions) return KV_RESULT(kModuleDataRecovery, kReasonNoPartitionFound);
        ClearPartitions();
        m_partitions.assign(count, nullptr);
        const uint64_t again = searcher->GetPartitions(m_partitions.data(), static_cast<int32_t>(count));
        // A searcher that now reports more than it was given room for wrote nothing.
        if (again == 0 || again > count) {
            ClearPartitions();
            return KV_RESULT(kModuleDataRecovery, kReasonNoPartitionFound);
        }
        count = again;
    }
    m_partitionCount = static_cast<uint32_t>(count);
    m_device = device;
    m_buffer.reset(new (std::nothrow) uint8_t[kBufferSize]);
    if (!m_buffer) return KV_RESULT(kModuleDataRecovery, kReasonOutOfMemory);
    if (m_partitionCount >= 2) std::stable_sort(m_partitions.begin(), m_partitions.end(), PartitionOrder);
    return kResultOk;
}

ResultCode CDataRecovery::InitFromSavedPartitions(const std::vector<SavedPartitionImage>& images,
                                                  IStorageDevice* device)
{
    if (!device) return KV_RESULT(kModuleDataRecovery, kReasonBadArgument);
    ClearPartitions();
    for (const SavedPartitionImage& image : images) {
        auto* record = new CSearchedPartitionInfo();
        if (record->ReadRecord(image) != ParseResult::kValid) {
            WriteLog("Recovery: saved partition record %zu is damaged; its files may not be readable\n",
                     m_partitions.size());
        }
        m_partitions.push_back(record);
    }
    m_partitionCount = static_cast<uint32_t>(m_partitions.size());
    m_device = device;
    m_restored = true;
    m_buffer.reset(new (std::nothrow) uint8_t[kBufferSize]);
    if (!m_buffer) return KV_RESULT(kModuleDataRecovery, kReasonOutOfMemory);
    return kResultOk;
}

IPrivateData* CDataRecovery::RestoredPrivateData(CSearchedPartitionInfo* partition)
{
    if (!m_restored || !partition || !m_device) return nullptr;
    if (partition->privateData) return partition->privateData;
    if (partition->fileSystemType != kFileSystemHFSPlus) return nullptr;
    for (const RestoredVolume& opened : m_restoredVolumes) {
        if (opened.partition == partition) return nullptr;  // tried before and failed
    }
    RestoredVolume opened;
    opened.partition = partition;
    IStorageDevice* on = m_device;
    // A saved record is checked against the device before it is used, but not its size: a volume
    // without one runs to the device's end.
    const uint64_t sectors = m_device->GetSectorCount();
    const uint64_t first = partition->startSector;
    if (first != 0 && first < sectors) {
        const uint64_t left = sectors - first;
        const uint64_t count = partition->sectorCount != 0 ? std::min(partition->sectorCount, left) : left;
        opened.window.reset(new (std::nothrow) CPartitionVirtualVolumeDevice(m_device, first, count));
        on = opened.window.get();
    }
    if (on && (first == 0 || opened.window)) {
        // Only forks and attributes are read: the catalog stays on the disk.
        std::unique_ptr<CHFSPlusVolume> volume(new (std::nothrow) CHFSPlusVolume(on, true));
        if (volume && volume->HasHeader()) {
            // A deleted file's attribute may survive only in the journal, as the scan found it.
            if (CHFSPlusJournal* journal = volume->GetJournal()) {
                journal->GetDeleteRecord(nullptr, &volume->DeletedCatalogRecords(),
                                         &volume->DeletedExtentRecords(), &volume->DeletedAttributeRecords());
            }
            auto* data = new (std::nothrow) CHFSPlusPrivateData(volume.get());
            if (data) {
                volume.release();
                opened.data.reset(data);
            }
        }
    }
    if (!opened.data) {
        WriteLog(
            "Recovery: the HFS+ volume of a saved scan could not be opened again: its compressed files "
            "cannot be read\n");
    }
    try {
        m_restoredVolumes.push_back(std::move(opened));
    } catch (const std::bad_alloc&) {
        if (opened.data) opened.data->ReleaseData();
        return nullptr;
    }
    IPrivateData* data = m_restoredVolumes.back().data.get();
    partition->privateData = data;
    return data;
}

// Every run (holes aside) lies inside p, in absolute device sectors: the partition's startSector
// plus the run's clusters, against [volumeStartSector, volumeStartSector + sectorCount].
bool CDataRecovery::IsNodeInsidePartition(CSearchedPartitionInfo* p, IFileNode* node)
{
    const RunListCopy copy = CopyOfNodeRuns(node);
    IDataRunList* runs = copy.get();
    if (!p || !runs) return false;
    const uint64_t c = p->sectorsPerCluster;
    uint64_t limit = 0;
    if (!CheckedAdd<uint64_t>(p->volumeStartSector, p->sectorCount, &limit)) return false;
    for (const DataRun* run = runs->GetFirstRun(); run; run = runs->GetNextRun()) {
        if (run->start < 0) continue;  // no storage
        uint64_t first = 0;
        uint64_t span = 0;
        uint64_t last = 0;
        if (!CheckedMul<uint64_t>(static_cast<uint64_t>(run->start), c, &first) ||
            !CheckedAdd<uint64_t>(first, p->startSector, &first) ||
            !CheckedMul<uint64_t>(run->length, c, &span) || !CheckedAdd<uint64_t>(first, span, &last))
            return false;
        if (first < p->volumeStartSector) return false;
        if (span != 0 && last - 1 > limit) return false;
    }
    return true;
}

bool CDataRecovery::MatchesClusterSize(uint32_t c, IFileNode* node)
{
    if (c % 2 != 0) return false;
    const RunListCopy copy = CopyOfNodeRuns(node);
    IDataRunList* runs = copy.get();
    uint64_t clusters = 0;
    if (runs) {
        for (const DataRun* run = runs->GetFirstRun(); run; run = runs->GetNextRun()) {
            if (!CheckedAdd<uint64_t>(clusters, run->length, &clusters)) return false;
        }
    }
    if (clusters < 2) return true;
    uint64_t unit = 0;
    if (!CheckedMul<uint64_t>(clusters, 512, &unit)) return false;
    const uint64_t size = node->GetSize();
    const uint64_t k = size / unit + (size % unit != 0 ? 1 : 0);
    if (k <= 1 || k > (uint64_t{1} << 24)) return false;
    uint64_t power = 2;
    while (power < k) power <<= 1;
    return power == c;
}

CSearchedPartitionInfo* CDataRecovery::FindNodePartition(IFileNode* node)
{
    if (!node) return nullptr;
    if (m_partitionCount <= 1) return m_partitions.empty() ? nullptr : m_partitions[0];
    CFileNode* fileNode = CFileNode::FromNode(node);
    if (!fileNode) return m_partitions[0];
    const uint16_t index = fileNode->GetPartitionIndex();
    for (uint32_t i = 0; i < m_partitionCount && i < m_partitions.size(); ++i) {
        if (m_partitions[i] && m_partitions[i]->partitionIndex == index) return m_partitions[i];
    }
    const int64_t pos = fileNode->GetPosition();
    for (uint32_t i = 0; i < m_partitionCount && i < m_partitions.size(); ++i) {
        CSearchedPartitionInfo* p = m_partitions[i];
        if (!p || pos < 0) continue;
        uint64_t end = 0;
        if (!CheckedAdd<uint64_t>(p->volumeStartSector, p->sectorCount, &end)) continue;
        const uint64_t sector = static_cast<uint64_t>(pos);
        if (!(p->volumeStartSector < sector && sector < end)) continue;
        if (IsNodeInsidePartition(p, node) && MatchesClusterSize(p->sectorsPerCluster, node)) return p;
    }
    return m_partitions[0];
}

bool CDataRecovery::GetFirstDataByte(IFileNode* node, uint64_t* offset)
{
    autolocker<> lock(&m_mutex);
    if (!node || !offset || node->IsDirectory() || node->IsCompressed() || node->GetSize() == 0 || !m_device)
        return false;
    const RunListCopy copy = CopyOfNodeRuns(node);
    IDataRunList* runs = copy.get();
    CSearchedPartitionInfo* partition = m_partitionCount != 0 ? FindNodePartition(node) : nullptr;
    if (!runs || runs->IsResident() != 0 || !partition) return false;
    const DataRun* first = runs->GetFirstRun();
    if (!first || first->start < 0 || first->length == 0) return false;
    // As the file reader addresses it: clusters from the partition's start sector, in device sectors.
    const uint32_t sectorSize = m_device->GetSectorSize() != 0 ? m_device->GetSectorSize() : 512;
    uint64_t sector = 0;
    return CheckedMul<uint64_t>(static_cast<uint64_t>(first->start), partition->sectorsPerCluster, &sector) &&
           CheckedAdd<uint64_t>(sector, partition->startSector, &sector) &&
           CheckedMul<uint64_t>(sector, sectorSize, offset);
}

bool CDataRecovery::GetDeviceSectorRuns(IFileNode* node, std::vector<std::pair<uint64_t, uint64_t>>* runs)
{
    uint64_t firstByte = 0;
    if (!runs || !GetFirstDataByte(node, &firstByte)) return false;
    autolocker<> lock(&m_mutex);
    runs->clear();
    std::vector<PlacedBytes> placed;
    if (!PlaceOnDevice(node, FindNodePartition(node), 0, node->GetSize(), &placed)) return false;
    const uint32_t sectorSize = m_device->GetSectorSize() != 0 ? m_device->GetSectorSize() : 512;
    for (const PlacedBytes& p : placed)
        runs->emplace_back(p.deviceOffset / sectorSize, (p.deviceOffset + p.length - 1) / sectorSize);
    return !runs->empty();
}

bool CDataRecovery::PlaceOnDevice(IFileNode* node, CSearchedPartitionInfo* partition, uint64_t from,
                                  uint64_t length, std::vector<PlacedBytes>* placed)
{
    placed->clear();
    uint64_t end = 0;
    if (!m_device || !node || !partition || node->IsCompressed() || !CheckedAdd(from, length, &end))
        return false;
    const RunListCopy copy = CopyOfNodeRuns(node);
    IDataRunList* runs = copy.get();
    if (!runs || runs->IsResident() != 0) return false;
    const uint64_t sectorSize = m_device->GetSectorSize() != 0 ? m_device->GetSectorSize() : 512;
    const uint64_t cluster = uint64_t{partition->sectorsPerCluster} * partition->sectorSize;
    if (cluster == 0) return false;
    uint64_t runStart = 0;  // the file offset of the run's first byte
    for (const DataRun* run = runs->GetFirstRun(); run && runStart < end; run = runs->GetNextRun()) {
        uint64_t runEnd = 0;
        if (!CheckedMul<uint64_t>(run->length, cluster, &runEnd) || !CheckedAdd(runStart, runEnd, &runEnd))
            runEnd = UINT64_MAX;
        const uint64_t a = std::max(from, runStart), z = std::min(end, runEnd);
        if (run->start >= 0 && a < z) {
            uint64_t sector = 0, device = 0, deviceEnd = 0;
            if (!CheckedMul<uint64_t>(static_cast<uint64_t>(run->start), partition->sectorsPerCluster,
                                      &sector) ||
                !CheckedAdd<uint64_t>(sector, partition->startSector, &sector) ||
                !CheckedMul(sector, sectorSize, &device) || !CheckedAdd(device, a - runStart, &device) ||
                !CheckedAdd(device, z - a, &deviceEnd))
                return false;
            placed->push_back({a, device, z - a});
        }
        if (runEnd == UINT64_MAX) break;
        runStart = runEnd;
    }
    return true;
}

IFileReader* CDataRecovery::SetRecoverNode(IFileNode* node)
{
    autolocker<> lock(&m_mutex);
    return SelectNode(node);
}

IFileReader* CDataRecovery::SelectNode(IFileNode* node)
{
    m_selfCopying = 0;
    m_node = nullptr;
    m_createTime = 0;
    m_modifyTime = 0;
    m_accessTime = 0;
    m_reachableBytes = UINT64_MAX;
    ReleaseReader();
    if (!node || node->IsDirectory()) {
        WriteLog("Recovery: nothing selected: %s\n",
                 node ? ("\"" + NodeLogName(node) + "\" is a folder").c_str() : "no file given");
        return nullptr;
    }
    if (m_partitionCount == 0 || m_partitions.empty()) {
        WriteLog("Recovery: \"%s\" cannot be read: the scan handed over no partition record\n",
                 NodeLogName(node).c_str());
        return nullptr;
    }
    CSearchedPartitionInfo* partition = FindNodePartition(node);
    if (!partition) {
        WriteLog("Recovery: \"%s\" cannot be read: it lies in none of the scan's %u partitions\n",
                 NodeLogName(node).c_str(), m_partitionCount);
        return nullptr;
    }
    if (node->GetSize() == 0 && !node->IsCompressed()) {
        // An empty file has nothing to read: selected without a reader, copied as an empty file.
        m_node = node;
        m_createTime = node->GetCreateTime();
        m_modifyTime = node->GetModifyTime();
        m_accessTime = node->GetAccessTime();
        return nullptr;
    }
    IFileReader* reader = nullptr;
    if (node->IsCompressed()) {
        IPrivateData* data = partition->privateData ? partition->privateData : RestoredPrivateData(partition);
        reader = node->CreateFileReader(data);
        if (partition->fileSystemType == kFileSystemNTFS) {
            m_selfCopying = 1;
            if (auto* fileReader = dynamic_cast<CFileReader*>(reader)) {
                if (!fileReader->Open(m_device, node, partition)) {
                    reader->Release();
                    reader = nullptr;
                }
            }
        }
    } else {
        auto* fileReader = new (std::nothrow) CFileReader();
        if (fileReader && fileReader->Open(m_device, node, partition)) {
            reader = fileReader;
            m_reachableBytes = std::min(RunBytes(node, partition), DeviceBytes(m_device));
        } else if (fileReader) {
            fileReader->Release();
        }
    }
    if (!reader) {
        WriteLog("Recovery: \"%s\" cannot be read: no %s could be opened over its data\n",
                 NodeLogName(node).c_str(), node->IsCompressed() ? "decompressing reader" : "reader");
        m_selfCopying = 0;
        return nullptr;
    }
    m_node = node;
    m_createTime = node->GetCreateTime();
    m_modifyTime = node->GetModifyTime();
    m_accessTime = node->GetAccessTime();
    m_reader = reader;
    return reader->Clone();
}

ResultCode CDataRecovery::RecoverTo(const char* path, IProgress* progress, int32_t length)
{
    autolocker<> lock(&m_mutex);
    ProgressRecord start{};
    start.kind = kProgressStart;
    Report(progress, &start);
    if (!path || !*path) {
        const ResultCode code = KV_RESULT(kModuleDataRecovery, kReasonBadArgument);
        WriteLog("Recovery: no output path given: %s\n", DescribeResult(code).c_str());
        return code;
    }
    const std::string text(path);
    const size_t slash = text.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    int fd = -1;
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        if (!name.empty()) {
            fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
        close(dirFd);
    }
    if (fd < 0) {
        const int error = errno;
        const ResultCode code = KV_RESULT(kModuleDataRecovery, kReasonCannotCreateOutput);
        WriteLog("Recovery: %s could not be created (%s): %s\n", path, strerror(error),
                 DescribeResult(code).c_str());
        return code;
    }
    const ResultCode result = CopyTo(fd, path, progress, length);
    LogOutcome(path, result);
    close(fd);
    DatePathFolders(text);
    return result;
}

void CDataRecovery::DatePathFolders(const std::string& path)
{
    if (!m_node) return;
    // Each folder of the path, innermost first, pairs with the node's ancestors below its tree root
    // (the root's folder and anything above it keep their dates). Folders are opened without
    // following links, so a link planted in the destination cannot move a date elsewhere.
    std::string folder = path;
    IFileNode* ancestor = m_node->GetParent();
    for (int depth = 0; ancestor && ancestor->GetParent() && depth < 1024; ++depth) {
        const size_t slash = folder.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        folder.resize(slash);
        const FILETIME created = ancestor->GetCreateTime();
        if (created != 0) {
            const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                SetNodeDates(fd, ancestor);
                close(fd);
            }
        }
        ancestor = ancestor->GetParent();
    }
}

bool RecoverNodeAgain(IDataRecovery* recovery, IFileNode* node, CRecoveryTarget* target,
                      const std::string& name, IProgress* progress, KeptCopy* kept)
{
    auto zeroedOf = [recovery] {
        const auto* data = dynamic_cast<CDataRecovery*>(recovery);
        return data ? data->GetLastCopyZeroedBytes() : 0;
    };
    // What a copy lacks of the file: its zeros, and what it falls short of the recorded size.
    auto lacking = [node](const CRecoveryTarget& copy, uint64_t zeroed) {
        const uint64_t size = node->GetSize();
        struct stat written {};
        const uint64_t have = copy.FileDescriptor() >= 0 && fstat(copy.FileDescriptor(), &written) == 0
                                  ? static_cast<uint64_t>(written.st_size)
                                  : 0;
        return zeroed + (size > have ? size - have : 0);
    };
    if (!recovery || !node || !target || !kept) return false;
    if (target->FileDescriptor() < 0) {
        // Nothing of the first copy is on disk: the new one goes under the file's name.
        if (!target->CreateFile(name)) return false;
        kept->code = recovery->RecoverNodeTo(node, target, progress, 0);
        kept->zeroed = zeroedOf();
        return true;
    }
    CRecoveryTarget again(*target);  // the same folders
    if (!again.CreateFile("." + target->GetFileName() + ".again")) {
        WriteLog("Recovery: %s is not copied again: %s\n", target->GetPath().c_str(),
                 again.Failure().c_str());
        return false;
    }
    const ResultCode code = recovery->RecoverNodeTo(node, &again, progress, 0);
    const uint64_t zeroed = zeroedOf();
    const uint32_t reason = static_cast<uint32_t>(code & 0xffffffffu);
    // A copy stopped or cut short by a failed write says nothing of what the device gave.
    const bool better =
        !IsFailure(code) ||
        (reason != kReasonRecoveryWriteFailed && reason != kReasonRecoveryStopped &&
         again.FileDescriptor() >= 0 && lacking(again, zeroed) < lacking(*target, kept->zeroed));
    if (better && again.ReplaceFileOf(*target)) {
        kept->code = code;
        kept->zeroed = zeroed;
        return true;
    }
    WriteLog("Recovery: %s keeps its first copy; the copy made again was no better\n",
             target->GetPath().c_str());
    if (again.FileDescriptor() >= 0) again.RemoveFile();
    return false;
}

ResultCode CDataRecovery::RecoverNodeTo(IFileNode* node, CRecoveryTarget* target, IProgress* progress,
                                        int32_t length)
{
    autolocker<> lock(&m_mutex);
    IFileReader* clone = SelectNode(node);
    if (clone) clone->Release();
    ProgressRecord start{};
    start.kind = kProgressStart;
    Report(progress, &start);
    if (!target || target->FileDescriptor() < 0) {
        const ResultCode code = KV_RESULT(kModuleDataRecovery, kReasonBadArgument);
        WriteLog("Recovery: \"%s\" has no output file to go to: %s\n", NodeLogName(node).c_str(),
                 DescribeResult(code).c_str());
        return code;
    }
    const ResultCode result = CopyTo(target->FileDescriptor(), target->GetPath().c_str(), progress, length);
    LogOutcome(target->GetPath().c_str(), result);
    DateFolders(target);
    // A copy that failed before writing anything of a file that has content leaves no empty file
    // under the file's name; one that wrote part of it keeps it, and the code says it is partial.
    struct stat written;
    if (IsFailure(result) && (!m_node || m_node->GetSize() != 0) &&
        fstat(target->FileDescriptor(), &written) == 0 && written.st_size == 0) {
        target->RemoveFile();
    }
    return result;
}

ResultCode CDataRecovery::CopyTo(int fd, const char* pathText, IProgress* progress, int32_t length)
{
    m_lastCopyZeroed = 0;
    // A device that stops answering pauses the copy (or ends it, as the sink decides) within a minute.
    recovery_detail::ScopedSilencePause silence(progress, "recovery");
    if (!m_reader) {
        if (m_node) {  // nothing to read: whole only when the file is empty and not in doubt
            SetDates(fd, m_createTime, m_modifyTime, m_accessTime);
            if (m_node->GetSize() != 0) {
                WriteLog(
                    "Recovery: \"%s\" holds %llu bytes but nothing of them could be located; %s is empty\n",
                    NodeLogName(m_node).c_str(), static_cast<unsigned long long>(m_node->GetSize()),
                    pathText);
                return KV_RESULT(kModuleDataRecovery, kReasonRecoveryIncomplete);
            }
            CFileNode* fileNode = CFileNode::FromNode(m_node);
            if (fileNode && fileNode->IsContentGuessed())
                return KV_RESULT(kModuleDataRecovery, kReasonRecoveryGuessed);
            return kResultOk;
        }
        const ResultCode code = KV_RESULT(kModuleDataRecovery, kReasonNoFileSelected);
        WriteLog("Recovery: nothing to copy into %s: %s\n", pathText, DescribeResult(code).c_str());
        return code;
    }
    // A self-copying (compressed NTFS) reader may not be cut short; it decompresses the whole file
    // into the descriptor itself, except resident content, which is read through like any other.
    if (m_selfCopying != 0 && length != 0) return KV_RESULT(kModuleDataRecovery, kReasonCannotCreateOutput);
    if (auto* compressed = m_selfCopying != 0 ? dynamic_cast<CCompressFileReader*>(m_reader) : nullptr) {
        uint32_t resident = 0;
        if (!compressed->CopyToDescriptor(fd, progress, &resident)) {
            WriteLog("Recovery: \"%s\" could not be decompressed into %s\n", NodeLogName(m_node).c_str(),
                     pathText);
            return KV_RESULT(kModuleDataRecovery, kReasonFailed);
        }
        if (resident == 0) {
            SetDates(fd, m_createTime, m_modifyTime, m_accessTime);
            return kResultOk;
        }
    }
    if (!m_buffer) {
        m_buffer.reset(new (std::nothrow) uint8_t[kBufferSize]);
        if (!m_buffer) return KV_RESULT(kModuleDataRecovery, kReasonOutOfMemory);
    }
    ProgressRecord record{};
    record.kind = kProgressStart;
    uint64_t total = length > 0 ? static_cast<uint64_t>(length) : m_reader->GetSize();
    bool incomplete = false;
    // A recorded size is a number from the disk, and may claim terabytes: the copy ends where the
    // file's runs end and never holds more than the device does. A file cut so is incomplete.
    if (total > m_reachableBytes) {
        WriteLog(
            "Recovery: %s: the recorded size, %llu bytes, reaches past the file's runs or the device; "
            "%llu bytes are copied\n",
            pathText, static_cast<unsigned long long>(total),
            static_cast<unsigned long long>(m_reachableBytes));
        total = m_reachableBytes;
        incomplete = true;
    }
    record.total = total;
    uint64_t done = 0;
    bool holes = false;
    bool stopped = false;
    bool writeFailing = false;
    // A failed write is tried again after the sink has paused the copy (the user freed room and
    // went on). A sink that goes on at once would retry forever on a full disk, so a chunk is
    // given up after a few retries that no pause came before.
    int unattendedRetries = 0;
    // Writes a piece read at `at` of the file: everything read (and the zeros of unreadable
    // sectors), but nothing past the device's end.
    auto writePiece = [&](uint64_t at, uint64_t valid, const std::vector<LostSpan>& lost) {
        uint64_t from = 0;  // first byte of the piece not yet written or skipped
        for (const LostSpan& span : lost) {
            if (!span.pastEnd) continue;
            if (span.offset > from && !WriteAll(fd, m_buffer.get() + from, span.offset - from, at + from))
                return false;
            from = span.offset + span.length;
        }
        return valid <= from || WriteAll(fd, m_buffer.get() + from, valid - from, at + from);
    };
    // The zeros a piece written at `at` holds in place of bytes that could not be read.
    std::vector<std::pair<uint64_t, uint64_t>> zeroed;  // {offset, length} in the copy
    auto countZeroed = [&](uint64_t at, const std::vector<LostSpan>& lost) {
        for (const LostSpan& span : lost) {
            if (span.pastEnd) continue;
            m_lastCopyZeroed += span.length;
            zeroed.emplace_back(at + span.offset, span.length);
        }
    };
    // A chunk whose read stalls is left for the end, as a rescue of a failing disk reads what reads
    // first; while reads go on stalling, the step past them grows (chunks skipped unread).
    std::vector<std::pair<uint64_t, uint64_t>> leftForLater;  // {offset, length}
    uint64_t skipStep = 0, skipLeft = 0;
    bool lastStalled = false;
    while (done < total) {
        const auto asked = std::chrono::steady_clock::now();
        if (progress && !progress->IsContinue()) {
            stopped = true;
            break;
        }
        if (writeFailing) {
            if (std::chrono::steady_clock::now() - asked >= kPausedAtLeast)
                unattendedRetries = 0;
            else if (++unattendedRetries > kUnattendedWriteRetries)
                break;
        }
        uint64_t n = std::min<uint64_t>(total - done, kBufferSize);
        record.code = 0;
        if (skipLeft > 0 && !writeFailing) {
            --skipLeft;
            leftForLater.emplace_back(done, n);
            done += n;
            record.done = done;
            Report(progress, &record);
            continue;
        }
        uint32_t readError = 0;
        const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
        const uint32_t got =
            m_reader->Read(static_cast<int64_t>(done), m_buffer.get(), static_cast<uint32_t>(n), &readError);
        if (!writeFailing && ThisThreadDeviceReads().stalls != stallsBefore && readError != 0 &&
            m_reachableBytes != UINT64_MAX) {
            skipStep = lastStalled ? std::max<uint64_t>(1, skipStep * 2) : 0;
            skipLeft = skipStep;
            lastStalled = true;
            WriteLog("Recovery: %s: bytes %llu-%llu stalled the device; left to be read at the end\n",
                     pathText, static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(done + n - 1));
            leftForLater.emplace_back(done, n);
            done += n;
            record.done = done;
            Report(progress, &record);
            continue;
        }
        lastStalled = false;
        skipStep = 0;
        std::vector<LostSpan> lost;
        uint64_t valid = n;
        bool ended = false;
        if (readError == 0 && got == n) {
            // the whole piece came
        } else if (readError == 0 && got < n) {
            // Fewer bytes than asked without a device error: the reader has nothing more (its runs or
            // its decompressed data end before the recorded size). What came is written, and the copy
            // ends there instead of filling the rest with zeros.
            WriteLog("Recovery: %s: the file's data ends at byte %llu, before its recorded size %llu\n",
                     pathText, static_cast<unsigned long long>(done + got),
                     static_cast<unsigned long long>(total));
            incomplete = true;
            valid = got;
            n = got;
            ended = true;
        } else if (m_reachableBytes == UINT64_MAX) {
            // A decompressing reader fails for the bytes a damaged chunk should have given: those are
            // holes and the rest of the piece is kept. A piece of which nothing at all can be made
            // means the reader has nothing more to give (its data could not be made, or the recorded
            // size claims more than it holds): no zeros stand in for the rest of that size.
            WriteLog("Recovery: %s: bytes %llu-%llu could not be decompressed; read again in steps\n",
                     pathText, static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(done + n - 1));
            RereadInSteps(done, m_buffer.get(), 0, n, kRereadStep, 512, NowMs() + kRereadBudgetMs, &lost);
            uint64_t lostBytes = 0;
            for (const LostSpan& span : lost) lostBytes += span.length;
            if (lostBytes >= n) {
                lost.clear();
                incomplete = true;
                valid = 0;
                n = 0;
                ended = true;
            } else {
                holes = true;
            }
        } else {
            // Only the sectors that cannot be read are lost: the rest of the piece is read again in
            // smaller steps.
            WriteLog("Recovery: %s: bytes %llu-%llu could not be read (%s); read again in steps\n", pathText,
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(done + n - 1),
                     readError == kFileReadPastDeviceEnd ? "they reach past the end of the device"
                     : readError == kFileReadDeviceError ? "the device failed to read them"
                                                         : "the file's reader failed");
            uint32_t sectorSize = m_device ? m_device->GetSectorSize() : 512;
            if (sectorSize == 0 || sectorSize > kRereadStep) sectorSize = 512;
            RereadInSteps(done, m_buffer.get(), 0, n, kRereadStep, sectorSize, NowMs() + kRereadBudgetMs,
                          &lost);
            for (const LostSpan& span : lost) {
                if (span.pastEnd)
                    incomplete = true;
                else
                    holes = true;
            }
        }
        // Everything read (and the zeros of unreadable sectors) is written; what lies past the
        // device's end is not.
        if (!writePiece(done, valid, lost)) {
            WriteLog("Recovery: writing %s at byte %llu failed: %s\n", pathText,
                     static_cast<unsigned long long>(done), strerror(errno));
            record.code = KV_RESULT(kModuleDataRecovery, kReasonRecoveryWriteFailed);
            writeFailing = true;
            if (!progress) break;  // nobody can pause or stop a retry
            n = 0;                 // the same chunk again once the sink lets the copy go on
        } else {
            countZeroed(done, lost);
            writeFailing = false;
            unattendedRetries = 0;
        }
        done += n;
        record.done = done;
        Report(progress, &record);
        if (ended && !writeFailing) break;
    }
    // The return to the chunks left for later: each sector that stalls again is waited for only
    // briefly, and only what cannot be read is lost.
    uint32_t sectorSize = m_device && m_device->GetSectorSize() ? m_device->GetSectorSize() : 512;
    if (sectorSize > kRereadStep) sectorSize = 512;
    for (const auto& [at, n] : leftForLater) {
        if (stopped || writeFailing) break;
        if (progress && !progress->IsContinue()) {
            stopped = true;
            break;
        }
        // In steps at once (the whole chunk would only stall again), a step that stalls a sector
        // at a time.
        std::vector<LostSpan> lost;
        {
            ScopedDeviceReadMode brief(0, SlowAreaWait());
            ScopedRereadOfStalledAreas returning;
            RereadInSteps(at, m_buffer.get(), 0, n, kRereadStep, sectorSize, NowMs() + kRereadBudgetMs,
                          &lost);
        }
        for (const LostSpan& span : lost) (span.pastEnd ? incomplete : holes) = true;
        if (!writePiece(at, n, lost)) {
            WriteLog("Recovery: writing %s at byte %llu failed: %s\n", pathText,
                     static_cast<unsigned long long>(at), strerror(errno));
            record.code = KV_RESULT(kModuleDataRecovery, kReasonRecoveryWriteFailed);
            Report(progress, &record);
            writeFailing = true;
        } else {
            countZeroed(at, lost);
        }
    }
    // Last, the sectors lost in stretches a failing device skipped past are asked one at a time.
    if (!zeroed.empty() && !stopped && !writeFailing && m_reachableBytes != UINT64_MAX) {
        const uint64_t scraped =
            ScrapeNotRead(fd, pathText, sectorSize, progress, &zeroed, &stopped, &writeFailing);
        m_lastCopyZeroed -= scraped;
        if (scraped != 0 && zeroed.empty()) holes = false;
        if (writeFailing) {
            record.code = KV_RESULT(kModuleDataRecovery, kReasonRecoveryWriteFailed);
            Report(progress, &record);
        }
    }
    if (m_lastCopyZeroed != 0)
        WriteLog("Recovery: %s: %llu bytes in all could not be read; zeros stand in their place\n", pathText,
                 static_cast<unsigned long long>(m_lastCopyZeroed));
    SetDates(fd, m_createTime, m_modifyTime, m_accessTime);
    if (writeFailing) return KV_RESULT(kModuleDataRecovery, kReasonRecoveryWriteFailed);
    if (stopped) return KV_RESULT(kModuleDataRecovery, kReasonRecoveryStopped);
    if (incomplete) return KV_RESULT(kModuleDataRecovery, kReasonRecoveryIncomplete);
    if (holes) return KV_RESULT(kModuleDataRecovery, kReasonRecoveryReadFailed);
    CFileNode* fileNode = CFileNode::FromNode(m_node);
    if (fileNode && fileNode->IsContentGuessed())
        return KV_RESULT(kModuleDataRecovery, kReasonRecoveryGuessed);
    bool walkStopped = false;
    const bool structureHolds = length != 0 || StructureHolds(fd, total, progress, &walkStopped);
    // A copy whose walk was stopped is not known to be whole.
    if (walkStopped) return KV_RESULT(kModuleDataRecovery, kReasonRecoveryStopped);
    if (!structureHolds) {
        WriteLog(
            "Recovery: %s: the file's structure does not end where its recorded size does; it may "
            "have been stored in pieces\n",
            pathText);
        return KV_RESULT(kModuleDataRecovery, kReasonRecoveryGuessed);
    }
    return kResultOk;
}

bool CDataRecovery::StructureHolds(int fd, uint64_t written, IProgress* progress, bool* stopped) const
{
    // Only a deleted file of a file system's tree: a live file's clusters are its own, and a carved
    // file was cut by these very walks. Its copy is read back, as written, through a descriptor of its
    // own (the copy's may be write-only).
    if (!m_node || !m_node->IsDeleted() || m_node->IsDirectory() || m_node->GetSize() != written) return true;
    const uint32_t searcher = m_node->GetSearcherType();
    if (searcher == kSearcherRAW || searcher == kSearcherLabelRAW || searcher == kSearcherNone) return true;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int readable = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (readable < 0) return true;
    // A large copy is read back block by block; the walk stops when the recovery is stopped.
    const RawWalkVerdict verdict = WalkFileStructure(readable, written, [progress, stopped] {
        if (!progress || progress->IsContinue()) return true;
        *stopped = true;
        return false;
    });
    close(readable);
    return verdict != RawWalkVerdict::kDisagrees;
}

void CDataRecovery::RereadInSteps(uint64_t fileOffset, uint8_t* out, uint64_t pieceOffset, uint64_t length,
                                  uint64_t step, uint32_t sectorSize, int64_t deadlineMs,
                                  std::vector<LostSpan>* lost)
{
    // Sectors read one at a time that gave no answer within the read timeout: at the first, the rest
    // of the step is read from its end back, until a sector there gives none either, so that a stretch
    // that hangs costs only its own sectors, as a failure of them would. Once there are
    // kUnansweredInARow in a row (that one counts), what lies between is lost unasked (each would cost
    // the whole timeout): a device that hangs everywhere costs no more reads than that.
    uint32_t unansweredRow = 0;
    uint64_t end = length;  // the sectors from here on were read from the back
    bool readFromTheBack = false;
    std::vector<LostSpan> lostAtTheBack;  // the last first
    auto append = [](std::vector<LostSpan>* spans, const LostSpan& span) {
        if (!spans->empty() && spans->back().pastEnd == span.pastEnd &&
            spans->back().offset + spans->back().length == span.offset)
            spans->back().length += span.length;
        else
            spans->push_back(span);
    };
    // Zeros for what a piece read at `at` lost, noted in spans.
    auto lose = [&](std::vector<LostSpan>* spans, uint64_t at, uint64_t n, uint32_t got, uint32_t readError,
                    bool unanswered) {
        // A device may leave anything in a buffer it failed to fill: the lost bytes read as zeros.
        const uint64_t kept = readError == 0 ? got : 0;
        std::memset(out + pieceOffset + at + kept, 0, n - kept);
        // Bytes past the device's end, or past the end of what the reader has (a short answer
        // without a device error), are missing rather than unreadable: never written as zeros.
        const bool pastEnd = readError == kFileReadPastDeviceEnd || (readError == 0 && got < n);
        if (!pastEnd && unanswered) m_unansweredSectors += (n - kept + sectorSize - 1) / sectorSize;
        append(spans, {pieceOffset + at + kept, n - kept, pastEnd});
    };
    for (uint64_t at = 0; at < end; at += step) {
        const uint64_t n = std::min(step, end - at);
        uint8_t* piece = out + pieceOffset + at;
        const bool expired = NowMs() > deadlineMs;
        const bool hung = unansweredRow >= kUnansweredInARow;
        uint32_t readError = hung ? kFileReadDeviceError : 0;
        const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
        const uint32_t got = expired || hung
                                 ? 0
                                 : m_reader->Read(static_cast<int64_t>(fileOffset + pieceOffset + at), piece,
                                                  static_cast<uint32_t>(n), &readError);
        const bool stalled = ThisThreadDeviceReads().stalls != stallsBefore;
        if (!hung && n <= sectorSize) unansweredRow = stalled ? unansweredRow + 1 : 0;
        if (readError == 0 && got == n) continue;
        if (!expired && !hung && n > sectorSize) {
            // A step that failed at a sector the device now knows it cannot read (its own read of it
            // has just failed, or an earlier one's) is read again around it, in as few requests as
            // that leaves: the device has just read the sectors beside it one at a time, and a
            // failing disk is not asked for them one at a time once more. A step that stalled is
            // read a sector at a time at once (read whole again, it would stall again).
            if (readError == kFileReadDeviceError && !stalled &&
                RereadAroundKnownUnreadable(fileOffset, out, pieceOffset + at, n, sectorSize, deadlineMs,
                                            lost))
                continue;
            RereadInSteps(fileOffset, out, pieceOffset + at, n, n > kRereadStep ? kRereadStep : sectorSize,
                          sectorSize, deadlineMs, lost);
            continue;
        }
        lose(lost, at, n, got, readError, hung || (stalled && n <= sectorSize));
        if (readFromTheBack || hung || expired || !stalled || n > sectorSize) continue;
        readFromTheBack = true;
        while (at + n < end && NowMs() <= deadlineMs) {
            const uint64_t from = (end - 1) / step * step;  // on the steps' grid, past `at`
            uint32_t backError = 0;
            const uint64_t backStallsBefore = ThisThreadDeviceReads().stalls;
            const uint32_t backGot =
                m_reader->Read(static_cast<int64_t>(fileOffset + pieceOffset + from),
                               out + pieceOffset + from, static_cast<uint32_t>(end - from), &backError);
            const bool backStalled = ThisThreadDeviceReads().stalls != backStallsBefore;
            const uint64_t m = end - from;
            end = from;
            if (backError == 0 && backGot == m) continue;
            lose(&lostAtTheBack, from, m, backGot, backError, backStalled);
            if (backStalled) {
                ++unansweredRow;
                break;
            }
        }
    }
    for (auto span = lostAtTheBack.rbegin(); span != lostAtTheBack.rend(); ++span) append(lost, *span);
}

bool CDataRecovery::RereadAroundKnownUnreadable(uint64_t fileOffset, uint8_t* out, uint64_t pieceOffset,
                                                uint64_t length, uint32_t sectorSize, int64_t deadlineMs,
                                                std::vector<LostSpan>* lost)
{
    const std::vector<std::pair<uint64_t, uint64_t>> parts =
        KnownUnreadableParts(fileOffset + pieceOffset, length);
    if (parts.empty()) return false;
    // Each stretch between them is one read; one that fails again is read around what its failure
    // found, or, when it found nothing the device knows, a sector at a time. The sectors known bad
    // are still asked of the reader, so that no byte is lost on this placing alone.
    uint64_t at = 0;
    for (const auto& [offset, count] : parts) {
        if (offset > at)
            RereadInSteps(fileOffset, out, pieceOffset + at, offset - at, offset - at, sectorSize, deadlineMs,
                          lost);
        RereadInSteps(fileOffset, out, pieceOffset + offset, count, sectorSize, sectorSize, deadlineMs, lost);
        at = offset + count;
    }
    if (at < length)
        RereadInSteps(fileOffset, out, pieceOffset + at, length - at, length - at, sectorSize, deadlineMs,
                      lost);
    return true;
}

std::vector<std::pair<uint64_t, uint64_t>> CDataRecovery::KnownUnreadableParts(uint64_t from, uint64_t length)
{
    std::vector<std::pair<uint64_t, uint64_t>> parts;
    if (!m_device || !m_node || m_reachableBytes == UINT64_MAX || length == 0) return parts;
    CBadSectorMap known;
    m_device->AddKnownUnreadable(&known);
    if (known.Empty()) return parts;
    std::vector<PlacedBytes> placed;
    // A run no device offset can hold is the reader's to refuse: what lies before it still counts.
    PlaceOnDevice(m_node, FindNodePartition(m_node), from, length, &placed);
    const uint64_t sectorSize = m_device->GetSectorSize() != 0 ? m_device->GetSectorSize() : 512;
    for (const PlacedBytes& p : placed) {
        const uint64_t deviceEnd = p.deviceOffset + p.length;
        const uint64_t last = deviceEnd / sectorSize + (deviceEnd % sectorSize != 0 ? 1 : 0);
        for (uint64_t s = p.deviceOffset / sectorSize; s < last;) {
            const uint64_t bad = known.NextBad(s, last);
            if (bad >= last) break;
            const uint64_t badEnd = std::min(known.RunEnd(bad), last);
            // Below last, a sector's first byte lies before deviceEnd: no product overflows.
            const uint64_t partFrom =
                p.fileOffset + (std::max(bad * sectorSize, p.deviceOffset) - p.deviceOffset) - from;
            const uint64_t partTo =
                p.fileOffset + ((badEnd < last ? badEnd * sectorSize : deviceEnd) - p.deviceOffset) - from;
            if (!parts.empty() && parts.back().first + parts.back().second == partFrom)
                parts.back().second += partTo - partFrom;
            else
                parts.emplace_back(partFrom, partTo - partFrom);
            s = badEnd;
        }
    }
    return parts;
}

uint64_t CDataRecovery::ScrapeNotRead(int fd, const char* pathText, uint32_t sectorSize, IProgress* progress,
                                      std::vector<std::pair<uint64_t, uint64_t>>* zeroed, bool* stopped,
                                      bool* writeFailed)
{
    ScopedScrapeOfNotRead scraping;
    const int64_t deadlineMs = NowMs() + kRereadBudgetMs;
    std::vector<uint8_t> bytes(sectorSize);
    std::vector<std::pair<uint64_t, uint64_t>> left;  // what stays zeros
    auto keep = [&left](uint64_t from, uint64_t n) {
        if (!left.empty() && left.back().first + left.back().second == from)
            left.back().second += n;
        else
            left.emplace_back(from, n);
    };
    uint64_t written = 0;
    bool ended = false;
    for (const auto& [offset, length] : *zeroed) {
        uint64_t at = offset;
        const uint64_t end = offset + length;
        while (!ended && at < end) {
            if (progress && !progress->IsContinue()) {
                *stopped = true;
                ended = true;
                break;
            }
            if (NowMs() > deadlineMs) {
                ended = true;
                break;
            }
            // To the end of the sector the byte at `at` lies in: one sector of the device.
            const uint64_t n = std::min<uint64_t>(end - at, sectorSize - at % sectorSize);
            const DeviceReadReport& report = ThisThreadDeviceReads();
            const uint64_t callsBefore = report.calls, stallsBefore = report.stalls;
            uint32_t readError = 0;
            const uint32_t got =
                m_reader->Read(static_cast<int64_t>(at), bytes.data(), static_cast<uint32_t>(n), &readError);
            if (readError == 0 && got == n) {
                if (!WriteAll(fd, bytes.data(), n, at)) {
                    WriteLog("Recovery: writing %s at byte %llu failed: %s\n", pathText,
                             static_cast<unsigned long long>(at), strerror(errno));
                    *writeFailed = true;
                    ended = true;
                    break;
                }
                written += n;
                at += n;
                continue;
            }
            keep(at, n);
            at += n;
            // A sector that gave no answer in time ends the pass (the device stops answering, or holds
            // a hung area), as does a read refused because the device has nothing left to scrape (its
            // scrapes met a dead area), or one refused before it reached the device (a scan's cache
            // keeps its own map of the sectors it could not read).
            if (report.stalls != stallsBefore) {
                ++m_unansweredSectors;
                ended = true;
            } else if (report.calls == callsBefore || report.nothingToScrape) {
                ended = true;
            }
        }
        if (at < end) keep(at, end - at);
    }
    if (written != 0)
        WriteLog("Recovery: %s: %llu bytes the device had skipped past were read a sector at a time\n",
                 pathText, static_cast<unsigned long long>(written));
    *zeroed = std::move(left);
    return written;
}

void CDataRecovery::DateFolders(CRecoveryTarget* target)
{
    if (!m_node) return;
    // The folders below the file-system folder, innermost last, pair with the node's ancestors.
    const std::vector<int> folders = target->EnteredFolders();
    IFileNode* ancestor = m_node->GetParent();
    for (size_t i = folders.size(); i > 1 && ancestor; --i, ancestor = ancestor->GetParent()) {
        SetNodeDates(folders[i - 1], ancestor);
    }
}

uint32_t CDataRecovery::GetThumbnail(uint8_t* buffer, uint32_t size)
{
    autolocker<> lock(&m_mutex);
    return ReadEmbeddedThumbnail(m_reader, buffer, size);
}

uint32_t ReadEmbeddedThumbnail(IFileReader* reader, uint8_t* buffer, uint32_t size)
{
    if (!buffer || size < kThumbnailWindow || !reader || reader->GetSize() < kThumbnailWindow) return 0;
    // The window is read into the caller's buffer, and the picture moved to its start.
    uint8_t* data = buffer;
    uint32_t readError = 0;
    if (reader->Read(0, data, kThumbnailWindow, &readError) != kThumbnailWindow || readError != 0) return 0;
    // An embedded preview: its start marker at offset 4 or later, its end marker at least 2000 bytes
    // further, both inside the 64 KiB read.
    uint32_t start = 0;
    bool found = false;
    for (uint32_t i = 4; i + 3 <= kThumbnailWindow; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD8 && data[i + 2] == 0xFF) {
            start = i;
            found = true;
            break;
        }
    }
    if (!found) return 0;
    for (uint32_t j = start + kThumbnailSkip; j + 4 <= kThumbnailWindow; ++j) {
        if (data[j] == 0xFF && data[j + 1] == 0xD9) {
            const uint32_t end = j + 4;
            const uint32_t n = std::min(end - start, size);
            std::memmove(buffer, data + start, n);
            return n;
        }
    }
    return 0;
}
