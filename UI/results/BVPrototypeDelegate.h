#pragma once
// The owner of a grid item prototype (the result browser page): asked how many item views were
// loaded, and told to refresh after a check toggle in a cell.
#include <cstdint>
class BVPrototypeDelegate {
public:
    virtual ~BVPrototypeDelegate() = default;
    virtual void reLoadCollectionViewData() = 0;
    virtual uint64_t viewLoadCnt() const = 0;
};
