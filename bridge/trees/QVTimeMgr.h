#pragma once
// The result browser's date views: below a root per view a node per year ("%04d"), below it a node
// per month ("%02d"), each month holding the files whose creation (view 2) or modification (view 3)
// time falls into it in local time; years and months in ascending order. Refreshes are incremental:
// a cursor per month list makes each examine only the files reported since the previous one, while
// the scan lists the same result; when its listing changes (a deep scan ends and its own result
// replaces the one it deepened) the view's tree is built afresh below the root it is given.
//
// Main thread only. After Clear or SetSearch the next refresh needs a new, empty root.

#include <cstdint>
#include <map>
#include <string>

#include "trees/OpNodeData.h"

class QVTimeMgr {
public:
    static QVTimeMgr& Share();

    // Adds the files of the current view type (QVUIScan::GetViewType) reported since the last call.
    void RefreshTimeTree(OpNodeData* root);
    void AddFileNode(IFileNode* file, OpNodeData* root);
    OpNodePtr InsertYear(uint32_t year, OpNodeData* root);
    OpNodePtr InsertMonth(uint32_t month, uint32_t year, OpNodeData* yearNode);
    // Index of the first node whose title compares greater (ignoring case), -1 when none.
    static int32_t GetDateInsertIndex(const std::string& title, const OpEntryList& list);
    int32_t GetIndex(uint32_t year, uint32_t month, uint32_t viewType);
    void SetIndex(int32_t value, uint32_t year, uint32_t month, uint32_t viewType);
    void InitMap();
    void Clear();
    void SetSearch(int32_t flag);
    // A moment inside the month that local time places in it: the 15th at 12:00.
    static int64_t MonthTimeValue(uint32_t year, uint32_t month);

private:
    std::map<int32_t, int32_t>* CursorMap(uint32_t viewType);
    // Forgets the years, months and cursors of one view.
    void ClearView(uint32_t viewType);

    std::map<uint32_t, OpNodePtr> m_createYear;
    std::map<const OpNodeData*, std::map<uint32_t, OpNodePtr>> m_createMonth;
    std::map<uint32_t, OpNodePtr> m_modifyYear;
    std::map<const OpNodeData*, std::map<uint32_t, OpNodePtr>> m_modifyMonth;
    std::map<int32_t, int32_t> m_createTimeMap;
    std::map<int32_t, int32_t> m_modifyTimeMap;
    std::map<int32_t, int32_t> m_accessTimeMap;
    std::map<uint32_t, uint64_t> m_listings;  // view -> the scan's listing its tree was built from
};
