#pragma once
// The tree callback through which the tree builder hands what it linked to the application.
// Called on the scan's worker thread; the implementation takes its own lock and returns at once.

#include <cstdint>

class IFileNode;
class IFilesystemNode;

class IDirectoryTree {
public:
    virtual ~IDirectoryTree() = default;
    // Nodes newly linked under a root the sink already knows. lastBatch is 1 only for the batch that
    // carries the lost-files folder at the end of a tree. The array lives only for the call; the
    // nodes stay owned by the tree builder.
    virtual void AddFileNodes(IFileNode** nodes, uint32_t count, uint32_t lastBatch) = 0;
    // A new result-tree root; called once per root, before any batch of that tree. Returns only once
    // the root is filed where the application looks for roots: the builder hands the tree's first
    // batch as soon as this returns, with no pause, so a sink that files the root elsewhere (another
    // thread) waits here until that is done.
    virtual void AddFileSystemNode(IFilesystemNode* root) = 0;
};
