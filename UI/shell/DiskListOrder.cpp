/*
 * Reorders freshly built device records to match the list on screen, first the disks and then the
 * volumes inside each one. Both levels use Ordered with a different test of sameness. The result
 * holds the fresh records, with the shown ones serving only as a pattern, and null entries are
 * dropped.
 */
#include "shell/DiskListOrder.h"

#include <utility>

namespace {

// A record without an identity matches nothing, so it is placed among the new ones.
bool SameDisk(const DiskVolumeNodeData& a, const DiskVolumeNodeData& b)
{
    const DeviceIdentity* x = a.Identity();
    const DeviceIdentity* y = b.Identity();
    if (x == nullptr || y == nullptr) return false;
    return x->diskName == y->diskName && x->diskNumber == y->diskNumber;
}

// Moves the items of fresh that match one of shown into shown's order, the rest after them in their
// own order.
template <typename Same>
std::vector<DiskVolumeNodePtr> Ordered(const std::vector<DiskVolumeNodePtr>& shown,
                                       std::vector<DiskVolumeNodePtr> fresh, Same same)
{
    std::vector<DiskVolumeNodePtr> out;
    out.reserve(fresh.size());
    for (const DiskVolumeNodePtr& old : shown) {
        if (!old) continue;
        for (DiskVolumeNodePtr& item : fresh) {
            if (item && same(*old, *item)) {
                // Moving the pointer out leaves null in fresh, so an item is placed once and the
                // last loop appends just the rest. Shown A, B with fresh C, B, A gives A, B, C.
                out.push_back(std::move(item));
                break;
            }
        }
    }
    for (DiskVolumeNodePtr& item : fresh)
        if (item) out.push_back(std::move(item));
    return out;
}

}  // namespace

std::vector<DiskVolumeNodePtr> KeepShownOrder(const std::vector<DiskVolumeNodePtr>& shown,
                                              std::vector<DiskVolumeNodePtr> fresh)
{
    std::vector<DiskVolumeNodePtr> disks = Ordered(shown, std::move(fresh), SameDisk);
    for (const DiskVolumeNodePtr& disk : disks) {
        if (disk->Children().empty()) continue;
        const DiskVolumeNodeData* was = nullptr;
        for (const DiskVolumeNodePtr& old : shown)
            if (old && SameDisk(*old, *disk)) was = old.get();
        if (was == nullptr) continue;
        // Ordered works on its own copy of the children, and the disk gets the new order only when
        // that is complete.
        disk->SetSubNode(Ordered(was->Children(), disk->Children(),
                                 [](const auto& a, const auto& b) { return a.IsSameDevice(b); }));
    }
    return disks;
}
