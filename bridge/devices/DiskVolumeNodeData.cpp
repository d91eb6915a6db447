/*
 * Turns a DiskVolumeData record into a node that owns its texts, so it no longer depends on the
 * engine's pointers once the constructor returns. Children and parent names start empty and are
 * filled afterwards through SetSubNode and the setters. The fallback name is shared by the whole
 * process under one mutex and read at construction, so changing it later does not rename existing
 * nodes.
 */
#include "devices/DiskVolumeNodeData.h"

#include <mutex>

namespace {

std::mutex g_untitledMutex;
std::string g_untitled = "Untitled";
constexpr size_t kMaxDiskPath = 255;

}  // namespace

void DiskVolumeNodeData::SetUntitledName(std::string name)
{
    std::lock_guard<std::mutex> lock(g_untitledMutex);
    g_untitled = std::move(name);
}

std::string DiskVolumeNodeData::UntitledName()
{
    std::lock_guard<std::mutex> lock(g_untitledMutex);
    return g_untitled;
}

DiskVolumeNodeData::DiskVolumeNodeData(const DiskVolumeData& record)
    : m_capacity(record.capacity),
      m_used(record.used),
      m_diskIndex(record.diskIndex),
      m_volumeIndex(record.volumeIndex),
      m_fileSystem(record.fileSystem),
      m_isDmg(record.isDmg),
      m_isUsb(record.isUsb),
      m_beCanOpen(record.beCanOpen),
      m_notAnswering(record.notAnswering),
      m_identity(record.identity),
      m_hasIdentity(record.hasIdentity)
{
    m_name = record.name && record.name[0] ? std::string(record.name) : UntitledName();
    if (record.bsdName && record.bsdName[0]) {
        // Linux names disks without a raw twin: the block device itself, or an image file's path.
        m_diskPath =
            record.bsdName[0] == '/' ? std::string(record.bsdName) : "/dev/" + std::string(record.bsdName);
        if (m_diskPath.size() > kMaxDiskPath) m_diskPath.resize(kMaxDiskPath);
    }
}

DiskVolumeNodeData::~DiskVolumeNodeData()
{
    Free();
}

void DiskVolumeNodeData::SetSubNode(std::vector<DiskVolumeNodePtr> list)
{
    m_children.clear();
    m_children = std::move(list);
}

void DiskVolumeNodeData::Free()
{
    // Empties the whole subtree, even for a holder that still shares one of the children.
    for (auto& child : m_children) {
        if (child) child->Free();
    }
    m_children.clear();
}

std::string DiskVolumeNodeData::KernelName() const
{
    const std::string prefix = "/dev/";
    // A second slash rules a path out: "/dev/sdb" gives "sdb", while "/dev/mapper/x" gives an
    // empty string.
    if (m_diskPath.size() <= prefix.size() || m_diskPath.compare(0, prefix.size(), prefix) != 0) return {};
    const std::string name = m_diskPath.substr(prefix.size());
    return name.find('/') == std::string::npos ? name : std::string();
}

bool DiskVolumeNodeData::IsSameDevice(const DiskVolumeNodeData& other) const
{
    // Two default identities compare equal, so without both flags any two records lacking an
    // identity would pass as one device.
    return m_hasIdentity && other.m_hasIdentity && m_identity == other.m_identity;
}
