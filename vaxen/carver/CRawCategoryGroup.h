#pragma once
// The carved files of one file category (2..7): the numbering of its ungrouped
// files, its extension folders in the RAW tree and its grouped view.

#include <cstdint>
#include <map>
#include <string>

#include "carver/CRawGroupFolders.h"

class IDirectoryTreeBuilder;

struct CRawCategoryGroup {
    static constexpr uint32_t kFirstNodeId = 10000;
    static constexpr uint32_t kExtensionFolderParent = 1;

    uint32_t nextNodeId = kFirstNodeId;
    uint32_t extensionFolderParent = kExtensionFolderParent;
    int32_t category = 7;
    IDirectoryTreeBuilder* builder = nullptr;          // not owned
    std::map<std::string, uint32_t> extensionFolders;  // lower-case extension -> folder id
    CRawGroupFolders groupFolders;
};
