#pragma once
// Told by a grid item that its check box was clicked, with the item's position in the grid.
#include <cstdint>
class QVResultGridItemDelegate {
public:
    virtual ~QVResultGridItemDelegate() = default;
    virtual void doSelectItem(int64_t index) = 0;
};
