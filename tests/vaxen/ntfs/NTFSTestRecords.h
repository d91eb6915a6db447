#pragma once
// A small writer of FILE records for the tests: a 1024-byte (or larger) record with chosen
// attributes, laid out as NTFS lays them out, with its update sequence applied as on disk.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IFileNode.h"

namespace ntfstest {

struct FileNameSpec {
    std::u16string name;
    uint64_t parent = 5;
    uint8_t nameSpace = 1;
    uint64_t realSize = 0;
    uint32_t flags = 0;  // 0x10000000 directory
};

class RecordWriter {
public:
    explicit RecordWriter(uint32_t size = 1024, uint16_t flags = 1);
    RecordWriter& StandardInformation(uint32_t attributes, uint64_t created = 1);
    RecordWriter& FileName(const FileNameSpec& spec);
    RecordWriter& ResidentData(const std::vector<uint8_t>& value, const std::u16string& name = {});
    RecordWriter& NonResidentData(const std::vector<uint8_t>& pairs, uint64_t startVcn, uint64_t dataSize,
                                  uint16_t flags = 0, uint64_t allocated = 0);
    RecordWriter& AttributeList(const std::vector<uint64_t>& recordNumbers);
    RecordWriter& Raw(const std::vector<uint8_t>& attribute);
    RecordWriter& BaseReference(uint64_t reference);
    // The record as on disk: end marker written, the sequence number in every stride end.
    std::vector<uint8_t> Bytes() const;
    // The same without the fixups applied (as a record looks in memory).
    std::vector<uint8_t> FixedUp() const;

private:
    void Append(std::vector<uint8_t> attribute);
    std::vector<uint8_t> m_bytes;
    size_t m_end = 56;
    uint16_t m_nextId = 0;
};

// A tree builder that accepts every node and records (id, parent id) in the order offered; owns what
// it accepted.
struct RecordingBuilder : IDirectoryTreeBuilder {
    ~RecordingBuilder() override
    {
        for (IFileNode* n : nodes) n->Release();
    }
    bool Init(const char*, IDirectoryTree*, IRecoveryFilter*) override { return true; }
    bool AddNode(IFileNode* node, uint32_t) override
    {
        offered.emplace_back(node->GetId(), node->GetParentId());
        nodes.push_back(node);
        return true;
    }
    bool AddRootNode(uint32_t, uint64_t id) override
    {
        rootId = id;
        return true;
    }
    void FlashBuild(uint32_t) override { ++flashes; }
    void Release() override {}
    void SetUserData(CSearchedPartitionInfo* p, IStorageDevice*) override { partition = p; }
    std::vector<std::pair<uint64_t, uint64_t>> offered;
    std::vector<IFileNode*> nodes;
    uint64_t rootId = 0;
    int flashes = 0;
    CSearchedPartitionInfo* partition = nullptr;
};

std::vector<uint8_t> Resident(uint32_t type, const std::vector<uint8_t>& value,
                              const std::u16string& name = {});

}  // namespace ntfstest
