#include "nodes/CFileNode.h"

#include <typeinfo>

#include "nodes/CDataRunList.h"
#include "nodes/IDataRunList.h"

namespace {

constexpr uint64_t kCheckMask = 0xF;
constexpr uint64_t kShowMask = 0xF0;
constexpr uint64_t kPartitionMask = 0xFFFF00;
constexpr uint64_t kLowFlagsMask = 0xFFFFFF;

}  // namespace

CFileNode::~CFileNode()
{
    if (m_dataRuns && m_dataRuns != &m_inlineRuns) m_dataRuns->Release();
    m_dataRuns = nullptr;
    m_firstChild = nullptr;
    m_nextSibling = nullptr;
    m_parent = nullptr;
}

int32_t CFileNode::IsShow()
{
    // Bits 4-7 read as a signed 4-bit value.
    const int32_t raw = static_cast<int32_t>((nodeFlags & kShowMask) >> 4);
    return raw >= 8 ? raw - 16 : raw;
}

void CFileNode::SetShowFlag(int32_t show)
{
    nodeFlags = (nodeFlags & ~kShowMask) | ((static_cast<uint64_t>(show) & 0xF) << 4);
}

int32_t CFileNode::GetCheckState()
{
    return static_cast<int32_t>(nodeFlags & kCheckMask);
}

void CFileNode::SetCheckBits(uint32_t state)
{
    nodeFlags = (nodeFlags & ~kCheckMask) | (state & kCheckMask);
}

void CFileNode::SetShow(int32_t show)
{
    const int32_t value = show != 0 ? 1 : 0;
    if (m_parent && value != IsShow()) UpdateShownCount(m_parent, value == 1 ? 1 : -1);
    SetShowFlag(value);
}

void CFileNode::UpdateShownCount(CFileNode* node, int32_t delta)
{
    // Walks upwards while a folder's own show flag changes with its count.
    while (node && delta != 0) {
        if (delta > 0)
            node->m_shownChildren += 1;
        else if (node->m_shownChildren > 0)
            node->m_shownChildren -= 1;
        const int32_t shown = node->m_shownChildren != 0 ? 1 : 0;
        const bool changed = shown != node->IsShow();
        node->SetShowFlag(shown);
        if (!changed) break;
        delta = shown == 1 ? 1 : -1;
        node = node->m_parent;
    }
}

void CFileNode::SetCheckState(uint32_t state)
{
    if (IsShow() == 0 || state >= 3) return;
    const int64_t delta = static_cast<int64_t>(state) - GetCheckState();
    if (m_parent && delta != 0) UpdateCheckedCount(m_parent, delta);

    if ((state == kCheckStateUnchecked || state == kCheckStateChecked) && m_firstChild) {
        // Every shown descendant takes the state; a hidden child is skipped with its subtree. The walk
        // follows child chains and parent links, so it needs no stack.
        CFileNode* cur = m_firstChild;
        while (cur) {
            if (cur->IsShow() != 0) {
                cur->SetCheckBits(state);
                cur->m_checkedSum = cur->m_shownChildren * state;
                if (cur->m_firstChild) {
                    cur = cur->m_firstChild;
                    continue;
                }
            }
            while (cur != this && !cur->m_nextSibling) cur = cur->m_parent;
            if (cur == this) break;
            cur = cur->m_nextSibling;
        }
    }
    SetCheckBits(state);
    m_checkedSum = m_shownChildren * state;
}

void CFileNode::UpdateCheckedCount(CFileNode* node, int64_t delta)
{
    while (node && delta != 0) {
        int64_t sum = static_cast<int64_t>(node->m_checkedSum) + delta;
        if (sum < 0) sum = 0;
        if (sum > UINT32_MAX) sum = UINT32_MAX;
        node->m_checkedSum = static_cast<uint32_t>(sum);
        uint32_t state = kCheckStatePartly;
        if (sum == 0)
            state = kCheckStateUnchecked;
        else if (static_cast<uint64_t>(sum) == 2 * static_cast<uint64_t>(node->m_shownChildren))
            state = kCheckStateChecked;
        delta = static_cast<int64_t>(state) - node->GetCheckState();
        node->SetCheckBits(state);
        node = node->m_parent;
    }
}

