#pragma once
// Told by the search box (NewSearchTextField) what to search: a text, or none when it was emptied.
#include <QString>
#include <optional>
class NewSearchTextFieldDelegate {
public:
    virtual ~NewSearchTextFieldDelegate() = default;
    virtual void doSearchWithKey(const std::optional<QString>& key) = 0;
};
