#pragma once
// Where a found file's content lies: extents of whole clusters.

#include <cstddef>
#include <cstdint>
#include <iterator>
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

    // First run or null for an empty list; moves the cursor to it. The cursor is one for all who
    // walk the list: walk with it only a list of one's own (a copy, a reader's), and a list others
    // may read at once (a node's, under a tree's read lock) with EachRun below.
    virtual const DataRun* GetFirstRun() = 0;
    // Moves the cursor on; the run there or null past the last.
    virtual const DataRun* GetNextRun() = 0;
    // The runs without the cursor: any number of threads may read them at once while none adds one.
    virtual size_t GetRunCount() const = 0;
    // The run at index (below GetRunCount), by value.
    virtual DataRun GetRunAt(size_t index) const = 0;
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

// A walk of one's own over a list's runs, leaving its cursor alone:
//     for (const DataRun run : EachRun(list)) ...
// A null list has no runs.
class EachRun {
public:
    explicit EachRun(const IDataRunList* list) : m_list(list) {}

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = DataRun;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = DataRun;

        iterator(const IDataRunList* list, size_t index) : m_list(list), m_index(index) {}
        DataRun operator*() const { return m_list->GetRunAt(m_index); }
        iterator& operator++()
        {
            ++m_index;
            return *this;
        }
        bool operator==(const iterator& other) const { return m_index == other.m_index; }
        bool operator!=(const iterator& other) const { return m_index != other.m_index; }

    private:
        const IDataRunList* m_list;
        size_t m_index;
    };

    iterator begin() const { return {m_list, 0}; }
    iterator end() const { return {m_list, m_list ? m_list->GetRunCount() : 0}; }

private:
    const IDataRunList* m_list;
};
