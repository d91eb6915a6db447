#pragma once
// One file-system recogniser, made for one device and one start sector. The
// recogniser does not own the device; it is owned by whoever made it (normally
// the volume-analysis controller) and deleted through its virtual destructor.

#include <cstdint>

#include "devices/FileSystemType.h"

class IVolumeAnalyze {
public:
    virtual ~IVolumeAnalyze() = default;

    // The kind of the recognised volume; kFileSystemUnknown when nothing was recognised.
    virtual FileSystemType GetFileSystemType() = 0;
    // Size of the volume in device sectors.
    virtual uint64_t GetSectorCount() = 0;
    // Copies the volume name into the caller's buffer, at most size bytes. The
    // caller zero-fills the buffer first; a recogniser without a name leaves it
    // untouched. The text written is UTF-8; whether it is terminated within size
    // bytes depends on the recogniser (the callers pass 100 bytes, more than any
    // name a recogniser gives, so the zeroed tail terminates it).
    virtual void GetVolumeName(char* buffer, int32_t size) = 0;
};
