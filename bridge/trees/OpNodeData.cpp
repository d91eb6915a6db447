/*
 * Answers a browser row's questions about name, size, times and check state from the wrapped
 * engine node or, for a grouping node, from its own fields. A check enters through SetNodeState,
 * which first stores the new state, then works upwards through the grouping parents and last
 * downwards through the children. These steps lock the result trees again while already holding
 * them, so the lock has to admit its holder repeatedly. Teardown goes through nested lists with a
 * work list instead of recursion.
 */
#include "trees/OpNodeData.h"

#include <cstdio>
#include <vector>

#include "nodes/CFileNode.h"
#include "nodes/IFileNode.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVResultTreeLock.h"
#include "ops/QVUIPublic.h"
#include "ops/QVUIScan.h"

namespace {

std::function<std::string(FILETIME)>& Formatter()
{
    // A function-local static is ready at its first use, whatever the initialization order of
    // other globals; it stays empty until a formatter is set.
    static std::function<std::string(FILETIME)> formatter;
    return formatter;
}

bool IsGrouping(const OpNodeData* node)
{
    return node && node->IsFadeNode();
}

}  // namespace

OpNodeData::OpNodeData(const TreeNodeData& data)
    : m_isFileSystem(data.isFileSystem),
      m_file(data.fileNode),
      m_createTime(time(nullptr)),
      m_modifyTime(m_createTime)
{
}

OpNodePtr OpNodeData::WithFileNode(IFileNode* file)
{
    TreeNodeData data;
    data.fileNode = file;
    return Make(data);
}

OpNodeData::~OpNodeData()
{
    // Free also reaches child nodes that others still hold, so those lose their file pointers here
    // although they outlive this node.
    Free();
    // A folder chain from a disk can be any number of levels deep: the lists this node alone holds
    // are taken apart here, level by level, so no node's destruction recurses into its children.
    std::vector<std::shared_ptr<OpEntryList>> pending;
    if (m_children) pending.push_back(std::move(m_children));
    while (!pending.empty()) {
        std::shared_ptr<OpEntryList> list = std::move(pending.back());
        pending.pop_back();
        if (list.use_count() != 1) continue;  // another holder keeps it
        for (OpEntry& entry : *list) {
            auto* node = std::get_if<OpNodePtr>(&entry);
            // Only a node that dies with this list gives up its children; one held elsewhere keeps
            // them. When the list goes at the end of the round, the node's own destructor finds
            // nothing left to descend into.
            if (node && *node && node->use_count() == 1 && (*node)->m_children)
                pending.push_back(std::move((*node)->m_children));
        }
    }
}

void OpNodeData::SetSubNode(std::shared_ptr<OpEntryList> list)
{
    m_children = std::move(list);
    if (!m_children) return;
    for (OpEntry& entry : *m_children) {
        // The upward pass of a check follows this back link; file entries have none.
        if (auto* node = std::get_if<OpNodePtr>(&entry); node && *node) (*node)->SetParent(this);
    }
}

void OpNodeData::AddChildObject(const OpEntry& entry)
{
    if (!m_children) m_children = std::make_shared<OpEntryList>();
    // The list can be shared, so its other holders see the new entry too.
    m_children->push_back(entry);
}

void OpNodeData::Free()
{
    // Iterative: one level of a deep folder chain costs a list entry here, not a stack frame.
    m_file = nullptr;
    std::vector<std::shared_ptr<OpEntryList>> pending;
    // The list pointers are copied, not moved as in the destructor, so the tree keeps its shape
    // and only loses its file pointers.
    if (m_children) pending.push_back(m_children);
    while (!pending.empty()) {
        std::shared_ptr<OpEntryList> list = std::move(pending.back());
        pending.pop_back();
        for (OpEntry& entry : *list) {
            auto* node = std::get_if<OpNodePtr>(&entry);
            if (!node || !*node) continue;
            (*node)->m_file = nullptr;
            if ((*node)->m_children) pending.push_back((*node)->m_children);
        }
    }
}

std::string OpNodeData::Name() const
{
    if (IsFadeNode()) return m_fadeName;
    return m_file ? FileNodeName(m_file) : std::string();
}

