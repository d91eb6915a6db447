#pragma once
// Doubles for the FAT tests: a tree builder that keeps every node it is given and
// records the calls. Volumes in memory are kvtest::MemoryDevice with a volume record.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/CVolumeDevice.h"
#include "devices/DeviceRecords.h"
#include "devices/IStorageDevice.h"
#include "nodes/IDirecotryTreeBuilder.h"
#include "nodes/IFileNode.h"
#include "nodes/IProgress.h"

namespace fattest {

// Keeps (and frees) every node it accepts; refuses nothing unless told to.
class RecordingTreeBuilder : public IDirecotryTreeBuilder {
public:
    ~RecordingTreeBuilder() override;
    bool Init(const char*, IDrirectoryTree*, IRecoveryFilter*) override { return true; }
    bool AddNode(IFileNode* node, uint32_t searcherType) override;
    bool AddRootNode(uint32_t searcherType, uint64_t rootId) override;
    void FlashBuild(uint32_t searcherType) override { flashed.push_back(searcherType); }
    void Release() override {}
    void SetUserData(CSearchedPartitionInfo* partition, IStorageDevice* device) override
    {
        userPartition = partition;
        userDevice = device;
    }

    // "<path>" of a node from the parent ids (first folder node per id wins);
    // empty when a parent is missing or the chain loops.
    std::string PathOf(IFileNode* node) const;

    std::vector<IFileNode*> nodes;
    std::vector<std::pair<uint32_t, uint64_t>> roots;
    std::vector<uint32_t> flashed;
    CSearchedPartitionInfo* userPartition = nullptr;
    IStorageDevice* userDevice = nullptr;
    bool refuseAll = false;

private:
    std::map<uint64_t, IFileNode*> m_folders;
};

// Keeps every record; stops after a number of IsContinue calls when asked.
class RecordingProgress : public IProgress {
public:
    int UpdateProgress(const ProgressRecord* record) override
    {
        records.push_back(*record);
        return 0;
    }
    bool IsContinue() override { return stopAfter < 0 || continues++ < stopAfter; }
    bool IsBuildResults() override { return true; }

    std::vector<ProgressRecord> records;
    int stopAfter = -1;
    int continues = 0;
};

// Opens an image file as a volume device carrying a volume record of that file-system
// type, as the device lists would hand it to a quick scan; null (and a failure) when
// the image cannot be opened.
std::unique_ptr<CVolumeDevice> OpenImageVolume(const std::string& image, uint32_t fileSystemType);

// Sets TZ for the lifetime of the object (and restores it).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();

private:
    std::string m_old;
    bool m_hadOld = false;
};

}  // namespace fattest
