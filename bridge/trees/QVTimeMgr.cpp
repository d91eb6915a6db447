/*
 * Sorts the scanned files into year and month nodes by creation or modification time, extending
 * the tree on each refresh instead of rebuilding it. RefreshTimeTree takes the date lists of the
 * current view, starts each month at its saved cursor and hands the files to AddFileNode, which
 * finds or makes their nodes. The cursors, the node maps and the tree below the caller's root
 * describe one state, so they have to be dropped together. AddFileNode, InsertYear and InsertMonth
 * ask the scan for the view type themselves, so it must not change during a refresh.
 */
#include "trees/QVTimeMgr.h"

#include <strings.h>

#include <cstdio>
#include <ctime>

#include "nodes/IFileNode.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVResultTreeLock.h"
#include "ops/QVUIScan.h"

QVTimeMgr& QVTimeMgr::Share()
{
    static QVTimeMgr instance;
    return instance;
}

// Null for a view type without cursors; GetIndex then answers 0 and SetIndex does nothing.
std::map<int32_t, int32_t>* QVTimeMgr::CursorMap(uint32_t viewType)
{
    switch (viewType) {
        case kOpNodeCreatedTree:
            return &m_createTimeMap;
        case kOpNodeModifiedTree:
            return &m_modifyTimeMap;
        case kOpNodeAccessedTree:
            return &m_accessTimeMap;
        default:
            return nullptr;
    }
}

int32_t QVTimeMgr::GetIndex(uint32_t year, uint32_t month, uint32_t viewType)
{
    std::map<int32_t, int32_t>* map = CursorMap(viewType);
    if (!map) return 0;
    // Year and month share one integer key: March 2024 becomes 2024 * 100 + 3 = 202403. A month
    // without a cursor starts at 0, the head of its list.
    auto it = map->find(static_cast<int32_t>(year * 100 + month));
    return it == map->end() ? 0 : it->second;
}

void QVTimeMgr::SetIndex(int32_t value, uint32_t year, uint32_t month, uint32_t viewType)
{
    if (std::map<int32_t, int32_t>* map = CursorMap(viewType))
        (*map)[static_cast<int32_t>(year * 100 + month)] = value;
}

void QVTimeMgr::InitMap()
{
    m_createTimeMap.clear();
    m_modifyTimeMap.clear();
    m_accessTimeMap.clear();
}

void QVTimeMgr::ClearView(uint32_t viewType)
{
    // Cursors and nodes go together: a cursor that outlived its nodes would make the next refresh
    // skip files that no longer hang anywhere. The accessed view has cursors but no nodes.
    if (std::map<int32_t, int32_t>* cursors = CursorMap(viewType)) cursors->clear();
    if (viewType == kOpNodeCreatedTree) {
        m_createYear.clear();
        // The month maps are keyed by the address of the year node, so they must not outlive the
        // years; a later node at a reused address would inherit foreign months.
        m_createMonth.clear();
    } else if (viewType == kOpNodeModifiedTree) {
        m_modifyYear.clear();
        m_modifyMonth.clear();
    }
}

void QVTimeMgr::Clear()
{
    m_listings.clear();
    InitMap();
    m_createYear.clear();
    m_createMonth.clear();
    m_modifyYear.clear();
    m_modifyMonth.clear();
}

void QVTimeMgr::SetSearch(int32_t /*flag*/)
{
    Clear();
}

void QVTimeMgr::RefreshTimeTree(OpNodeData* root)
{
    QVResultTreeLock::ReadGuard trees;  // show marks (tree lock before the scan's mutex)
    QVUIScan& scan = SharedUIScan();
    const uint32_t vt = scan.GetViewType();
    DateNodeMap map;
    // The listing number comes from the same call as the lists and tells whether the saved cursors
    // still apply to them.
    uint64_t listing = 0;
    if (vt == kOpNodeCreatedTree) {
        map = scan.GetCreateDateMap(&listing);
    } else if (vt == kOpNodeModifiedTree) {
        map = scan.GetModifyDateMap(&listing);
    } else if (vt == kOpNodeAccessedTree) {
        map = scan.GetAccessDateMap(&listing);
    } else {
        return;
    }
    // Lists that lost files or changed their order: the view's tree starts again below its root.
    auto built = m_listings.find(vt);
    // On the first refresh of a view there is no entry, so nothing is cleared and the root is used
    // as it stands.
    if (built != m_listings.end() && built->second != listing) {
        ClearView(vt);
        if (root) root->SetSubNode(std::make_shared<OpEntryList>());
    }
    m_listings[vt] = listing;
    for (const auto& [year, months] : map) {
        for (const auto& [month, files] : months) {
            // With a cursor of 3 and 5 files, only the indexes 3 and 4 are examined and the cursor
            // ends at 5.
            for (size_t i = static_cast<size_t>(GetIndex(year, month, vt)); i < files.size(); ++i) {
                // The cursor moves before the checks below, so a file skipped as a directory,
                // without a time or not shown is not looked at again until the cursors are reset.
                SetIndex(static_cast<int32_t>(i + 1), year, month, vt);
                IFileNode* file = files[i];
                if (!file || file->IsDirectory()) continue;
                const FILETIME t = vt == kOpNodeCreatedTree    ? file->GetCreateTime()
                                   : vt == kOpNodeModifiedTree ? file->GetModifyTime()
                                                               : file->GetAccessTime();
                if (t == 0) continue;
                if (file->IsShow()) AddFileNode(file, root);
            }
        }
    }
}

