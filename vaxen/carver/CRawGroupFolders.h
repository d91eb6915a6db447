#pragma once
// The grouped view of one category of carved files (the label RAW tree, 36): a root
// folder per group kind (Artists, Camera, Office, MOV, PDF, AI) under the tree's
// root 1000, Office sub-folders by document type, and a folder per group (artist,
// camera, title ...) holding the grouped files.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "raw/CRawFileInfo.h"

class IDirectoryTreeBuilder;
class CRAWFileNode;

class CRawGroupFolders {
public:
    static constexpr uint64_t kLabelRootId = 1000;

    // Places one grouped file with its new folders; false when it could not be placed
    // (kind without a root, an Office file without an Office folder, refused by the
    // builder), so the caller may file it ungrouped instead.
    bool AddGroupedFile(CRawFileInfo* info, IDirectoryTreeBuilder* builder, uint32_t sectorSize);

    // Root folder name and id of a kind; false for kinds outside 0..5.
    static bool GetRootOf(int32_t kind, const char** name, int64_t* id);
    // The Office folder of a type id: Excel (-11), Word (-12), PowerPoint (-10); false for others.
    static bool GetOfficeFolderOf(uint32_t typeId, const char** name, int64_t* id);
    // The group name followed by the kind's key suffix.
    static std::string GetGroupFolderName(int32_t kind, uint32_t typeId, const std::string& group);

private:
    CRAWFileNode* CreateFolderNode(uint64_t parentId, uint64_t nodeId, const std::string& name,
                                   uint32_t sectorSize);

    std::map<int32_t, uint64_t> m_roots;        // kind -> root folder id, once handed to the builder
    std::map<std::string, uint64_t> m_folders;  // folder key -> id, once handed to the builder
    std::vector<CRAWFileNode*> m_newFolders;    // made while placing the current file, newest first
};
