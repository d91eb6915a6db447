#pragma once
// A fake system root for the enumeration: sys/class/block entries linked into
// sys/devices/... as the kernel lays them out, proc/self/mountinfo, and dev/
// nodes that are plain image files (the devices read a regular file as a disk).

#include <cstdint>
#include <map>
#include <string>

#include "support/TestSupport.h"

namespace kvtest {

struct FakeDisk {
    std::string name;                                 // "sda", "loop3"
    std::string busFolder = "devices/virtual/block";  // where the disk's folder lives, below sys/
    uint32_t major = 7;
    uint32_t minor = 0;
    uint64_t sectors512 = 0;
    uint32_t logicalBlockSize = 512;
    bool readOnly = false;
    bool removable = false;
    int scsiType = -1;  // device/type; -1 writes none
    std::string vendor;
    std::string model;
    std::string backingFile;  // loop/backing_file
};

struct FakePartition {
    std::string disk;
    std::string name;  // "sda1", "loop0p1"
    uint32_t number = 1;
    uint32_t major = 259;
    uint32_t minor = 0;
    uint64_t start512 = 0;
    uint64_t sectors512 = 0;
};

class FakeSystemRoot {
public:
    FakeSystemRoot();
    // "<folder>/" with sys/, proc/ and dev/ below.
    const std::string& root() const { return m_root; }

    void AddDisk(const FakeDisk& disk);
    void AddPartition(const FakePartition& partition);
    void SetMountInfo(const std::string& text);
    // dev/<name> becomes a copy of `bytes` bytes of `image` from `offset` (sparse where zero).
    bool AddNode(const std::string& name, const std::string& image, uint64_t offset, uint64_t bytes);

private:
    void Write(const std::string& relative, const std::string& text);
    std::string DiskFolder(const std::string& name) const;

    TempDir m_dir;
    std::map<std::string, std::string> m_diskFolders;  // kernel name -> folder below the root
    std::string m_root;
};

}  // namespace kvtest
