#pragma once
// Told by a grid cell (BVView) after its check box changed a file's state.
class BVViewDelegate {
public:
    virtual ~BVViewDelegate() = default;
    virtual void reLoadItemData() = 0;
};
