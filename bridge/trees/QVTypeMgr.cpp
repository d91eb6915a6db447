/*
 * Groups the scanned files by extension below six fixed category roots, using a dictionary read
 * from a property list. RefreshTypeTree walks the scan's lists from a cursor per category, places
 * each shown file once and makes extension nodes as they are needed. The cursors, the set of
 * placed files, the extension nodes and the listing number belong together: Clear resets them all,
 * while SetSearch combines ClearData with its own resets. Check marks are worked out separately
 * from the files' states by RefreshTypeTreeState.
 */
#include "trees/QVTypeMgr.h"

#include <plist/plist.h>

#include <fstream>
#include <iterator>

#include "base/AppPaths.h"
#include "nodes/IFileNode.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVResultTreeLock.h"
#include "ops/QVUIScan.h"

QVTypeMgr& QVTypeMgr::Share()
{
    // Runs once, on first use. The result of loading is not checked: without a resource path or a
    // readable list the dictionary stays empty, and the refresh puts each file directly below root
    // 32.
    static QVTypeMgr instance = [] {
        QVTypeMgr made;
        const std::string resources = GetAppResourcesPath();
        if (!resources.empty()) made.LoadFileTypeList(resources + "/FileType.plist");
        return made;
    }();
    return instance;
}

QVTypeMgr::QVTypeMgr()
{
    InitRootNode();
    InitTypeMap();
}

bool QVTypeMgr::LoadFileTypeList(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A FileType list is a few kilobytes; anything far larger is not one.
    if (bytes.empty() || bytes.size() > (4u << 20)) return false;
    plist_t root = nullptr;
    // Binary property lists begin with this signature; everything else is parsed as XML.
    if (bytes.compare(0, 6, "bplist") == 0) {
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    } else {
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    }
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        if (root) plist_free(root);
        return false;
    }
    // The old vocabulary is dropped only after the new file has proved to be a dictionary, so a
    // failed load leaves it intact.
    m_typeDict.clear();
    m_lists.clear();
    for (uint32_t bit : kCategoryBits) {
        // The array and its items are owned by the root and go with plist_free(root); only the
        // string copied out below is freed separately.
        plist_t array = plist_dict_get_item(root, std::to_string(bit).c_str());
        if (!array || plist_get_node_type(array) != PLIST_ARRAY) continue;
        const uint32_t n = plist_array_get_size(array);
        for (uint32_t i = 0; i < n; ++i) {
            plist_t item = plist_array_get_item(array, i);
            if (!item || plist_get_node_type(item) != PLIST_STRING) continue;
            char* text = nullptr;
            plist_get_string_val(item, &text);
            if (text) {
                // A later category overwrites an earlier one here, while the lists keep both: an
                // extension under 1 and 4 has category 4 but appears in the joined text of each.
                m_typeDict[text] = bit;
                m_lists[bit].push_back(text);
                free(text);
            }
        }
    }
    plist_free(root);
    m_subNodeDict.clear();
    return true;
}

void QVTypeMgr::InitRootNode()
{
    m_rootNode.clear();
    for (uint32_t bit : kCategoryBits) {
        TreeNodeData data;
        data.isDirect = 1;
        auto root = OpNodeData::Make(data);
        root->SetType(kOpNodeTypeTree);
        root->SetExpandAble(1);
        root->SetFadeName(SharedCPPPublic().GetTypeTitle(bit));
        root->SetNodeState(0);
        m_rootNode[bit] = root;
    }
}

void QVTypeMgr::InitTypeMap()
{
    m_typeIndexMap.clear();
    for (uint32_t bit : kCategoryBits) m_typeIndexMap[static_cast<int32_t>(bit)] = 0;
}

std::vector<OpNodePtr> QVTypeMgr::GetRootNode()
{
    std::vector<OpNodePtr> roots;
    for (uint32_t bit : kCategoryBits) roots.push_back(m_rootNode[bit]);
    return roots;
}

std::string QVTypeMgr::CategoryOf(const std::string& extension) const
{
    // The match is exact, including case, and the refresh looks up lower-case extensions.
    auto it = m_typeDict.find(extension);
    return it == m_typeDict.end() ? std::string() : std::to_string(it->second);
}

std::string QVTypeMgr::GetTypeString(uint32_t bit) const
{
    auto it = m_lists.find(bit);
    if (it == m_lists.end()) return {};
    std::string joined;
    for (const std::string& extension : it->second) {
        // The separator goes in front of each entry but the first, so "jpg" and "png" give
        // "jpg;png" with no trailing semicolon.
        if (!joined.empty()) joined += ";";
        joined += extension;
    }
    return joined;
}

int32_t QVTypeMgr::IsOtherNode(const OpNodeData* node) const
{
    // Compares identity, not title: only the root object of category 32 itself gives 1.
    auto it = m_rootNode.find(32);
    return it != m_rootNode.end() && it->second.get() == node ? 1 : 0;
}

OpNodePtr QVTypeMgr::InsertSubNodeToTree(const std::string& extension)
{
    TreeNodeData data;
    data.isDirect = 1;
    auto node = OpNodeData::Make(data);
    node->SetExpandAble(1);
    node->SetFadeName(extension);
    node->SetType(kOpNodeTypeTree);
    node->SetNodeState(0);
    auto found = m_typeDict.find(extension);
    // An unknown extension falls to 32. The dictionary holds only values from kCategoryBits, so
    // the root looked up next exists since construction.
    const uint32_t bit = found == m_typeDict.end() ? 32 : found->second;
    OpNodePtr& root = m_rootNode[bit];
    node->SetParent(root.get());
    root->AddChildObject(node);
    m_subNodeDict[extension] = node;
    return node;
}

