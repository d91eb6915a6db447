#pragma once
// One fork of an HFS+ special file (extents overflow, attributes, catalog) read through its extent
// list: the fork's eight extents and, where it has more, the overflow records of the extents tree.

#include <cstdint>
#include <vector>

#include "HFSPlusLib/HFSPlusUtility.h"

class CHFSPlusVolume;

class CHFSPlusRawfile {
public:
    CHFSPlusRawfile(CHFSPlusVolume* volume, uint32_t fileId, const HFSPlusForkData* fork);
    virtual ~CHFSPlusRawfile() = default;
    CHFSPlusRawfile(const CHFSPlusRawfile&) = delete;
    CHFSPlusRawfile& operator=(const CHFSPlusRawfile&) = delete;

    // Bytes of the fork from offset (whole blocks are readable; not clipped at the logical size).
    // Returns the bytes read; fewer on a failure, which is kept as the last error.
    virtual uint64_t Read(uint64_t offset, void* buffer, uint64_t length);
    // Whether the failed read of [offset, offset + length) went unanswered (the device stalled, it did
    // not fail): here, whether the last read did; every read asks the device anew.
    virtual bool IsUnanswered(uint64_t offset, uint64_t length);
    // Lets the reads held for an answer ask the device again; false when none was held.
    virtual bool AskUnansweredAgain() { return false; }

    ResultCode GetLastError() const { return m_lastError; }
    const std::vector<HFSPlusExtent>& Extents() const { return m_extents; }
    // Bytes the extents cover.
    uint64_t ExtentBytes() const;

protected:
    uint64_t ReadFromDisk(uint64_t offset, void* buffer, uint64_t length);

    std::vector<HFSPlusExtent> m_extents;
    ResultCode m_lastError;
    CHFSPlusVolume* m_volume;
    uint32_t m_fileId;
    bool m_lastUnanswered = false;  // the last ReadFromDisk failed after a stall
};
