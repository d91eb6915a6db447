/*
 * Holds the extension lists in one process-wide object whose mutex guards the texts. Each accepted
 * store raises the version under that mutex, so a snapshot's texts and number belong together,
 * while the version alone can be polled without locking.
 */
#include "nodes/CategoryExtensionLists.h"

#include <array>
#include <atomic>
#include <mutex>

namespace {

struct Lists {
    std::mutex mutex;
    std::array<std::string, kCategoryListCount> text;
    std::atomic<uint64_t> version{0};
};

// Never destroyed: threads still running at exit may ask.
Lists& TheLists()
{
    static Lists* lists = new Lists();
    return *lists;
}

}  // namespace

void SetCategoryExtensionList(uint32_t index, const std::string& extensions)
{
    if (index >= kCategoryListCount) return;
    Lists& lists = TheLists();
    std::lock_guard<std::mutex> lock(lists.mutex);
    lists.text[index] = extensions;
    // Raised even when the new text equals the old one.
    lists.version.fetch_add(1);
}

std::string GetCategoryExtensionList(uint32_t index)
{
    if (index >= kCategoryListCount) return {};
    Lists& lists = TheLists();
    std::lock_guard<std::mutex> lock(lists.mutex);
    return lists.text[index];
}

uint64_t GetCategoryExtensionListsVersion()
{
    return TheLists().version.load();
}

CategoryExtensionListsSnapshot GetCategoryExtensionLists()
{
    Lists& lists = TheLists();
    std::lock_guard<std::mutex> lock(lists.mutex);
    CategoryExtensionListsSnapshot snapshot;
    snapshot.lists = lists.text;
    // Read before the lock is released, so no store can come between the texts and their number.
    snapshot.version = lists.version.load();
    return snapshot;
}
