#pragma once
// Base of every searcher, quick or complete. The recovery controllers drive searchers only through
// these interfaces.
//
// What a searcher must do with the tree builder:
// - register its root once with its SearcherType (IDirectoryTreeBuilder::AddRootNode) before its
//   first node;
// - hand every node it creates to IDirectoryTreeBuilder::AddNode and release the node itself when
//   that returns false (the builder owns every node it accepts);
// - searchers of file systems that can hold a recycle bin (FAT, exFAT, NTFS; quick and complete
//   alike) call IDirectoryTreeBuilder::SetUserData with their own partition record and the device
//   they read right before IDirectoryTreeBuilder::FlashBuild. Never null: the builder reads the
//   recycle-bin info files through that record.

#include <cstdint>

class IDirectoryTreeBuilder;
class CSearchedPartitionInfo;

class IFileSystemSearchController {
public:
    // The builder to which the searcher reports roots and nodes; not owned.
    virtual void SetTreeBuilder(IDirectoryTreeBuilder* builder) = 0;
    // Returns the number of partitions found. A null array or a capacity smaller than that count
    // writes nothing; otherwise the array is filled with new records that belong to the caller.
    virtual uint64_t GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity) = 0;
    virtual ~IFileSystemSearchController() = default;
};
