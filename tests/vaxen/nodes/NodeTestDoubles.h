#pragma once
// Small stand-ins for the file-system side of the node layer: a plain file node, a run list that
// claims resident data, and an in-memory device that records its reads and can be told to fail.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "devices/IStorageDevice.h"
#include "nodes/CDataRunList.h"
#include "nodes/CFileNode.h"

namespace kvtest {

// A found file or folder as a searcher would make one.
class TestFileNode : public CFileNode {
public:
    TestFileNode(uint64_t id, uint64_t parentId, const char* name, bool folder = false, uint64_t size = 0)
        : m_name(name ? name : ""), m_hasName(name != nullptr), m_folder(folder), m_size(size)
    {
        m_id = id;
        m_parentId = parentId;
    }

    const char* GetName() override { return m_hasName ? m_name.c_str() : nullptr; }
    uint64_t GetSize() override { return m_size; }
    uint16_t GetAttributes() override { return m_folder ? kFileAttributeDirectory : 0; }
    FILETIME GetCreateTime() override { return createTime; }
    FILETIME GetModifyTime() override { return modifyTime; }
    FILETIME GetAccessTime() override { return accessTime; }
    uint32_t IsDirectory() override { return m_folder ? 1 : 0; }
    uint32_t IsDeleted() override { return m_deleted ? 1 : 0; }
    void SetDeleted() override { m_deleted = true; }
    void NormalizeName() override { m_name = TrimLeadingDotsAndSpaces(m_name); }
    void SetSize(uint64_t size) override { m_size = size; }
    void SetName(const char* name) override
    {
        if (!name) return;
        m_name = name;
        m_hasName = true;
    }
    IFileNode* Clone() override
    {
        auto* copy = new TestFileNode(m_id, m_parentId, GetName(), m_folder, m_size);
        copy->m_deleted = m_deleted;
        copy->createTime = createTime;
        copy->modifyTime = modifyTime;
        copy->accessTime = accessTime;
        return copy;
    }
    IFileProperties* GetFileProperties() override { return properties; }

    FILETIME createTime = 0;
    FILETIME modifyTime = 0;
    FILETIME accessTime = 0;
    IFileProperties* properties = nullptr;  // not owned

private:
    std::string m_name;
    bool m_hasName;
    bool m_folder;
    uint64_t m_size;
    bool m_deleted = false;
};

// A run list whose data lies inside a file-system record; clones keep their class.
class TestResidentRunList : public CDataRunList {
public:
    TestResidentRunList() { m_resident = 1; }
    IDataRunList* Clone() override
    {
        auto* copy = new TestResidentRunList();
        CopyRunsTo(copy);
        return copy;
    }
    uint32_t GetListType() override { return kDataRunListNTFSResident; }
};

// Sectors in memory. Records every ReadSectors call; sectors listed in failSectors fail.
class MemoryDevice : public IStorageDevice {
public:
    MemoryDevice(std::vector<uint8_t> bytes, uint32_t sectorSize)
        : m_bytes(std::move(bytes)), m_sectorSize(sectorSize)
    {
    }

    bool Open(const char*) override { return true; }
    bool Close() override { return true; }
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override
    {
        reads.emplace_back(firstSector, sectorCount);
        if (!buffer || firstSector < 0 || sectorCount == 0) return false;
        for (int64_t s : failSectors)
            if (s >= firstSector && static_cast<uint64_t>(s - firstSector) < sectorCount) return false;
        const uint64_t begin = static_cast<uint64_t>(firstSector) * m_sectorSize;
        const uint64_t length = sectorCount * m_sectorSize;
        if (begin > m_bytes.size() || length > m_bytes.size() - begin) return false;
        std::memcpy(buffer, m_bytes.data() + begin, length);
        return true;
    }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetSectorCount() const override { return m_bytes.size() / (m_sectorSize ? m_sectorSize : 512); }
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    IStorageDeviceData* GetDeviceData() const override { return nullptr; }
    void SetDeviceData(IStorageDeviceData*) override {}
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceMemory; }
    ResultCode GetLastError() const override { return 0; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}

    const std::vector<uint8_t>& bytes() const { return m_bytes; }

    std::vector<std::pair<int64_t, uint64_t>> reads;
    std::vector<int64_t> failSectors;

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_sectorSize;
};

}  // namespace kvtest
