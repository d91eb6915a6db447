#pragma once
// The five process-wide extension lists of the categories with bits 1, 2, 4, 8 and 16: extensions
// without dots separated by ';' (e.g. "jpg;png;gif"). The bridge fills them from the FileType
// property list at start-up. Each change raises a version number; the category filter reloads its
// table whenever the version differs from the one it was built with, so lists set after the filter
// was first made still reach it.

#include <array>
#include <cstdint>
#include <string>

constexpr uint32_t kCategoryListCount = 5;

// Index 0..4; other indexes are ignored. Thread-safe.
void SetCategoryExtensionList(uint32_t index, const std::string& extensions);
std::string GetCategoryExtensionList(uint32_t index);
uint64_t GetCategoryExtensionListsVersion();

// All five lists and their version, taken at one moment.
struct CategoryExtensionListsSnapshot {
    std::array<std::string, kCategoryListCount> lists;
    uint64_t version = 0;
};
CategoryExtensionListsSnapshot GetCategoryExtensionLists();
