#pragma once
// Collects the nodes every searcher of one scan reports and links them into one tree per
// SearcherType. Implemented by CDirectoryTreeBuilder.
//
// Contracts settled for every caller:
// - AddNode true hands the node to the builder; false leaves it to the caller, which releases it.
// - On HFS+ and APFS, AddNode normalises (IFileNode::NormalizeName) folders whose names begin with
//   '.' and refuses such files; on FAT, exFAT and NTFS every name keeps its leading dot (a name
//   such as ".." from a damaged entry too: the recovery makes it a safe file name). The builder
//   does not sort.
// - SetUserData takes the searcher's own partition record and the device it reads; FAT, exFAT and
//   NTFS searchers (quick and complete) call it right before FlashBuild. The builder reads
//   recycle-bin info files through a CFileReader opened with that record (its startSector and
//   sectorsPerCluster), so clusters count exactly as the searcher's runs do. The record and the
//   device must stay alive until the builder is released; the builder owns neither.
// - Nodes handed to the sink are never changed by the builder afterwards.
// - Every call comes from the scan's worker thread but HandOverLinked, which may come from any
//   thread while the scan runs.

#include <cstdint>

class IFileNode;
class IDirectoryTree;
class IRecoveryFilter;
class IStorageDevice;
class CSearchedPartitionInfo;

class IDirectoryTreeBuilder {
public:
    virtual ~IDirectoryTreeBuilder() = default;
    // All three required (else false); an empty name becomes "Disk".
    virtual bool Init(const char* deviceName, IDirectoryTree* sink, IRecoveryFilter* filter) = 0;
    // The file system the scanned volume holds (a FileSystemType), when a quick scan or a saved scan's
    // restore reads one volume: its FAT tree is named after it ("(FAT16)"), as the disk list names it.
    virtual void SetVolumeFileSystem(uint32_t /*fileSystemType*/) {}
    virtual bool AddNode(IFileNode* node, uint32_t searcherType) = 0;
    // Registers the tree of that type, or updates its root id when it exists; always true.
    virtual bool AddRootNode(uint32_t searcherType, uint64_t rootId) = 0;
    // Flushes the tree of that type (the name reads "flush"): places the recycle bin's files, links
    // every node still pending, puts those whose folder never came under the lost-files folder, and
    // hands all of it to the sink; what still cannot be placed is released (kept when a saved scan is
    // rebuilt). Called once per tree, at the searcher's end; nothing when no tree of that type exists.
    virtual void FlashBuild(uint32_t searcherType) = 0;
    // Destroys the builder with every node it holds.
    virtual void Release() = 0;
    virtual void SetUserData(CSearchedPartitionInfo* partition, IStorageDevice* device) = 0;
    // A hint, after AddRootNode: the tree of that type will be given about count nodes (the record
    // count a quick scan reads up front), so the builder grows its index of files toward room for
    // them in a few large steps rather than doubling it on the way. The caller bounds count by what
    // the volume can hold (its size over the size of a record); the builder takes at most
    // kMaxExpectedNodes of it, and a count that never comes costs at most a few times the room of
    // the nodes that did.
    virtual void ExpectNodes(uint32_t searcherType, uint64_t count)
    {
        (void)searcherType;
        (void)count;
    }
    static constexpr uint64_t kMaxExpectedNodes = uint64_t{1} << 24;
    // From any thread while the scan runs: links what can be linked now and hands it to the sink at
    // once, as the scan's next pass would, so that a scan held up by a read that does not come back
    // shows what it read before. Waits a moment at most for a call of the scan under way, and does
    // nothing once the final pass began (FlashBuild hands over everything itself).
    virtual void HandOverLinked() {}
};

// A new empty builder owned by the caller (released with IDirectoryTreeBuilder::Release). restoring
// is non-zero when the deep-scan controller reads a saved scan back.
IDirectoryTreeBuilder* CreateDirectoryTreeBuilder(int32_t restoring);
