#pragma once
// The carver's walk of a file type run over the bytes of one file as its file system gives them: the
// check that a deleted file read from where its entry points holds one file of its type, as long as
// its recorded size, and not a piece of it followed by another file's bytes (a file that was stored
// in pieces, read as one).
//
// The header checks and walks are the carver's own (the carved-file type catalogue); fresh analyser
// objects serve each check, so a check never shares one with a scan.

#include <cstdint>

enum class RawWalkVerdict {
    kNoWalk,     // no analyser claims the first sector, or the file is too large to walk
    kAgrees,     // the walk ends at the recorded size, or before it without meeting another file
    kDisagrees,  // the walk breaks, ends past the recorded size, or meets another file's header (any
                 // type when it ended early, the file's own type wherever it ended)
};

// Files larger than this are not walked (their bytes would be read a second time).
constexpr uint64_t kMaxWalkedFileBytes = uint64_t{64} << 20;

// Walks the size bytes read through pread from fd (from offset 0; sectors of 512 bytes, zeros past the
// end). The walk reads at most size bytes and the zeros after them.
RawWalkVerdict WalkFileStructure(int fd, uint64_t size);
