/*
 * Rebuilds the trees of a saved scan by reading its records in file order and feeding them to a
 * directory tree builder. A root entry is a marker, the root record, a partition count with that
 * many partition records, then node records up to an end marker. Nothing in it can be skipped by
 * seeking, so roots of other devices are still read through and dropped. Partition records that
 * fit the device are kept by tree type for later lookup, and they also bound the files' data runs.
 * Damage surfaces as an exception, caught in one place.
 */
#include "ops/QVRestoreContext.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "base/EngineLog.h"
#include "devices/IStorageDevice.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDataRunList.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IProgress.h"
#include "ops/RestoreFileNode.h"
#include "ops/RestoredBounds.h"
#include "ops/SaveRestoreProgress.h"
#include "ops/ScanResultFile.h"
#include "recovery/RecoveryControllerCommon.h"
#include "rsdata/CRSData.h"
#include "rsdata/CRSException.h"

using SaveRestoreResult::RestoreFileNode;
using SaveRestoreResult::RestoreSystemNode;

namespace {

// Reads a 32-bit little-endian value, used for markers and counts alike. The remaining length is
// tested first, so a block that ends early becomes the damaged-file exception.
uint32_t ReadMarker(CRSData* data)
{
    uint8_t b[4];
    if (data->GetBlockRemaining() < 4) throw CRSException(kScanResultDamaged);
    data->ReadBlockData(b, 4);
    return LoadLE32(b);
}

void SkipBytes(CRSData* data, uint64_t n)
{
    // Tested before anything is read, so a length beyond the block throws without moving the read
    // position.
    if (n > data->GetBlockRemaining()) throw CRSException(kScanResultDamaged);
    uint8_t scratch[4096];
    while (n > 0) {
        // Reads in pieces of at most 4096 bytes: 10,000 bytes go as 4096, 4096 and 1808.
        const uint64_t k = n < sizeof scratch ? n : sizeof scratch;
        data->ReadBlockData(scratch, static_cast<uint32_t>(k));
        n -= k;
    }
}

// Holds a restored file's runs and size against its partition and the device; true when cut.
bool FitToDevice(RestoreFileNode* node, const std::map<uint16_t, CSearchedPartitionInfo>& partitions,
                 const DeviceExtent& device)
{
    if (!node || node->IsDirectory()) return false;
    IDataRunList* list = node->GetDataRunList();
    auto found = partitions.find(node->GetPartitionIndex());
    if (!list || found == partitions.end()) return false;
    // The fit works on copies of the runs and the size; the node is touched only when something
    // had to be cut.
    std::vector<DataRun> runs;
    for (const DataRun run : EachRun(list)) runs.push_back(run);
    uint64_t size = node->GetSize();
    const bool resident = list->IsResident() != 0;
    if (!FitSavedFileToDevice(&runs, &size, resident, node->IsCompressed() != 0, found->second, device))
        return false;
    auto* cut = new SaveRestoreResult::RestoredDataRunList(resident ? 1 : 0);
    for (const DataRun& run : runs) cut->AddRun(&run);
    node->SetDataRunList(cut);
    // The size is replaced together with the runs, so that the two keep describing the same data.
    node->SetSavedSize(size);
    return true;
}

}  // namespace

