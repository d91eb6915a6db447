#pragma once
// What the tree-builder tests and its fuzz target share: a filter with a switch, a sink that records
// what it gets and checks, at every call, that the builder changed no node it had handed over outside
// IHandedNodeGuard::UpdateHandedNodes, a walk that checks the node model's invariants over a whole
// tree, and a compact text form of a tree.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nodes/CFileNode.h"
#include "nodes/IDataRunList.h"
#include "nodes/IDirectoryTree.h"
#include "nodes/IHandedNodeGuard.h"
#include "nodes/IRecoveryFilter.h"

namespace kvtest {

class SwitchFilter : public IRecoveryFilter {
public:
    bool IsEnabled() override { return presentFiles; }
    void SetEnabled(uint32_t value) override { presentFiles = value != 0; }
    bool Match(IFileNode* node) override
    {
        if (!node) return false;
        const char* name = node->GetName();
        return !(name && refusedNames.count(name));
    }
    void SetCategories(uint32_t) override {}
    uint32_t GetCategoryBit(IFileNode*) override { return 32; }
    void Release() override {}

    bool presentFiles = true;
    std::set<std::string> refusedNames;
};

// Records roots and batches. Every problem it sees goes to errors.
class RecordingSink : public IDirectoryTree {
public:
    void AddFileSystemNode(IFilesystemNode* root) override
    {
        CheckUnchanged("before a root");
        if (std::find(roots.begin(), roots.end(), root) != roots.end())
            errors.push_back("root announced twice");
        roots.push_back(root);
        Snapshot(root);
    }

    void AddFileNodes(IFileNode** nodes, uint32_t count, uint32_t lastBatch) override
    {
        CheckUnchanged("before a batch");
        batches.emplace_back(nodes, nodes + count);
        lastBatchFlags.push_back(lastBatch);
        for (uint32_t i = 0; i < count; ++i) {
            IFileNode* node = nodes[i];
            if (!handed.insert(node).second) errors.push_back("node handed over twice");
            // Reachable from an announced root at the moment it is handed over: its parent is a root
            // or a node handed over before it (so by induction every ancestor is).
            IFileNode* parent = node->GetParent();
            if (!parent || (!IsRoot(parent) && !handed.count(parent)))
                errors.push_back("node handed over before its folder or outside a root");
        }
        for (uint32_t i = 0; i < count; ++i) Snapshot(nodes[i]);
    }

    void CheckUnchanged(const char* where)
    {
        if (!checkGuard) return;
        for (auto& [node, state] : snapshots)
            if (!Matches(node, state)) {
                errors.push_back(std::string("handed-over node changed outside the guard, ") + where);
                state = State(node);
            }
    }

    bool IsRoot(IFileNode* node) const { return std::find(roots.begin(), roots.end(), node) != roots.end(); }

    std::vector<IFilesystemNode*> roots;
    std::vector<std::vector<IFileNode*>> batches;
    std::vector<uint32_t> lastBatchFlags;
    std::unordered_set<IFileNode*> handed;
    std::vector<std::string> errors;
    // Whether a change to a handed-over node between two calls counts as an error (only a sink that
    // offers the guard can expect none).
    bool checkGuard = false;

protected:
    struct NodeState {
        std::string name;
        uint32_t deleted;
        uint64_t size;
        IFileNode* parent;
        IFileNode* firstChild;
        IFileNode* nextSibling;
        uint32_t shown;
        IDataRunList* runs;
        CFileNode* self;  // the node itself, kept so that a comparison needs no cast
        bool operator==(const NodeState&) const = default;
    };
    static NodeState State(IFileNode* node)
    {
        CFileNode* fileNode = CFileNode::FromNode(node);
        const char* name = node->GetName();
        return NodeState{name ? name : "<null>",
                         node->IsDeleted(),
                         node->GetSize(),
                         node->GetParent(),
                         node->GetFirstChild(),
                         node->GetNextSibling(),
                         fileNode->GetShownChildren(),
                         fileNode->GetDataRunList(),
                         fileNode};
    }
    // The same comparison as State(node) == state, without building a copy of the name (nor calling a
    // string function a fuzzer hooks): the checks run over every handed-over node before each call, so
    // they dominate a big tree's test and fuzzing time.
    static bool SameName(const std::string& kept, const char* name)
    {
        if (!name) name = "<null>";
        size_t i = 0;
        for (; i < kept.size(); ++i)
            if (name[i] != kept[i]) return false;
        return name[i] == 0;
    }
    static bool Matches(IFileNode* node, const NodeState& state)
    {
        CFileNode* fileNode = state.self;
        return SameName(state.name, node->GetName()) && state.deleted == node->IsDeleted() &&
               state.size == node->GetSize() && state.parent == node->GetParent() &&
               state.firstChild == node->GetFirstChild() && state.nextSibling == node->GetNextSibling() &&
               state.shown == fileNode->GetShownChildren() && state.runs == fileNode->GetDataRunList();
    }
    void Snapshot(IFileNode* node) { snapshots[node] = State(node); }
    void SnapshotAll()
    {
        for (auto& [node, state] : snapshots)
            if (!Matches(node, state)) state = State(node);
    }

    std::unordered_map<IFileNode*, NodeState> snapshots;
};

// A sink that also offers the guard: links under handed-over nodes happen only inside it.
class GuardedSink : public RecordingSink, public IHandedNodeGuard {
public:
    GuardedSink() { checkGuard = true; }
    void UpdateHandedNodes(const std::function<void()>& update) override
    {
        CheckUnchanged("before a guarded update");
        guardedUpdates += 1;
        update();
        SnapshotAll();
    }
    int guardedUpdates = 0;
};

// Walks the tree below root without recursion and checks: every node appears once, each child's
// parent is the owner of its chain, every shown-children count equals the number of children, and
// no check mark was set. Returns the nodes found (without root); problems go to errors.
inline std::vector<IFileNode*> WalkTree(IFileNode* root, std::vector<std::string>& errors)
{
    std::vector<IFileNode*> found;
    std::unordered_set<IFileNode*> seen{root};
    std::vector<IFileNode*> stack{root};
    while (!stack.empty()) {
        IFileNode* owner = stack.back();
        stack.pop_back();
        uint32_t children = 0;
        for (IFileNode* child = owner->GetFirstChild(); child; child = child->GetNextSibling()) {
            if (!seen.insert(child).second) {
                errors.push_back("node in two chains or in a loop");
                break;
            }
            if (child->GetParent() != owner) errors.push_back("child's parent is not its chain's owner");
            children += 1;
            found.push_back(child);
            stack.push_back(child);
        }
        CFileNode* node = CFileNode::FromNode(owner);
        if (node->GetShownChildren() != children) errors.push_back("shown count differs from children");
        if (node->GetCheckedSum() != 0 || node->GetCheckState() != 0) errors.push_back("check state changed");
    }
    return found;
}

// "name" for a file, "name{child,child}" for a folder with children (sorted), "*" after a deleted
// node's name.
inline std::string RenderTree(IFileNode* node)
{
    const char* name = node->GetName();
    std::string text = name ? name : "<null>";
    if (node->IsDeleted()) text += "*";
    std::vector<std::string> children;
    for (IFileNode* child = node->GetFirstChild(); child; child = child->GetNextSibling())
        children.push_back(RenderTree(child));
    if (children.empty()) return text;
    std::sort(children.begin(), children.end());
    text += "{";
    for (size_t i = 0; i < children.size(); ++i) text += (i ? "," : "") + children[i];
    return text + "}";
}

}  // namespace kvtest
