#pragma once
// Optional interface of a tree sink (IDirectoryTree), beside IHandedNodeGuard.
//
// The builder hands files over only once they can be linked under their folders; a deep scan links
// most of them at its end. A sink that also derives from IFoundFileCounter learns of every file the
// builder keeps as it keeps it, with the bytes it holds, so the pages can say how many were found, and
// how large they are, while the scan still runs. Called on the scan's worker thread; the sink only
// counts and returns at once.

#include <cstdint>

class IFoundFileCounter {
public:
    virtual ~IFoundFileCounter() = default;
    virtual void NoteFilesFound(uint64_t files, uint64_t bytes) = 0;
};
