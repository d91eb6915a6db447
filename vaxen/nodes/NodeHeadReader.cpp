/*
 * Holds a CFileReader only from a successful Open until the next Open or Close; without one, Read
 * fails.
 */
#include "nodes/NodeHeadReader.h"

#include "devices/IStorageDevice.h"
#include "nodes/CFileReader.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IFileNode.h"

// Defined here, where CFileReader is complete: the unique_ptr member cannot delete a type the
// header only declares.
NodeHeadReader::NodeHeadReader() = default;
NodeHeadReader::~NodeHeadReader() = default;

bool NodeHeadReader::Open(IStorageDevice* device, IFileNode* node, uint64_t startSector,
                          uint32_t sectorsPerCluster)
{
    if (!device) return false;
    CSearchedPartitionInfo partition(device->GetSectorSize());
    partition.startSector = startSector;
    partition.sectorsPerCluster = sectorsPerCluster;
    return Open(device, node, &partition);
}

bool NodeHeadReader::Open(IStorageDevice* device, IFileNode* node, CSearchedPartitionInfo* partition)
{
    // Comes before the checks, so a failed Open leaves no earlier file readable.
    Close();
    if (!device || !node || !partition) return false;
    auto reader = std::make_unique<CFileReader>();
    if (!reader->Open(device, node, partition)) return false;
    m_reader = std::move(reader);
    return true;
}

bool NodeHeadReader::Read(int64_t offset, void* buffer, int32_t length, uint32_t* count)
{
    // Cleared first, so a failure reports 0 bytes.
    if (count) *count = 0;
    // A negative length must stop here: the cast below would turn -1 into 4294967295.
    if (!m_reader || !buffer || length < 0) return false;
    uint32_t delivered = 0;
    if (!m_reader->Read(offset, buffer, static_cast<uint32_t>(length), &delivered, nullptr)) return false;
    if (count) *count = delivered;
    return true;
}

void NodeHeadReader::Close()
{
    m_reader.reset();
}
