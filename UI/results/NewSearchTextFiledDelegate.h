#pragma once
// Told by the search box (NewSearchTextFiled) what to search: a text, or none when it was emptied.
#include <QString>
#include <optional>
class NewSearchTextFiledDelegate {
public:
    virtual ~NewSearchTextFiledDelegate() = default;
    virtual void doSearchWithKey(const std::optional<QString>& key) = 0;
};
