#pragma once
// A small deterministic writer of HFS+ and HFSX volumes for the tests, from the published format
// (TN1150): header and alternate header, allocation bitmap, extents overflow, catalog and attributes
// B-trees (header, index and leaf nodes), files in one or many extents, decmpfs-compressed files of
// every kind, and a journal whose one transaction holds older catalog and attributes leaves that
// still describe deleted files. Debian has no HFS+ formatter: the tests check every image written
// here with sleuthkit and libfshfs before the engine reads it.

#include <cstdint>
#include <string>
#include <vector>

namespace hfstest {

struct HfsFile {
    std::string path;  // "folder/sub/name"; folders are made as needed
    std::vector<uint8_t> data;
    uint32_t compression = 0;  // 0, or decmpfs type 3, 4, 7 or 8
    bool storedRaw = false;    // compressed kinds: chunks stored with the "uncompressed" marker
    uint32_t fragments = 1;    // data extents, one block apart (more than 8 need overflow records)
    bool deleted = false;      // only the journal's older leaves still hold it (journaled volumes)
};

struct HfsImageOptions {
    uint32_t blockSize = 4096;
    uint32_t totalBlocks = 2048;
    bool hfsx = false;  // signature HX, binary name order (compare type 0xBC)
    bool journaled = false;
    uint32_t nodeSize = 4096;
    std::string volumeName = "Generated";
    uint32_t createDate = 0xE0000000;  // HFS+ seconds since 1904
    uint64_t volumeId = 0x1122334455667788ULL;
    // Journal byte at which the transaction starts (0: right after the journal header); a value near
    // the journal's end makes the transaction wrap round to the header's end.
    uint32_t journalTransactionAt = 0;
};

std::vector<uint8_t> MakeHfsImage(const HfsImageOptions& options, const std::vector<HfsFile>& files);

// An LZVN stream of data (literal runs and back references), ending with the end-of-stream opcode.
std::vector<uint8_t> EncodeLzvn(const std::vector<uint8_t>& data);

}  // namespace hfstest
