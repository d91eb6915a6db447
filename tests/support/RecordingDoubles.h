#pragma once
// Doubles that record what the engine hands them: a progress sink, a tree builder and a tree callback.
// Tests that use them link kv_nodes.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nodes/IDirectoryTree.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IFileNode.h"
#include "nodes/IProgress.h"

class CSearchedPartitionInfo;
class IStorageDevice;

namespace kvtest {

// Keeps every record; stops after a number of IsContinue calls when asked.
class RecordingProgress : public IProgress {
public:
    int UpdateProgress(const ProgressRecord* record) override
    {
        if (!record) return 0;
        records.push_back(*record);
        if (onRecord) onRecord(*record);
        return 0;
    }
    bool IsContinue() override { return stopAfter < 0 || continues++ < stopAfter; }
    bool IsBuildResults() override { return buildResults; }

    std::vector<ProgressRecord> records;
    std::function<void(const ProgressRecord&)> onRecord;
    int stopAfter = -1;
    int continues = 0;
    bool buildResults = true;
};

// What a node looked like when the builder accepted it, and the tree it was offered for.
struct AddedNode {
    std::string name;
    uint64_t id;
    uint64_t parent;
    uint32_t searcherType;
    uint64_t size;
    bool folder;
};

// Keeps (and frees) every node it accepts; refuses nothing unless told to.
class RecordingTreeBuilder : public IDirectoryTreeBuilder {
public:
    ~RecordingTreeBuilder() override
    {
        for (IFileNode* node : nodes) node->Release();
    }
    bool Init(const char*, IDirectoryTree*, IRecoveryFilter*) override { return true; }
    bool AddNode(IFileNode* node, uint32_t searcherType) override
    {
        if (refuseAll || !node) return false;
        // Fuzz targets refuse some, as the real builder does, so the searchers free them.
        if (refuseSelfParented && node->GetId() == node->GetParentId()) return false;
        if (refuseEvery != 0 && nodes.size() % refuseEvery == refuseEvery - 1) return false;
        nodes.push_back(node);
        const char* name = node->GetName();
        added.push_back({name ? name : "", node->GetId(), node->GetParentId(), searcherType, node->GetSize(),
                         node->IsDirectory() != 0});
        if (node->IsDirectory()) m_folders.emplace(node->GetId(), node);
        return true;
    }
    bool AddRootNode(uint32_t searcherType, uint64_t rootId) override
    {
        roots.emplace_back(searcherType, rootId);
        return true;
    }
    void FlashBuild(uint32_t searcherType) override { flashed.push_back(searcherType); }
    void Release() override {}
    void SetUserData(CSearchedPartitionInfo* partition, IStorageDevice* device) override
    {
        userPartition = partition;
        userDevice = device;
    }

    // "<path>" of a node from the parent ids (first folder node per id wins);
    // empty when a parent is missing or the chain loops.
    std::string PathOf(IFileNode* node) const
    {
        std::string path = node->GetName() ? node->GetName() : "";
        uint64_t parent = node->GetParentId();
        for (int depth = 0; parent != 0; ++depth) {
            auto it = m_folders.find(parent);
            if (it == m_folders.end() || depth > 1000) return {};
            path = std::string(it->second->GetName() ? it->second->GetName() : "") + "/" + path;
            parent = it->second->GetParentId();
        }
        return path;
    }

    std::vector<IFileNode*> nodes;
    // The first node accepted with this name, or null.
    IFileNode* Find(const std::string& name) const
    {
        for (IFileNode* n : nodes)
            if (n->GetName() && name == n->GetName()) return n;
        return nullptr;
    }
    // The files (no folders) of added, in the order accepted.
    std::vector<AddedNode> Files() const
    {
        std::vector<AddedNode> files;
        for (const AddedNode& a : added)
            if (!a.folder) files.push_back(a);
        return files;
    }
    // The first file of added whose name begins with prefix, or null.
    const AddedNode* File(const std::string& prefix) const
    {
        for (const AddedNode& a : added)
            if (!a.folder && a.name.rfind(prefix, 0) == 0) return &a;
        return nullptr;
    }
    // The first folder of added with this name, or null.
    const AddedNode* Folder(const std::string& name) const
    {
        for (const AddedNode& a : added)
            if (a.folder && a.name == name) return &a;
        return nullptr;
    }
    // The id of the last root announced, 0 when none was.
    uint64_t LastRootId() const { return roots.empty() ? 0 : roots.back().second; }

    // One entry per node accepted; a test may clear it between steps (the nodes stay kept).
    std::vector<AddedNode> added;
    std::vector<std::pair<uint32_t, uint64_t>> roots;
    std::vector<uint32_t> flashed;
    CSearchedPartitionInfo* userPartition = nullptr;
    IStorageDevice* userDevice = nullptr;
    bool refuseAll = false;
    bool refuseSelfParented = false;
    size_t refuseEvery = 0;  // refuse the n-th, 2n-th … node offered (0: none)

private:
    std::map<uint64_t, IFileNode*> m_folders;
};

// Keeps the roots the tree builder announces; the batches of nodes it hands over are ignored.
class RecordingTree : public IDirectoryTree {
public:
    void AddFileNodes(IFileNode**, uint32_t, uint32_t) override {}
    void AddFileSystemNode(IFilesystemNode* root) override { roots.push_back(root); }

    std::vector<IFilesystemNode*> roots;
};

}  // namespace kvtest
