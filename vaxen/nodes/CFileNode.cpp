#include "nodes/CFileNode.h"

#include <new>
#include <typeinfo>
#include <vector>

#include "nodes/CDataRunList.h"
#include "nodes/IDataRunList.h"

namespace {

constexpr uint64_t kCheckMask = 0xF;
constexpr uint64_t kShowMask = 0xF0;
constexpr uint64_t kPartitionMask = 0xFFFF00;
constexpr uint64_t kLowFlagsMask = 0xFFFFFF;

}  // namespace

static_assert(sizeof(CInlineRunList) == 32, "the inline list adds no padding to every node");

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
    if (value == IsShow()) return;
    SetShowFlag(value);
    // The parent counts this node, and its check state, only while it is shown.
    const int64_t state = GetCheckState();
    if (m_parent) PropagateChildChange(m_parent, value == 1 ? 1 : -1, value == 1 ? state : -state, true);
}

void CFileNode::PropagateChildChange(CFileNode* node, int32_t shownDelta, int64_t sumDelta,
                                     bool hideWhenEmpty)
{
    // Each step applies one child's change to a folder, then works out what the folder's own change
    // means to its parent. It stops where nothing changes any more or at a hidden folder, which its
    // parent does not count; that folder's own sum and state stay right for when it shows again.
    while (node && (shownDelta != 0 || sumDelta != 0)) {
        const int32_t oldShow = node->IsShow() != 0 ? 1 : 0;
        const int64_t oldState = node->GetCheckState();
        if (shownDelta > 0)
            node->m_shownChildren += 1;
        else if (shownDelta < 0 && node->m_shownChildren > 0)
            node->m_shownChildren -= 1;
        const int64_t most = 2 * static_cast<int64_t>(node->m_shownChildren);
        int64_t sum = static_cast<int64_t>(node->m_checkedSum) + sumDelta;
        if (sum < 0) sum = 0;
        if (sum > most) sum = most;
        node->m_checkedSum = static_cast<uint32_t>(sum);
        uint32_t state = kCheckStatePartly;
        if (sum == 0)
            state = kCheckStateUnchecked;
        else if (sum == most)
            state = kCheckStateChecked;
        node->SetCheckBits(state);

        int32_t newShow = oldShow;
        if (shownDelta > 0)
            newShow = 1;  // a folder shows again with its first shown child
        else if (shownDelta < 0 && hideWhenEmpty && node->m_shownChildren == 0)
            newShow = 0;
        if (newShow != oldShow) {
            node->SetShowFlag(newShow);
            shownDelta = newShow == 1 ? 1 : -1;
            sumDelta = newShow == 1 ? static_cast<int64_t>(state) : -oldState;
        } else if (newShow == 1) {
            shownDelta = 0;
            sumDelta = static_cast<int64_t>(state) - oldState;
        } else {
            break;
        }
        hideWhenEmpty = true;
        node = node->m_parent;
    }
}

void CFileNode::SetCheckState(uint32_t state)
{
    if (state >= 3) return;
    // Unchecking is honoured on a hidden node too: a search or filter must not keep marks the user
    // can no longer see, or clear. Checking reaches only what is shown.
    if (IsShow() == 0 && state != kCheckStateUnchecked) return;
    const int64_t oldState = GetCheckState();
    if (state == kCheckStatePartly && m_shownChildren != 0) {
        // A folder's partly checked state is worked out from its children, never stored over them.
        return;
    }
    if (state == kCheckStateUnchecked || state == kCheckStateChecked) PushStateDown(state);
    SetCheckBits(state);
    m_checkedSum = state == kCheckStateChecked ? 2 * m_shownChildren : 0;
    const int64_t delta = static_cast<int64_t>(state) - oldState;
    if (m_parent && IsShow() != 0 && delta != 0) PropagateChildChange(m_parent, 0, delta, false);
}

void CFileNode::PushStateDown(uint32_t state)
{
    if (!m_firstChild) return;
    // Unchecking reaches every descendant, checking only the shown ones (a hidden child is skipped
    // with its subtree). The walk keeps kLanes child chains going at once: each step touches one node
    // of each chain, so the loads of different chains overlap instead of waiting one after another.
    const bool all = state == kCheckStateUnchecked;
    const uint32_t sumPerChild = state == kCheckStateChecked ? 2 : 0;
    constexpr int kLanes = 16;
    CFileNode* lanes[kLanes] = {};
    int active = 0;
    std::vector<CFileNode*> chains;  // first children of chains no lane walks yet
    try {
        chains.reserve(64);
    } catch (const std::bad_alloc&) {
        PushStateDownInOrder(state);
        return;
    }
    lanes[active++] = m_firstChild;
    while (active > 0) {
        for (int i = 0; i < active;) {
            CFileNode* cur = lanes[i];
            CFileNode* next = cur->m_nextSibling;
            if (next) __builtin_prefetch(next);
            if (all || cur->IsShow() != 0) {
                cur->SetCheckBits(state);
                cur->m_checkedSum = cur->m_shownChildren * sumPerChild;
                if (CFileNode* child = cur->m_firstChild) {
                    __builtin_prefetch(child);
                    if (!next) {
                        next = child;
                    } else if (active < kLanes) {
                        lanes[active++] = child;
                    } else {
                        try {
                            chains.push_back(child);
                        } catch (const std::bad_alloc&) {
                            // Finish what is left on the walk that needs no memory; setting a
                            // state twice is harmless.
                            PushStateDownInOrder(state);
                            return;
                        }
                    }
                }
            }
            if (!next && !chains.empty()) {
                next = chains.back();
                chains.pop_back();
            }
            if (next) {
                lanes[i++] = next;
            } else {
                lanes[i] = lanes[--active];
            }
        }
    }
}