ResultCode QVRestoreContext::RestoreSavedScan(IDirectoryTreeBuilder* builder, IProgress* progress,
                                              IStorageDevice* device)
{
    // These describe one call and start over, while the read, damaged and total counts carry on
    // over all calls of this context.
    m_lastError = 0;
    m_restoredRoots = 0;
    if (!m_data || !builder || !device) return KV_RESULT(kModuleBridge, kReasonBadArgument);
    ++m_opens;
    const bool wholeDisk = device->GetDeviceType() == kStorageDeviceDisk;
    const std::string deviceName = m_hasOverride ? m_nameOverride : recovery_detail::DeviceNameOf(device);
    // A volume picks its roots by name, so without one there is nothing to match; a whole disk
    // takes each root and needs no name.
    if (!wholeDisk && deviceName.empty()) {
        WriteLog("Saved scan: not restored: the volume it is opened on has no device name\n");
        return KV_RESULT(kModuleBridge, kReasonBadArgument);
    }
    ResultCode result = kResultOk;
    // Type of the tree that has been added to the builder but not yet built; the catch block uses
    // it to finish a tree the file broke off in.
    uint32_t openTree = kSearcherNone;
    const DeviceExtent extent{device->GetSectorCount(), device->GetSectorSize()};
    m_refused = 0;
    uint64_t damaged = 0;
    try {
        m_data->BeginBlock(kNodeTreeSectionTag);
        // Drops the records of an earlier call, which would otherwise be listed twice after a
        // second read.
        ClearSavedPartitions();
        uint8_t countBytes[8];
        if (m_data->GetBlockRemaining() < 8) throw CRSException(kScanResultDamaged);
        m_data->ReadBlockData(countBytes, 8);
        const uint64_t rootCount = LoadLE64(countBytes);
        m_savedRoots = rootCount;
        openTree = kSearcherNone;
        SaveRestoreProgress(progress, false, false);
        // A null progress means the restore cannot be stopped.
        for (uint64_t r = 0; r < rootCount && (!progress || progress->IsContinue()); ++r) {
            m_readRoots = std::max(m_readRoots, r + 1);
            if (m_check.present) {
                // Each root entry is checked whole before any of it is used; a damaged one is passed over.
                const ScanCheckSegment* segment = m_check.Root(r);
                // The read position must be exactly where the check says this root starts;
                // otherwise its verdict would be applied to other bytes.
                if (!segment || segment->offset != m_data->GetReadOffset())
                    throw CRSException(kScanResultDamaged);
                if (!segment->intact) {
                    WriteLog("%s:%d saved tree %llu is damaged: not restored\n", "RestoreSavedScan", __LINE__,
                             static_cast<unsigned long long>(r));
                    // Moves to the start of the next root, which the offset test above relies on.
                    // With three roots and the second damaged, the first and third are still
                    // rebuilt.
                    SkipBytes(m_data, segment->length);
                    ++damaged;
                    continue;
                }
            }
            if (ReadMarker(m_data) != kRootEntryMarker) throw CRSException(kScanResultDamaged);
            // The deleter releases the root node at the end of each pass, also when a later read
            // throws.
            std::unique_ptr<RestoreSystemNode, void (*)(RestoreSystemNode*)> root(
                ReadFileSystemRoot(m_data), [](RestoreSystemNode* n) { n->Release(); });
            if (root->GetRootName().empty()) throw CRSException(kScanResultDamaged);
            const uint32_t type = root->GetSavedSearcherType();
            const bool belongs = wholeDisk || root->GetRootName() == deviceName;
            if (belongs) {
                builder->AddRootNode(type, root->GetId());
                openTree = type;
                SaveRestoreProgress(progress, false, false);
            }
            const uint32_t partitionCount = ReadMarker(m_data);
            // Bounds the loop below before a damaged count can drive it.
            if (partitionCount > kMaxSavedPartitions) throw CRSException(kScanResultDamaged);
            std::map<uint16_t, CSearchedPartitionInfo> fitting;  // this root's partitions inside the device
            for (uint32_t p = 0; p < partitionCount; ++p) {
                if (ReadMarker(m_data) > kMaxSavedPartitionKind) throw CRSException(kScanResultDamaged);
                SavedPartitionImage image{};
                if (m_data->GetBlockRemaining() < image.size()) throw CRSException(kScanResultDamaged);
                m_data->ReadBlockData(image.data(), static_cast<uint32_t>(image.size()));
                // Comes after the record's bytes are consumed, since the next record follows
                // directly behind them.
                if (!belongs) continue;
                CSearchedPartitionInfo info;
                if (info.ReadRecord(image) != ParseResult::kValid || !SavedPartitionFits(info, extent)) {
                    WriteLog("%s:%d saved partition %u lies outside the device: refused\n",
                             "RestoreSavedScan", __LINE__, p);
                    ++m_refused;
                    continue;
                }
                // The map keeps the first record of a partition index, while the list below takes
                // each fitting one, duplicates included.
                fitting.emplace(info.partitionIndex, info);
                m_partitions[type].push_back(image);
            }
            while (true) {
                const uint32_t marker = ReadMarker(m_data);
                if (marker == kRootEndMarker) break;
                if (marker != kNodeMarker) throw CRSException(kScanResultDamaged);
                RestoreFileNode* node = ReadNodeRecord(m_data, nullptr);
                if (belongs && FitToDevice(node, fitting, extent)) ++m_refused;
                // A node the builder does not take is still owned here and must be released.
                if (!belongs || !builder->AddNode(node, type)) node->Release();
                SaveRestoreProgress(progress, false, false);
                // Leaves only the node loop: the partly read tree is still built and counted
                // below, and the root loop then tests the progress again.
                if (progress && !progress->IsContinue()) break;
            }
            if (belongs) {
                // Reset before the build, so that an exception thrown from it does not make the
                // catch block build the same tree again.
                openTree = kSearcherNone;
                builder->FlashBuild(type);
                ++m_restoredRoots;
                ++m_totalRestored;
            }
        }
    } catch (const CRSException& e) {
        // A damaged or truncated file: the trees completed so far stay.
        WriteLog("Saved scan: the file ends early or is damaged: %s (container error %u)\n",
                 DescribeRSError(e.GetErrorCode()), e.GetErrorCode());
        m_lastError = kScanResultDamaged;
        result = KV_RESULT(kModuleBridge, kReasonMissingData);
        // What was read of the tree the file broke off in is kept and shown too.
        if (openTree != kSearcherNone) builder->FlashBuild(openTree);
    }
    // Reached after success and failure alike, as the exceptions caught above do not leave the
    // method.
    m_data->EndBlock();
    // A whole disk's volumes each read the file: the damage is counted once.
    m_damagedRoots = std::max(m_damagedRoots, damaged);
    // Skipped roots leave the result at success; only the last error tells, so a caller has to
    // look at both. An error already set by the catch block is kept.
    if (damaged != 0 && m_lastError == 0) m_lastError = kScanResultDamaged;
    if (m_refused != 0 && m_lastError == 0) {
        // The file does not fit the device it names: what fits is shown, and the restore says so.
        WriteLog("%s:%d %llu saved partitions or files did not fit the device: refused or cut\n",
                 "RestoreSavedScan", __LINE__, static_cast<unsigned long long>(m_refused));
        m_lastError = kScanResultDamaged;
    }
    return result;
}

std::vector<SavedPartitionImage> QVRestoreContext::GetSavedPartitions(uint32_t searcherType)
{
    // Uses find because indexing the map would insert an empty list for a type that was never
    // read.
    auto it = m_partitions.find(searcherType);
    return it == m_partitions.end() ? std::vector<SavedPartitionImage>{} : it->second;
}