bool CFileNode::AddChild(IFileNode* child)
{
    CFileNode* node = FromNode(child);
    if (!node || node == this) return false;
    // A node already in a chain would be cut out of it and leave its old parent's counts wrong.
    if (node->m_parent || node->m_nextSibling) return false;
    // The child has no parent, so it can only be an ancestor of this node as its topmost one.
    for (CFileNode* up = m_parent; up; up = up->m_parent)
        if (up == node) return false;
    node->m_parent = this;
    node->m_nextSibling = m_firstChild;
    m_firstChild = node;
    m_shownChildren += 1;
    return true;
}

bool CFileNode::AddSibling(IFileNode* sibling)
{
    CFileNode* node = FromNode(sibling);
    if (!node || node == this || node->m_parent || node->m_nextSibling) return false;
    for (CFileNode* up = m_parent; up; up = up->m_parent)
        if (up == node) return false;
    node->m_nextSibling = m_nextSibling;
    m_nextSibling = node;
    return true;
}

void CFileNode::SetPosition(int64_t sector)
{
    nodeFlags = (nodeFlags & kLowFlagsMask) | (static_cast<uint64_t>(sector) << 24);
}

void CFileNode::SetPartitionIndex(uint16_t index)
{
    nodeFlags = (nodeFlags & ~kPartitionMask) | (static_cast<uint64_t>(index) << 8);
}

void CFileNode::SetDataRunList(IDataRunList* runs)
{
    if (runs == m_dataRuns) return;
    if (m_dataRuns && m_dataRuns != &m_inlineRuns) m_dataRuns->Release();
    m_inlineRuns.Release();
    m_dataRuns = runs;
    // Only the plain list's own class: a subclass may keep more than its runs.
    auto* plain = runs ? dynamic_cast<CDataRunList*>(runs) : nullptr;
    if (!plain || typeid(*plain) != typeid(CDataRunList) || plain->IsResident() || plain->GetRunCount() != 1)
        return;
    m_inlineRuns.AddRun(plain->GetFirstRun());
    plain->Release();
    m_dataRuns = &m_inlineRuns;
}

IDataRunList* CFileNode::TakeDataRunList()
{
    IDataRunList* runs = m_dataRuns;
    m_dataRuns = nullptr;
    if (runs == &m_inlineRuns) {
        runs = m_inlineRuns.Clone();
        m_inlineRuns.Release();
    }
    return runs;
}

const DataRun* CInlineRunList::GetFirstRun()
{
    m_atEnd = !m_hasRun;
    return m_hasRun ? &m_run : nullptr;
}

const DataRun* CInlineRunList::GetNextRun()
{
    m_atEnd = true;
    return nullptr;
}

IDataRunList* CInlineRunList::Clone()
{
    auto* copy = new CDataRunList();
    if (m_hasRun) copy->AddRun(&m_run);
    return copy;
}

void CInlineRunList::AddRun(const DataRun* run)
{
    if (!run || m_hasRun) return;
    m_run = *run;
    m_hasRun = true;
    m_atEnd = true;  // the cursor stays past the end, as in the plain list
}

bool CFileNode::RemoveChild(CFileNode* child)
{
    if (!child || child->m_parent != this) return false;
    CFileNode** link = &m_firstChild;
    while (*link && *link != child) link = &(*link)->m_nextSibling;
    if (!*link) return false;
    *link = child->m_nextSibling;
    child->m_nextSibling = nullptr;
    child->m_parent = nullptr;
    // Linking counted the child whatever its flag; its check state counts only while it is shown.
    if (m_shownChildren > 0) m_shownChildren -= 1;
    if (child->IsShow() != 0) {
        const uint32_t state = static_cast<uint32_t>(child->GetCheckState());
        m_checkedSum = m_checkedSum > state ? m_checkedSum - state : 0;
    }
    return true;
}

bool CFileNode::IsDescendantOf(const CFileNode* ancestor) const
{
    if (!ancestor) return false;
    for (const CFileNode* up = m_parent; up; up = up->m_parent)
        if (up == ancestor) return true;
    return false;
}

std::string TrimLeadingDotsAndSpaces(const std::string& name)
{
    const size_t first = name.find_first_not_of(". ");
    return first == std::string::npos ? std::string() : name.substr(first);
}
