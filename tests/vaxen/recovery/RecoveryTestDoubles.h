/*
 * Trees for these tests are built through NodeStore, which owns each node it makes, while the
 * links from parent to child are plain pointers. The store must therefore outlive every use of the
 * nodes it hands out. RecordingProgress both watches a run and steers it: it keeps a copy of each
 * record, and its stop counter and callback let a test end or disturb the run at a chosen point.
 * ListTree returns a sorted set, so comparing trees does not depend on the order in which readdir
 * gives the entries.
 */
#pragma once
// Doubles for the recovery tests: file nodes built by hand, a progress sink that records, and a few
// file-system helpers. The device under them is a kvtest::MemoryDevice.

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devices/IStorageDevice.h"
#include "nodes/CDataRunList.h"
#include "nodes/CFileNode.h"
#include "nodes/CFilesystemNode.h"
#include "nodes/IProgress.h"

namespace rectest {

// Times and the deleted flag are public so that a test can set them directly. Clone gives null, so
// the node suits only callers that do not need a copy.
class TestNode : public CFileNode {
public:
    TestNode(std::string name, bool folder, uint64_t size = 0)
        : m_name(std::move(name)), m_folder(folder), m_size(size)
    {
    }
    const char* GetName() override { return m_name.c_str(); }
    uint64_t GetSize() override { return m_size; }
    uint16_t GetAttributes() override { return m_folder ? kFileAttributeDirectory : 0; }
    FILETIME GetCreateTime() override { return createTime; }
    FILETIME GetModifyTime() override { return modifyTime; }
    FILETIME GetAccessTime() override { return accessTime; }
    uint32_t IsDirectory() override { return m_folder ? 1 : 0; }
    uint32_t IsDeleted() override { return deleted; }
    void SetDeleted() override { deleted = 1; }
    void NormalizeName() override {}
    IFileNode* Clone() override { return nullptr; }
    // Runs of whole clusters: {start, length} pairs.
    void SetRuns(const std::vector<DataRun>& runs)
    {
        // The size given to the constructor is not derived from these runs, so a test has to keep
        // the two in agreement itself.
        IDataRunList* list = CreateDataRunList();
        for (const DataRun& run : runs) list->AddRun(&run);
        SetDataRunList(list);
    }

    FILETIME createTime = 0;
    FILETIME modifyTime = 0;
    FILETIME accessTime = 0;
    uint32_t deleted = 0;

private:
    std::string m_name;
    bool m_folder;
    uint64_t m_size;
};

// Owns the nodes of hand-made trees (nodes never free their children).
class NodeStore {
public:
    CFilesystemNode* Root(const char* device, uint32_t searcherType)
    {
        auto* root = new CFilesystemNode(device, device, searcherType, 0);
        m_nodes.emplace_back(root);
        return root;
    }
    TestNode* Add(CFileNode* parent, const std::string& name, bool folder, uint64_t size = 0)
    {
        // A node added with a null parent hangs in no tree but is still owned and freed by the
        // store.
        auto* node = new TestNode(name, folder, size);
        m_nodes.emplace_back(node);
        if (parent) parent->AddChild(node);
        return node;
    }

private:
    std::vector<std::unique_ptr<CFileNode>> m_nodes;
};

class RecordingProgress : public IProgress {
public:
    int UpdateProgress(const ProgressRecord* record) override
    {
        // Stored before the callback runs, so the callback already finds the current record at the
        // end of the list.
        records.push_back(*record);
        if (onRecord) onRecord(*record);
        return 0;
    }
    // With stopAfter 2 the first two calls return true and the third false; 0 stops at the first
    // call. While it is negative, nothing stops and the calls are not counted.
    bool IsContinue() override { return stopAfter < 0 || continues++ < stopAfter; }
    bool IsBuildResults() override { return buildResults; }

    std::vector<ProgressRecord> records;
    std::function<void(const ProgressRecord&)> onRecord;
    int stopAfter = -1;
    int continues = 0;
    bool buildResults = true;
};

// Every path below root (relative, "/"-joined), folders with a trailing "/"; links are listed with
// " -> " and never followed.
inline std::set<std::string> ListTree(const std::string& root, const std::string& prefix = {})
{
    std::set<std::string> out;
    // A folder that cannot be opened gives the same empty set as an empty one.
    DIR* dir = opendir((root + "/" + prefix).c_str());
    if (!dir) return out;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string rel = prefix + name;
        struct stat st;
        // lstat looks at the entry itself, so a link to a folder is not taken for a folder and the
        // recursion cannot loop through it.
        if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out.insert(rel + "/");
            for (const std::string& sub : ListTree(root, rel + "/")) out.insert(sub);
        } else if (S_ISLNK(st.st_mode)) {
            out.insert(rel + " ->");
        } else {
            out.insert(rel);
        }
    }
    closedir(dir);
    return out;
}

}  // namespace rectest