std::string OpNodeData::Path() const
{
    return m_file ? QVUIPublic::GetPathByFileNode(m_file) : std::string();
}

int32_t OpNodeData::IsDirect() const
{
    if (IsFadeNode()) return 1;
    return m_file && m_file->IsDirectory() ? 1 : 0;
}

uint64_t OpNodeData::Size() const
{
    if (!m_file || IsDirect()) return 0;
    return m_file->GetSize();
}

int32_t OpNodeData::IsDeleted() const
{
    return m_file && m_file->IsDeleted() ? 1 : 0;
}

std::string OpNodeData::CreateTimeText() const
{
    // A creation time of 0 counts as absent and gives empty text.
    if (!m_file || m_file->GetCreateTime() == 0) return {};
    return FormatFileTime(m_file->GetCreateTime());
}

std::string OpNodeData::ModifyTimeText() const
{
    return m_file ? FormatFileTime(m_file->GetModifyTime()) : std::string();
}

std::string OpNodeData::LastAccessTimeText() const
{
    return m_file ? FormatFileTime(m_file->GetAccessTime()) : std::string();
}

FILETIME OpNodeData::CreateTimeValue() const
{
    return m_file ? m_file->GetCreateTime() : 0;
}

FILETIME OpNodeData::ModifyTimeValue() const
{
    return m_file ? m_file->GetModifyTime() : 0;
}

int32_t OpNodeData::State() const
{
    QVResultTreeLock::ReadGuard trees;
    return m_file ? m_file->GetCheckState() : m_state;
}

int32_t OpNodeData::IsShow() const
{
    if (IsFadeNode()) return 1;
    QVResultTreeLock::ReadGuard trees;
    return m_file && m_file->IsShow() ? 1 : 0;
}

void OpNodeData::SetShow(int32_t show)
{
    QVResultTreeLock::WriteGuard trees;
    if (m_file) m_file->SetShow(show);
}

int32_t OpNodeData::IsHasFolderChildren() const
{
    if (IsFadeNode()) return m_expandable;
    if (!m_file) return 0;
    QVResultTreeLock::ReadGuard trees;
    for (IFileNode* child = m_file->GetFirstChild(); child; child = child->GetNextSibling()) {
        if (child->IsDirectory()) return 1;
    }
    return 0;
}

int32_t OpNodeData::NodeType() const
{
    if (!IsFadeNode()) return m_isFileSystem ? 0 : 1;
    switch (m_type) {
        case kOpNodeTypeTree: {
            // The title decides the icon: a type value of 4 gives kind 4, 16 gives 6, and one
            // without a case, such as 32, gives 7.
            const int bit = SharedCPPPublic().GetTypeByTitle(m_fadeName.c_str());
            switch (bit) {
                case 1:
                    return 2;
                case 2:
                    return 3;
                case 4:
                    return 4;
                case 8:
                    return 5;
                case 16:
                    return 6;
                default:
                    return 7;
            }
        }
        case kOpNodeCreatedTree:
        case kOpNodeModifiedTree:
            // A date root has no parent and gets 8; the years and months below it get 9.
            return m_parent ? 9 : 8;
        default:
            return 10;
    }
}

void OpNodeData::SetNodeState(int32_t s)
{
    QVResultTreeLock::WriteGuard trees;
    if (s != kCheckStateUnchecked) SharedUIScan().NoteCheckStateSet();
    // Stored before the parents are visited, because this node's State() is part of their sum.
    if (IsFadeNode() || !m_file) {
        m_state = s;
    } else {
        m_file->SetCheckState(static_cast<uint32_t>(s));
    }
    if (IsGrouping(m_parent)) SetParentNodeState(s);
    SetChildrenNodeState(s);
}

