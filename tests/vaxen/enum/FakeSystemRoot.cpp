/*
 * Builds a small sysfs, proc and dev tree in a temporary folder. The constructor makes the bare
 * folders, and AddDisk writes a disk's attribute files and remembers its folder in m_diskFolders.
 * AddPartition looks that folder up to nest the partition in it, so the disk must be added first.
 * AddNode is independent of both and fills dev/ with slices of image files.
 */
#include "vaxen/enum/FakeSystemRoot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kvtest {

namespace fs = std::filesystem;

// m_root is built from m_dir, which works because m_dir is declared first and so constructed
// first.
FakeSystemRoot::FakeSystemRoot() : m_root(m_dir.path() + "/")
{
    fs::create_directories(m_root + "sys/class/block");
    fs::create_directories(m_root + "proc/self");
    fs::create_directories(m_root + "dev");
    // With no mounts set, a reader finds an empty file, not a missing one.
    Write("proc/self/mountinfo", "");
}

// Creates missing parent folders, so callers can write files in any order. A failed ASSERT leaves
// only this function; the caller carries on.
void FakeSystemRoot::Write(const std::string& relative, const std::string& text)
{
    fs::create_directories(fs::path(m_root + relative).parent_path());
    ASSERT_TRUE(WriteFileText(m_root + relative, text)) << relative;
}

// An unknown disk gives an empty text, which AddPartition tests for.
std::string FakeSystemRoot::DiskFolder(const std::string& name) const
{
    auto it = m_diskFolders.find(name);
    return it == m_diskFolders.end() ? std::string() : it->second;
}

void FakeSystemRoot::AddDisk(const FakeDisk& disk)
{
    const std::string folder = "sys/" + disk.busFolder + "/" + disk.name;
    m_diskFolders[disk.name] = folder;
    Write(folder + "/dev", std::to_string(disk.major) + ":" + std::to_string(disk.minor) + "\n");
    // The size is in 512-byte units whatever logicalBlockSize says, as in sysfs.
    Write(folder + "/size", std::to_string(disk.sectors512) + "\n");
    Write(folder + "/ro", disk.readOnly ? "1\n" : "0\n");
    Write(folder + "/removable", disk.removable ? "1\n" : "0\n");
    Write(folder + "/queue/logical_block_size", std::to_string(disk.logicalBlockSize) + "\n");
    // Zero is a real type and is written; only a negative value leaves the file out.
    if (disk.scsiType >= 0) Write(folder + "/device/type", std::to_string(disk.scsiType) + "\n");
    // The trailing blanks mimic padded vendor fields, so a reader has to trim them.
    if (!disk.vendor.empty()) Write(folder + "/device/vendor", disk.vendor + "  \n");
    if (!disk.model.empty()) Write(folder + "/device/model", disk.model + "\n");
    if (!disk.backingFile.empty()) Write(folder + "/loop/backing_file", disk.backingFile + "\n");
    // The class entry is a relative link, as in the real sysfs.
    fs::create_symlink("../../" + disk.busFolder + "/" + disk.name, m_root + "sys/class/block/" + disk.name);
}

void FakeSystemRoot::AddPartition(const FakePartition& partition)
{
    const std::string diskFolder = DiskFolder(partition.disk);
    // Returns before anything is written. With an empty folder the partition's files would land
    // directly below the root.
    ASSERT_FALSE(diskFolder.empty()) << "add the disk first";
    const std::string folder = diskFolder + "/" + partition.name;
    Write(folder + "/dev", std::to_string(partition.major) + ":" + std::to_string(partition.minor) + "\n");
    Write(folder + "/size", std::to_string(partition.sectors512) + "\n");
    Write(folder + "/start", std::to_string(partition.start512) + "\n");
    Write(folder + "/partition", std::to_string(partition.number) + "\n");
    Write(folder + "/ro", "0\n");
    // substr(4) drops the leading "sys/", because "../../" from sys/class/block already arrives in
    // sys/. For loop0p1 the link becomes ../../devices/virtual/block/loop0/loop0p1.
    fs::create_symlink("../../" + diskFolder.substr(4) + "/" + partition.name,
                       m_root + "sys/class/block/" + partition.name);
}

void FakeSystemRoot::SetMountInfo(const std::string& text)
{
    Write("proc/self/mountinfo", text);
}

bool FakeSystemRoot::AddNode(const std::string& name, const std::string& image, uint64_t offset,
                             uint64_t bytes)
{
    int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // Truncating drops an older node's bytes, which would otherwise show through wherever zeros
    // are skipped.
    int out = ::open((m_root + "dev/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    // The full length is set up front, so skipped blocks and whatever the image does not cover
    // read as zeros.
    bool ok = ::ftruncate(out, static_cast<off_t>(bytes)) == 0;
    std::vector<char> buffer(1 << 20);
    std::vector<char> zero(buffer.size(), 0);
    for (uint64_t done = 0; ok && done < bytes;) {
        // The last piece is cut to what remains, so no byte beyond the slice is copied.
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - done));
        ssize_t got = ::pread(in, buffer.data(), want, static_cast<off_t>(offset + done));
        if (got <= 0) break;  // the rest stays a hole of zeros
        // Pieces of up to 1 MiB that are all zero are not written, which keeps the node sparse.
        if (std::memcmp(buffer.data(), zero.data(), static_cast<size_t>(got)) != 0) {
            // Reading happens at offset + done but writing at done, so the slice starts at byte 0
            // of the node. A short write counts as failure and ends the loop.
            ok = ::pwrite(out, buffer.data(), static_cast<size_t>(got), static_cast<off_t>(done)) == got;
        }
        // Advances by what was really read, so a short read only makes the next piece start
        // earlier.
        done += static_cast<uint64_t>(got);
    }
    ::close(in);
    ::close(out);
    return ok;
}

}  // namespace kvtest
