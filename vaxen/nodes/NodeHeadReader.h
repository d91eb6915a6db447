#pragma once
// Reads the first bytes of a found file (the tree builder reads recycle-bin info files with it).
// Clusters count exactly as the searcher's runs do: from the partition record's startSector, with its
// sectorsPerCluster, through a CFileReader, so unaligned offsets, holes and resident NTFS data read
// right and nothing is written past the caller's length. Owns nothing: the device, the node and the
// partition record must outlive it.

#include <cstdint>
#include <memory>

class IStorageDevice;
class IFileNode;
class CSearchedPartitionInfo;
class CFileReader;

class NodeHeadReader {
public:
    NodeHeadReader();
    ~NodeHeadReader();
    NodeHeadReader(const NodeHeadReader&) = delete;
    NodeHeadReader& operator=(const NodeHeadReader&) = delete;

    // Device and node required; the cluster size (the device's sector size x sectorsPerCluster) must
    // be valid, the node's size not 0 and the node must have a run list.
    bool Open(IStorageDevice* device, IFileNode* node, uint64_t startSector, uint32_t sectorsPerCluster);
    // The same with the start sector, cluster size and sector size of the searcher's partition record.
    bool Open(IStorageDevice* device, IFileNode* node, CSearchedPartitionInfo* partition);
    // Copies at most length bytes from offset into buffer; count receives the bytes delivered (cut at
    // the file's end). False at or past the end, on a negative length or a failed read.
    bool Read(int64_t offset, void* buffer, int32_t length, uint32_t* count);
    void Close();

private:
    std::unique_ptr<CFileReader> m_reader;
};