// Stores s here, then derives the parent's state from all its children, climbing until the parent
// is missing or is a wrapper. A month that changes thus updates its year, and the year its root.
void OpNodeData::SetParentNodeState(int32_t s)
{
    QVResultTreeLock::WriteGuard trees;
    m_state = s;
    if (!IsGrouping(m_parent)) return;
    // One partly checked child settles the parent, so no sum is needed.
    if (s == kCheckStatePartly) {
        m_parent->SetParentNodeState(kCheckStatePartly);
        return;
    }
    int64_t sum = 0;
    size_t count = 0;
    if (auto siblings = m_parent->Children()) {
        for (const OpEntry& entry : *siblings) {
            ++count;
            if (auto* node = std::get_if<OpNodePtr>(&entry)) {
                // A null node adds 0 but is still counted, so a list holding one cannot come out
                // as checked.
                sum += *node ? (*node)->State() : 0;
            } else {
                sum += FileNodeState(std::get<IFileNode*>(entry));
            }
        }
    }
    // Children at 2, 2 and 0 sum to 4, which is neither 0 nor 6, so the parent is partly checked;
    // 2, 2 and 2 reach 6 and check it. An empty list sums to 0 and unchecks it.
    if (sum == 0) {
        m_parent->SetParentNodeState(kCheckStateUnchecked);
    } else if (sum == static_cast<int64_t>(2 * count)) {
        m_parent->SetParentNodeState(kCheckStateChecked);
    } else {
        m_parent->SetParentNodeState(kCheckStatePartly);
    }
}

void OpNodeData::SetChildrenNodeState(int32_t s)
{
    QVResultTreeLock::WriteGuard trees;
    if (s != kCheckStateUnchecked) SharedUIScan().NoteCheckStateSet();
    if (!IsFadeNode() && m_file) {
        // Coming down from a grouping node, this is where a wrapped file receives its state; the
        // descent through node lists ends here.
        if (IsGrouping(m_parent)) m_file->SetCheckState(static_cast<uint32_t>(s));
        return;
    }
    m_state = s;
    // Partly checked describes a mixture, so it is not pushed down and the children keep their own
    // states.
    if (s == kCheckStatePartly || !m_children) return;
    for (OpEntry& entry : *m_children) {
        if (auto* node = std::get_if<OpNodePtr>(&entry)) {
            if (*node) (*node)->SetChildrenNodeState(s);
        } else if (IFileNode* file = std::get<IFileNode*>(entry)) {
            file->SetCheckState(static_cast<uint32_t>(s));
        }
    }
}

int32_t OpNodeData::IsFileNodeFolder(IFileNode* file)
{
    return file && file->IsDirectory() ? 1 : 0;
}

int32_t OpNodeData::IsFileNodeDeleted(IFileNode* file)
{
    return file && file->IsDeleted() ? 1 : 0;
}

int32_t OpNodeData::IsFileNodeGuessed(IFileNode* file)
{
    const CFileNode* node = CFileNode::FromNode(file);
    return node && node->IsContentGuessed() ? 1 : 0;
}

int32_t OpNodeData::FileNodeState(IFileNode* file)
{
    QVResultTreeLock::ReadGuard trees;
    return file ? file->GetCheckState() : 0;
}

void OpNodeData::SetFileNodeWithState(IFileNode* file, int32_t s)
{
    // Checked before the cast below, which would turn a negative state into a huge unsigned one.
    if (!file || s < 0 || s > 2) return;
    QVResultTreeLock::WriteGuard trees;
    if (s != kCheckStateUnchecked) SharedUIScan().NoteCheckStateSet();
    file->SetCheckState(static_cast<uint32_t>(s));
}

std::string OpNodeData::FileNodeName(IFileNode* file)
{
    // A std::string must not be built from a null pointer, so a missing name becomes an empty one.
    const char* name = file ? file->GetName() : nullptr;
    return name ? name : "";
}

void OpNodeData::SetFileTimeFormatter(std::function<std::string(FILETIME)> formatter)
{
    Formatter() = std::move(formatter);
}

std::string OpNodeData::FormatFileTime(FILETIME time)
{
    if (Formatter()) return Formatter()(time);
    const time_t when = static_cast<time_t>(FileTimeToUnixTime(time));
    struct tm local {};
    if (!localtime_r(&when, &local)) return {};
    // A text such as "2024-03-05 14:07" needs 16 characters and the terminator, which leaves ample
    // room.
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}
