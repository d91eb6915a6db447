#pragma once
// Reads a node's content through its data runs, in whole device sectors. Owns only its copy of the
// runs: the node and the device must outlive the reader. Base of the compressed-file readers.
//
// Sound forms kept by Read: it delivers exactly the bytes asked for (whole sectors straight into the
// caller's buffer; a piece with a partial first or last sector in one request through a bounce
// buffer, so that a file's last sector costs no request of its own), reads from unaligned offsets
// correctly, reads a run without storage (negative start) as zeros, and computes every device offset
// with overflow checks.
// Devices report a non-zero sector size (they keep the previous one when a record's is invalid); the
// reader still takes 512 for a device that answers 0.
// Each reader walks a copy of the node's runs taken by Open (a clone takes its own copy): the list's
// cursor is one place per list, and a recovery and a thumbnail may read one file at once, each from
// its own thread. Readers of one file never move each other's place in it.

#include <cstdint>

#include "nodes/IFileReader.h"

class IStorageDevice;
class IFileNode;
class IDataRunList;
class CSearchedPartitionInfo;

class CFileReader : public IFileReader {
public:
    CFileReader() = default;
    ~CFileReader() override;
    CFileReader(const CFileReader&) = delete;
    CFileReader& operator=(const CFileReader&) = delete;

    // Takes the start sector, sectors per cluster and sector size from the partition record, the
    // size from the node and a copy of the run list from the node's data-run field. Fails (with a log
    // line) on a missing argument, an invalid cluster size, an empty file or a node without run list.
    bool Open(IStorageDevice* device, IFileNode* node, CSearchedPartitionInfo* partition);
    // Clears the device and node pointers.
    void Reset();

    uint32_t Read(int64_t offset, void* buffer, uint32_t length, uint32_t* readError) override;
    IFileReader* Clone() override;
    uint64_t GetSize() override;
    uint32_t IsCompressed() override;
    void Release() override { delete this; }

    // The work behind Read: count receives the bytes delivered.
    bool Read(int64_t offset, void* buffer, uint32_t length, uint32_t* count, uint32_t* readError);

protected:
    bool ReadResident(int64_t offset, uint8_t* buffer, uint32_t length, uint32_t* count);
    bool ReadRuns(int64_t offset, uint8_t* buffer, uint32_t length, uint32_t* count, uint32_t* readError);
    // Gives copy this reader's fields, with a copy of its runs of its own; false when memory is short.
    bool CopyFieldsTo(CFileReader* copy) const;

    // A copy of the node's runs (IDataRunList::Clone, so of the same class), owned by this reader.
    IDataRunList* m_runs = nullptr;
    IStorageDevice* m_device = nullptr;
    IFileNode* m_node = nullptr;
    int32_t m_bytesPerCluster = 0;
    int32_t m_sectorsPerCluster = 0;
    int64_t m_size = 0;
    int64_t m_startSector = 0;
};
