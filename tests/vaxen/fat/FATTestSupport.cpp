#include "FATTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "devices/CStorageDeviceData.h"

namespace fattest {

MemoryVolume::MemoryVolume(std::vector<uint8_t> bytes, uint32_t sectorSize, uint32_t fileSystemType,
                           StorageDeviceType type)
    : m_bytes(std::move(bytes)), m_sectorSize(sectorSize), m_type(type)
{
    auto* record = new VolumeDeviceRecord();
    record->fileSystemType = static_cast<FileSystemType>(fileSystemType);
    record->sectorSize = sectorSize;
    record->sectorCount = GetSectorCount();
    m_data = new CVolumeDeviceData(record);
}

MemoryVolume::~MemoryVolume()
{
    delete m_data;
}

void MemoryVolume::SetDeviceData(IStorageDeviceData* data)
{
    delete m_data;
    m_data = data;
}

bool MemoryVolume::ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount)
{
    ++readCount;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    bool ok = firstSector >= 0;
    for (uint64_t i = 0; i < sectorCount; ++i) {
        const uint64_t sector = static_cast<uint64_t>(firstSector) + i;
        uint8_t* dst = out + i * m_sectorSize;
        if (firstSector < 0 || sector >= GetSectorCount() || failing.count(static_cast<int64_t>(sector))) {
            std::memset(dst, 0, m_sectorSize);
            ok = false;
        } else {
            std::memcpy(dst, m_bytes.data() + sector * m_sectorSize, m_sectorSize);
        }
    }
    return ok;
}

RecordingTreeBuilder::~RecordingTreeBuilder()
{
    for (IFileNode* node : nodes) node->Release();
}

bool RecordingTreeBuilder::AddNode(IFileNode* node, uint32_t /*searcherType*/)
{
    if (refuseAll || !node) return false;
    nodes.push_back(node);
    if (node->IsDirectory()) m_folders.emplace(node->GetId(), node);
    return true;
}

bool RecordingTreeBuilder::AddRootNode(uint32_t searcherType, uint64_t rootId)
{
    roots.emplace_back(searcherType, rootId);
    return true;
}

std::string RecordingTreeBuilder::PathOf(IFileNode* node) const
{
    std::string path = node->GetName() ? node->GetName() : "";
    uint64_t parent = node->GetParentId();
    for (int depth = 0; parent != 0; ++depth) {
        auto it = m_folders.find(parent);
        if (it == m_folders.end() || depth > 1000) return {};
        path = std::string(it->second->GetName() ? it->second->GetName() : "") + "/" + path;
        parent = it->second->GetParentId();
    }
    return path;
}

ScopedTimeZone::ScopedTimeZone(const char* zone)
{
    if (const char* old = std::getenv("TZ")) {
        m_old = old;
        m_hadOld = true;
    }
    setenv("TZ", zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (m_hadOld) {
        setenv("TZ", m_old.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace fattest
