#pragma once
// The carver's walk of a file type run over the bytes of one file as its file system gives them: the
// check that a deleted file read from where its entry points holds one file of its type, as long as
// its recorded size, and not a piece of it followed by another file's bytes (a file that was stored
// in pieces, read as one).
//
// The header checks and walks are the carver's own (the carved-file type catalogue); fresh analyser
// objects serve each check, so a check never shares one with a scan.

#include <cstdint>
#include <functional>

enum class RawWalkVerdict {
    kNoWalk,     // no analyser claims the first sector, the copy cannot be read back, or the walk was
                 // stopped
    kAgrees,     // the walk ends at the recorded size, or before it without meeting another file
    kDisagrees,  // the walk breaks, ends past the recorded size, or meets another file's header (any
                 // type when it ended early, the file's own type wherever it ended)
};

// Sectors of one block of the walk: the copy is read back a block at a time, and the walk holds two
// blocks (the one in hand and the one before it) whatever the file's size.
constexpr uint64_t kWalkBlockSectors = 2048;

// Walks the size bytes read through pread from fd (from offset 0; sectors of 512 bytes, zeros past the
// end). The walk reads at most size bytes and the zeros after them, blockSectors at a time (at most
// kWalkBlockSectors; fewer only to show a walk across many blocks). goOn, when given, is asked before
// each block: false stops the walk (kNoWalk).
RawWalkVerdict WalkFileStructure(int fd, uint64_t size, const std::function<bool()>& goOn = {},
                                 uint64_t blockSectors = kWalkBlockSectors);
