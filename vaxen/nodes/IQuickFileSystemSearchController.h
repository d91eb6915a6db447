#pragma once
// A searcher that walks one recognised volume through its own metadata.

#include "base/ResultCode.h"
#include "nodes/IFileSystemSearchController.h"

class IStorageDevice;
class IProgress;

class IQuickFileSystemSearchController : public IFileSystemSearchController {
public:
    // Registers the root (IDirectoryTreeBuilder::AddRootNode), reports every entry
    // (IDirectoryTreeBuilder::AddNode), then calls IDirectoryTreeBuilder::FlashBuild for its
    // searcher type. Sends its own kProgressEnd record when it ends.
    virtual ResultCode QuickSearchFiles(IStorageDevice* volume, IProgress* progress) = 0;
};
