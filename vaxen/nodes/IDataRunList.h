#pragma once
// Where a found file's content lies: extents of whole clusters.

#include <cstdint>
#include <memory>

// One extent. start counts clusters of the file's partition from the partition record's
// startSector (FAT/exFAT from cluster 2, NTFS and HFS+ from the volume start); a negative start
// marks an extent without storage (a hole), which reads as zeros and never merges with a neighbour.
struct DataRun {
    int64_t start = 0;
    uint64_t length = 0;  // clusters
};
static_assert(sizeof(DataRun) == 16);

class IDataRunList {
public:
    virtual ~IDataRunList() = default;

    // First run or null for an empty list; moves the cursor to it.
    virtual const DataRun* GetFirstRun() = 0;
    // Moves the cursor on; the run there or null past the last.
    virtual const DataRun* GetNextRun() = 0;
    virtual bool IsEnd() = 0;
    // Non-zero: the data lies inside a file-system record and is read through the resident-data
    // hooks (FileSystemHooks.h); the first run's start is then the record's sector.
    virtual uint32_t IsResident() = 0;
    // A new list of the same class with the same runs, owned by the caller. Every list class
    // returns its own class, so a clone keeps IsResident, GetListType and GetResidentData; its
    // cursor starts past the end.
    virtual IDataRunList* Clone() = 0;
    // Appends a copy; lengthens the last run instead when the last start is not negative and the new
    // run starts where it ends. Null adds nothing.
    virtual void AddRun(const DataRun* run) = 0;
    virtual const uint8_t* GetResidentData() = 0;
    // 5 plain list, 1 NTFS resident, 2 NTFS non-resident.
    virtual uint32_t GetListType() = 0;
    // Destroys the list and its runs. Callers check for null first.
    virtual void Release() = 0;
};

constexpr uint32_t kDataRunListPlain = 5;
constexpr uint32_t kDataRunListNTFSResident = 1;
constexpr uint32_t kDataRunListNTFSNonResident = 2;

// A new empty CDataRunList, released by its owner with IDataRunList::Release.
IDataRunList* CreateDataRunList();

// Owns a list and ends it through its own Release.
struct ReleaseRunList {
    void operator()(IDataRunList* list) const { list->Release(); }
};
using RunListCopy = std::unique_ptr<IDataRunList, ReleaseRunList>;

// A copy of a list, to walk in place of a node's own: that list has one cursor for all who walk it,
// and another thread may be walking it (the scan-result writer saving the node while a preview or a
// recovery reads it). Null for a null list.
inline RunListCopy CopyOfRunList(IDataRunList* list)
{
    return RunListCopy(list ? list->Clone() : nullptr);
}
