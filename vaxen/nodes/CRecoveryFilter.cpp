#include "nodes/CRecoveryFilter.h"

#include <cstring>
#include <mutex>

#include "nodes/CategoryExtensionLists.h"
#include "nodes/IFileNode.h"

namespace {

constexpr uint32_t kFirstListCategory = 2;
constexpr uint32_t kOtherCategory = 7;
constexpr uint32_t kAllCategoriesMask = 127;

std::mutex& TableBuildMutex()
{
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

}  // namespace

CRecoveryFilter::CRecoveryFilter()
{
    CurrentTable();
}

std::shared_ptr<const CRecoveryFilter::Table> CRecoveryFilter::CurrentTable()
{
    std::shared_ptr<const Table> table = m_table.load();
    const uint64_t version = GetCategoryExtensionListsVersion();
    if (table && table->version == version) return table;

    // The lists changed since the table was built (or it was never built): build a new snapshot.
    // Readers holding the old one keep it alive until they are done.
    std::lock_guard<std::mutex> lock(TableBuildMutex());
    table = m_table.load();
    if (table && table->version == GetCategoryExtensionListsVersion()) return table;
    const CategoryExtensionListsSnapshot lists = GetCategoryExtensionLists();
    auto fresh = std::make_shared<Table>();
    fresh->version = lists.version;
    LoadCategoryExtensions(&fresh->hashes, lists);
    m_table.store(fresh);
    return fresh;
}

void CRecoveryFilter::SetEnabled(uint32_t value)
{
    m_enabled.store(value);
    CurrentTable();  // a scan starts: make sure the lists it uses are loaded
}

uint32_t CRecoveryFilter::GetCategoryOfName(const char* name)
{
    if (!name) return kOtherCategory;
    const char* dot = std::strrchr(name, '.');
    if (!dot) return kOtherCategory;
    const std::shared_ptr<const Table> table = CurrentTable();
    const int32_t slot = table->hashes.Find(dot + 1);
    if (slot < 0) return kOtherCategory;
    const uint32_t category = table->hashes.GetCategory(slot);
    return category >= kFirstListCategory && category < kOtherCategory ? category : kOtherCategory;
}

uint32_t CRecoveryFilter::GetCategory(IFileNode* node)
{
    if (!node) return kOtherCategory;
    return GetCategoryOfName(node->GetName());
}

bool CRecoveryFilter::Match(IFileNode* node)
{
    if (!node) return false;
    const uint32_t selected = m_selected.load();
    if (selected == 0) return true;
    if (node->IsDirectory() != 0) return true;
    return (selected & (1u << GetCategory(node))) != 0;
}

void CRecoveryFilter::SetCategories(uint32_t mask)
{
    m_lastMask.store(mask);
    uint32_t selected = 0;
    if (mask != kAllCategoriesMask) {
        // Bit 1 -> category 2 ... bit 32 -> category 7; bit 64 and higher select nothing.
        for (uint32_t bit = 0; bit < 6; ++bit)
            if (mask & (1u << bit)) selected |= 1u << (bit + kFirstListCategory);
    }
    m_selected.store(selected);
    CurrentTable();
}

uint32_t CRecoveryFilter::GetCategoryBit(IFileNode* node)
{
    const uint32_t category = GetCategory(node);
    if (category >= kFirstListCategory && category < kOtherCategory)
        return 1u << (category - kFirstListCategory);
    return 32;
}

IRecoveryFilter* GetRecoveryFilter()
{
    // Never destroyed: a scan thread may still ask while the process ends.
    static CRecoveryFilter* filter = new CRecoveryFilter();
    return filter;
}
