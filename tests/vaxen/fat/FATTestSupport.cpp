/*
 * Collects the nodes a scan reports and rebuilds their paths from parent ids, opens image files as
 * volumes, and swaps TZ for a scope. The builder's folder index borrows its pointers from the node
 * list, which holds them until the destructor releases them.
 */
#include "FATTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "devices/IStorageDeviceData.h"

namespace fattest {

RecordingTreeBuilder::~RecordingTreeBuilder()
{
    for (IFileNode* node : nodes) node->Release();
}

bool RecordingTreeBuilder::AddNode(IFileNode* node, uint32_t /*searcherType*/)
{
    // A refused node is not stored, so the destructor will not release it.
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
    // Parent id 0 ends the walk, so a top-level node yields its bare name; looping ids give up
    // once depth passes 1000.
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
        // Copied because the setenv below may invalidate the string getenv returned.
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
        // An unset TZ differs from an empty one, so it is removed.
        unsetenv("TZ");
    }
    tzset();
}

std::unique_ptr<CVolumeDevice> OpenImageVolume(const std::string& image, uint32_t fileSystemType)
{
    std::unique_ptr<CVolumeDevice> device(CreateVolumeDevice(image.c_str()));
    if (!device || !device->Open(nullptr)) return nullptr;
    auto* record = new VolumeDeviceRecord();
    record->fileSystemType = static_cast<FileSystemType>(fileSystemType);
    record->sectorSize = device->GetSectorSize();
    record->sectorCount = device->GetSectorCount();
    device->SetDeviceData(CreateVolumeDeviceData(record));
    return device;
}

}  // namespace fattest