void QVTypeMgr::RefreshTypeTree()
{
    QVResultTreeLock::ReadGuard trees;  // show marks (tree lock before the scan's mutex)
    uint64_t listing = 0;
    const TypeNodeMap types = SharedUIScan().GetTypeNodeMap(&listing);
    // Lists that lost files or changed their order: the places reached in them mean nothing now.
    if (m_listing && *m_listing != listing) Clear();
    m_listing = listing;
    for (const auto& [bit, files] : types) {
        // The scan's category only selects the cursor; where a file goes is decided by its
        // extension in the dictionary below.
        size_t& cursor = m_typeIndexMap[bit];
        for (size_t i = cursor; i < files.size(); ++i) {
            // The cursor stays on the last file instead of moving past it. After 3 files it is 2;
            // when the list has grown to 5, the next refresh visits 2, 3 and 4, and the set of
            // placed files keeps number 2 from being added twice. If that file was not shown
            // before, it gets another chance.
            cursor = i;  // the next refresh looks at this file again and finds it placed
            IFileNode* file = files[i];
            if (!file || !file->IsShow() || m_insertFileNodeMap.count(file)) continue;
            m_insertFileNodeMap.insert(file);
            const std::string extension = QVUIScan::GetLowerExtension(file);
            if (m_typeDict.count(extension)) {
                auto sub = m_subNodeDict.find(extension);
                OpNodePtr node = sub != m_subNodeDict.end() ? sub->second : InsertSubNodeToTree(extension);
                node->AddChildObject(file);
            } else {
                m_rootNode[32]->AddChildObject(file);
            }
        }
    }
}

void QVTypeMgr::SetNodeState(OpNodeData* node)
{
    if (!node) return;
    QVResultTreeLock::WriteGuard trees;  // reads the files' marks, then sets them
    size_t checked = 0;
    size_t count = 0;
    if (auto children = node->Children()) {
        for (const OpEntry& entry : *children) {
            ++count;
            if (auto* file = std::get_if<IFileNode*>(&entry)) {
                if (OpNodeData::FileNodeState(*file) == kCheckStateChecked) ++checked;
            }
        }
    }
    // With 3 files, 3 checked give checked, 1 or 2 give partly and 0 gives unchecked. The test for
    // a nonzero count keeps an empty node from passing as fully checked, since 0 equals 0.
    const int32_t state = checked == count && checked != 0 ? kCheckStateChecked
                          : checked > 0                    ? kCheckStatePartly
                                                           : kCheckStateUnchecked;
    node->SetNodeState(state);
}

void QVTypeMgr::RefreshTypeTreeState()
{
    // Held over the whole pass. SetNodeState takes a write guard again inside it, so the lock has
    // to allow nesting on one thread.
    QVResultTreeLock::WriteGuard trees;
    for (uint32_t bit : kCategoryBits) {
        OpNodePtr& root = m_rootNode[bit];
        // Root 32 holds files directly, so its state is computed on the root itself; for the other
        // roots it is computed on their extension nodes.
        if (bit == 32) {
            SetNodeState(root.get());
            continue;
        }
        if (auto children = root->Children()) {
            for (const OpEntry& entry : *children) {
                if (auto* sub = std::get_if<OpNodePtr>(&entry)) SetNodeState(sub->get());
            }
        }
    }
}

void QVTypeMgr::Clear()
{
    m_subNodeDict.clear();
    // Only the child lists are replaced: the root objects stay valid for whoever got them from
    // GetRootNode, and the files keep their check marks, unlike in ClearData.
    for (auto& [bit, root] : m_rootNode) root->SetSubNode(std::make_shared<OpEntryList>());
    m_insertFileNodeMap.clear();
    InitTypeMap();
    m_listing.reset();
}

void QVTypeMgr::ClearData()
{
    QVResultTreeLock::WriteGuard trees;  // unchecking the roots unchecks their files
    for (uint32_t bit : kCategoryBits) {
        OpNodePtr& root = m_rootNode[bit];
        // Has to come before the child lists are replaced, because the unchecking reaches the
        // files through them.
        root->SetNodeState(kCheckStateUnchecked);
        if (bit != 32) {
            if (auto children = root->Children()) {
                for (const OpEntry& entry : *children) {
                    if (auto* sub = std::get_if<OpNodePtr>(&entry); sub && *sub) {
                        // Relies on Name giving back the extension under which InsertSubNodeToTree
                        // registered the node.
                        m_subNodeDict.erase((*sub)->Name());
                        (*sub)->SetSubNode(std::make_shared<OpEntryList>());
                    }
                }
            }
        }
        root->SetSubNode(std::make_shared<OpEntryList>());
    }
}

void QVTypeMgr::SetSearch(int32_t /*flag*/)
{
    // ClearData leaves the placed files and the cursors alone, so both are reset here; otherwise
    // the next refresh would pass over files whose nodes have just been emptied.
    m_insertFileNodeMap.clear();
    ClearData();
    InitTypeMap();
}

OpNodePtr QVTypeMgr::GetSubNode(const std::string& extension) const
{
    auto it = m_subNodeDict.find(extension);
    return it == m_subNodeDict.end() ? nullptr : it->second;
}
