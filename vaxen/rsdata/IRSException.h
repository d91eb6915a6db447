#pragma once
// What the scan-result container throws: a small numeric code (see CRSData.h). The container is the
// only part of the engine that throws; callers catch around a whole save or restore.

#include <cstdint>

class IRSException {
public:
    virtual ~IRSException() = default;
    virtual uint32_t GetErrorCode() const = 0;
};

enum RSDataError : uint32_t {
    kRSErrorBadHeaderField = 2,  // kind above 4 or text length above 100
    kRSErrorWrongMode = 3,       // a read operation on a writing container, or the reverse
    kRSErrorShortRead = 5,       // the file ended inside the block
    kRSErrorBlockWrite = 6,      // a block header could not be written
    kRSErrorNoSuchBlock = 7,     // no block with the tag
    kRSErrorNoBlockOpen = 8,     // a block operation without an open block
};