void CFileNode::PushStateDownInOrder(uint32_t state)
{
    // Follows child chains and parent links, so it needs neither stack nor heap.
    const bool all = state == kCheckStateUnchecked;
    const uint32_t sumPerChild = state == kCheckStateChecked ? 2 : 0;
    CFileNode* cur = m_firstChild;
    while (cur) {
        if (all || cur->IsShow() != 0) {
            cur->SetCheckBits(state);
            cur->m_checkedSum = cur->m_shownChildren * sumPerChild;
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
    // A shown child counts at once, with its check state: a checked folder that gains an unchecked
    // file is partly checked from then on, so the folder never claims more than recovery copies.
    if (node->IsShow() != 0) PropagateChildChange(this, 1, node->GetCheckState(), false);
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
    if (!runs || !CInlineRunList::CanHold(runs)) return;
    m_inlineRuns.CopyFrom(runs);
    runs->Release();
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

const uint8_t* CInlineRunList::GetResidentData()
{
    return m_residentData == 0 ? nullptr
                               : reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(m_residentData));
}

IDataRunList* CInlineRunList::Clone()
{
    if (m_listType == kDataRunListPlain && m_resident == 0 && m_residentData == 0) {
        auto* copy = new CDataRunList();
        if (m_hasRun) copy->AddRun(&m_run);
        return copy;
    }
    auto* copy = new CInlineRunList(*this);
    copy->m_onHeap = true;
    copy->m_atEnd = true;
    return copy;
}

void CInlineRunList::AddRun(const DataRun* run)
{
    if (!run || m_hasRun) return;
    m_run = *run;
    m_hasRun = true;
    m_atEnd = true;  // the cursor stays past the end, as in the plain list
}

void CInlineRunList::Release()
{
    if (m_onHeap) {
        delete this;
        return;
    }
    m_hasRun = false;
    m_atEnd = true;
    m_listType = kDataRunListPlain;
    m_resident = 0;
    m_residentData = 0;
}

bool CInlineRunList::CanHold(IDataRunList* list)
{
    if (!list) return false;
    // The NTFS kinds keep their runs and the resident value's offset in the record. Of the plain
    // kind only the plain list's own class and this one: a subclass may keep more, and a resident
    // plain list is read back from a saved scan.
    const uint32_t type = list->GetListType();
    if (type == kDataRunListNTFSResident || type == kDataRunListNTFSNonResident) {
        const DataRun* first = list->GetFirstRun();
        return first && !list->GetNextRun() && list->IsResident() <= 1 &&
               reinterpret_cast<uintptr_t>(list->GetResidentData()) <= UINT16_MAX;
    }
    if (typeid(*list) == typeid(CInlineRunList)) return static_cast<CInlineRunList*>(list)->m_hasRun;
    if (typeid(*list) != typeid(CDataRunList)) return false;
    auto* plain = static_cast<CDataRunList*>(list);
    return plain->IsResident() == 0 && plain->GetRunCount() == 1;
}

IDataRunList* CInlineRunList::NewOnHeap(const DataRun& run, uint32_t listType, bool resident,
                                        uint16_t residentData)
{
    auto* list = new (std::nothrow) CInlineRunList();
    if (!list) return nullptr;
    list->m_onHeap = true;
    list->AddRun(&run);
    list->m_listType = static_cast<uint8_t>(listType);
    list->m_resident = resident ? 1 : 0;
    list->m_residentData = residentData;
    return list;
}

void CInlineRunList::CopyFrom(IDataRunList* list)
{
    const DataRun* first = list->GetFirstRun();
    m_hasRun = first != nullptr;
    if (first) m_run = *first;
    m_atEnd = true;
    m_listType = static_cast<uint8_t>(list->GetListType());
    m_resident = static_cast<uint8_t>(list->IsResident() != 0);
    m_residentData = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(list->GetResidentData()));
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
    // Only a shown child is counted; removing it never hides this node.
    if (child->IsShow() != 0)
        PropagateChildChange(this, -1, -static_cast<int64_t>(child->GetCheckState()), false);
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

std::string NodeLogName(IFileNode* node)
{
    const char* name = node ? node->GetName() : nullptr;
    std::string text = name ? std::string(name).substr(0, 255) : std::string("(no name)");
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}
