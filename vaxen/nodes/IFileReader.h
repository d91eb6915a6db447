#pragma once
// Reader of one found file's stored bytes.

#include <cstdint>

// *readError after a failed Read: the device could not read the bytes, or (some of) them lie past the
// device's end, so they are missing rather than unreadable.
constexpr uint32_t kFileReadDeviceError = 0xFFFFFFFF;
constexpr uint32_t kFileReadPastDeviceEnd = 0xFFFFFFFE;

class IFileReader {
public:
    virtual ~IFileReader() = default;
    // Copies at most length bytes of the file from offset into buffer and never writes past
    // buffer + length. Any offset works. Returns the number of bytes delivered (cut at the file's
    // end), 0 on failure; a failed device read sets *readError to kFileReadDeviceError (or
    // kFileReadPastDeviceEnd, when the bytes reach past the device's end) when given.
    virtual uint32_t Read(int64_t offset, void* buffer, uint32_t length, uint32_t* readError) = 0;
    // An independent reader of the same file (sharing its device and node, with a place in the
    // file's runs of its own, so it may read while this one does, from another thread), owned by
    // the caller; null when memory is short.
    virtual IFileReader* Clone() = 0;
    virtual uint64_t GetSize() = 0;
    virtual uint32_t IsCompressed() = 0;
    // Destroys the reader. Callers check for null first.
    virtual void Release() = 0;
};
