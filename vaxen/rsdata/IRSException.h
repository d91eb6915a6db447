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

// The code in words for a log line ("the file ended inside the block"); "unknown container error"
// for any other number.
inline const char* DescribeRSError(uint32_t code)
{
    switch (code) {
        case kRSErrorBadHeaderField:
            return "a block header holds a kind or text length no writer makes";
        case kRSErrorWrongMode:
            return "a read on a container open for writing, or the reverse";
        case kRSErrorShortRead:
            return "the file ended inside a block";
        case kRSErrorBlockWrite:
            return "a block header could not be written";
        case kRSErrorNoSuchBlock:
            return "a block the file must hold is missing";
        case kRSErrorNoBlockOpen:
            return "a block operation without an open block";
        default:
            return "unknown container error";
    }
}