void QVTimeMgr::AddFileNode(IFileNode* file, OpNodeData* root)
{
    if (!file || !root) return;
    // The file's own time picks the node, not the list it was found in.
    const uint32_t vt = SharedUIScan().GetViewType();
    uint32_t year = 0, month = 0;
    std::map<uint32_t, OpNodePtr>* years = nullptr;
    std::map<const OpNodeData*, std::map<uint32_t, OpNodePtr>>* monthsOf = nullptr;
    if (vt == kOpNodeCreatedTree) {
        SharedCPPPublic().GetYearAndMonthByFileTime(file->GetCreateTime(), &year, &month);
        years = &m_createYear;
        monthsOf = &m_createMonth;
    } else if (vt == kOpNodeModifiedTree) {
        SharedCPPPublic().GetYearAndMonthByFileTime(file->GetModifyTime(), &year, &month);
        years = &m_modifyYear;
        monthsOf = &m_modifyMonth;
    } else {
        return;  // the accessed-date view stays empty
    }
    // Both values start at 0, so a time that yields no year or month adds nothing.
    if (year < 1 || month < 1) return;
    auto found = years->find(year);
    if (found != years->end()) {
        // Creates an empty month map for a year that has none yet; the month is then inserted
        // below the existing year node.
        auto& months = (*monthsOf)[found->second.get()];
        auto m = months.find(month);
        OpNodePtr node = m != months.end() ? m->second : InsertMonth(month, year, found->second.get());
        node->AddChildObject(file);
        return;
    }
    OpNodePtr yearNode = InsertYear(year, root);
    InsertMonth(month, year, yearNode.get())->AddChildObject(file);
}

int32_t QVTimeMgr::GetDateInsertIndex(const std::string& title, const OpEntryList& list)
{
    for (size_t i = 0; i < list.size(); ++i) {
        // File entries and null nodes are passed over. Titles are compared as text, which matches
        // numeric order only because they are zero-padded: "09" sorts before "10". For "02" in a
        // list of "01" and "03" the result is 1.
        const auto* node = std::get_if<OpNodePtr>(&list[i]);
        if (node && *node && strcasecmp((*node)->Name().c_str(), title.c_str()) > 0)
            return static_cast<int32_t>(i);
    }
    return -1;
}

namespace {

void InsertInOrder(OpNodeData* parent, const OpNodePtr& node)
{
    // A parent may come without a child list, as the list is dereferenced right below.
    if (!parent->Children()) parent->SetSubNode(std::make_shared<OpEntryList>());
    OpEntryList& list = *parent->Children();
    const int32_t at = QVTimeMgr::GetDateInsertIndex(node->Name(), list);
    if (at < 0) {
        list.push_back(node);
    } else {
        list.insert(list.begin() + at, node);
    }
}

}  // namespace

OpNodePtr QVTimeMgr::InsertYear(uint32_t year, OpNodeData* root)
{
    // Every view other than the created one is filed under the modified maps, which is why
    // AddFileNode returns early for the accessed view.
    const uint32_t vt = SharedUIScan().GetViewType();
    TreeNodeData data;
    data.isDirect = 1;
    data.isDeleted = 1;
    auto node = OpNodeData::Make(data);
    node->SetType(static_cast<int32_t>(vt));
    char title[16];
    std::snprintf(title, sizeof title, "%04u", year);
    node->SetFadeName(title);
    node->SetSubNode(std::make_shared<OpEntryList>());
    node->SetExpandAble(1);
    node->SetParent(root);
    InsertInOrder(root, node);
    (vt == kOpNodeCreatedTree ? m_createYear : m_modifyYear)[year] = node;
    return node;
}

int64_t QVTimeMgr::MonthTimeValue(uint32_t year, uint32_t month)
{
    struct tm local {};
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    local.tm_year = static_cast<int>(year) - 1900;
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_mday = 15;
    local.tm_hour = 12;
    // A negative value lets mktime work out whether daylight saving time applies on that day.
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

OpNodePtr QVTimeMgr::InsertMonth(uint32_t month, uint32_t year, OpNodeData* yearNode)
{
    const uint32_t vt = SharedUIScan().GetViewType();
    TreeNodeData data;
    data.isDirect = 1;
    data.isDeleted = 1;
    auto node = OpNodeData::Make(data);
    node->SetParent(yearNode);
    node->SetType(static_cast<int32_t>(vt));
    char title[16];
    std::snprintf(title, sizeof title, "%02u", month);
    node->SetFadeName(title);
    node->SetExpandAble(0);
    const int64_t t = MonthTimeValue(year, month);
    if (vt == kOpNodeCreatedTree) {
        // The year node takes the time of the month inserted last, so its value lies somewhere in
        // the year but not necessarily in the first or latest month.
        yearNode->SetCreateTime(t);
        node->SetCreateTime(t);
    } else {
        yearNode->SetModifyTime(t);
        node->SetModifyTime(t);
    }
    InsertInOrder(yearNode, node);
    (vt == kOpNodeCreatedTree ? m_createMonth : m_modifyMonth)[yearNode][month] = node;
    return node;
}
