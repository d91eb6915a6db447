#pragma once
// The process-wide category filter and present-file switch.
//
// Category bits: 1, 2, 4, 8, 16 for the extensions of CategoryExtensionLists 0 to 4, 32 for every
// other file (also files without an extension). Folders always match.

#include <cstdint>

class IFileNode;

class IRecoveryFilter {
public:
    virtual ~IRecoveryFilter() = default;
    // The present-file switch is not 0. While it is 0, files that are not deleted stay out of the
    // result trees.
    virtual bool IsEnabled() = 0;
    // Set before each scan: 1 for a deep scan; for a quick scan 0 on a whole disk or a mounted
    // volume, else 2.
    virtual void SetEnabled(uint32_t value) = 0;
    // False for null; true when no category is selected, for a folder, or when the node's category
    // is selected.
    virtual bool Match(IFileNode* node) = 0;
    // Mask of category bits; 127, 0 and 64 select nothing (everything matches).
    virtual void SetCategories(uint32_t mask) = 0;
    virtual uint32_t GetCategoryBit(IFileNode* node) = 0;
    // Does nothing: the filter lives until the process ends.
    virtual void Release() = 0;
};

// The process-wide CRecoveryFilter, made on first use and never destroyed, so threads still running
// at exit can use it.
IRecoveryFilter* GetRecoveryFilter();
