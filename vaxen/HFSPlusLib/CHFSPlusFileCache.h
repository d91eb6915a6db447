#pragma once
// A special file's fork (the catalog) read through a window of consecutive bytes held in memory, so
// that the walks of its B-tree read many nodes per device read without holding the whole fork: a
// catalog can be hundreds of MiB, and a quick scan holds one node per file beside it. A read inside
// the window is a copy from memory. A read at or shortly past the window's end (a walk in node
// order: the free-space scan, a leaf chain laid out in order) moves the window on by its full size;
// a read elsewhere (a keyed search, a leaf out of order) moves it there with a small window, so that
// such a read costs little more than its node. Windows start and end on allocation blocks.
//
// Blocks that cannot be read are held as unreadable: a read that meets them gives the bytes before
// them and fails, and the device is not asked for them again (a stalling device costs its time-out
// once per block, not once per walk).

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "HFSPlusLib/CHFSPlusRawfile.h"

constexpr uint64_t kHFSForkWindowBytes = uint64_t{256} << 10;      // a walk in node order
constexpr uint64_t kHFSForkSmallWindowBytes = uint64_t{64} << 10;  // a read elsewhere

class CHFSPlusFileCache : public CHFSPlusRawfile {
public:
    CHFSPlusFileCache(CHFSPlusVolume* volume, uint32_t fileId, const HFSPlusForkData* fork);
    uint64_t Read(uint64_t offset, void* buffer, uint64_t length) override;

private:
    // Moves the window to the block holding offset, for a read of length bytes from there.
    void MoveWindow(uint64_t offset, uint64_t length);
    // Fork bytes [from, from + n) into out (block-aligned), the known unreadable blocks not asked
    // for; blocks that fail now (read again in pieces, then block by block) join them, zeroed.
    void ReadBlocks(uint64_t from, uint64_t n, uint8_t* out);
    void ReadWithFallback(uint64_t from, uint64_t n, uint8_t* out);
    void AddUnreadable(uint64_t from, uint64_t to);

    std::mutex m_lock;  // the window and the unreadable list
    std::unique_ptr<uint8_t[]> m_window;
    uint64_t m_windowCapacity = 0;
    uint64_t m_windowStart = 0;
    uint64_t m_windowSize = 0;                                // bytes the window holds
    uint64_t m_forkSize = 0;                                  // 0: every read goes to the disk
    std::vector<std::pair<uint64_t, uint64_t>> m_unreadable;  // [from, to) fork bytes, in order
};
