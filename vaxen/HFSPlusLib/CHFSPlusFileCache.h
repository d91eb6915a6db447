#pragma once
// A special file's fork (the catalog) read through a few segments of it held in memory, so that the
// walks and keyed searches of its B-tree read many nodes per device read without holding the whole
// fork: a catalog can be hundreds of MiB, and a quick scan holds one node per file beside it. The
// fork is cut into aligned segments of kHFSForkSegmentBytes (or one allocation block, when larger);
// the last kHFSForkSegments segments read stay in memory, the one used longest ago making room (a
// fork of fewer segments is held whole, in no more room than it takes). A walk in node order reads
// each segment once; a keyed search (the deep scan makes one per record it finds) finds the root and
// index nodes it shares with the searches before it still held.
//
// Blocks that cannot be read are held as unreadable: a read that meets them gives the bytes before
// them and fails, and the device is not asked for them again (a stalling device costs its time-out
// once per block, not once per walk). Blocks whose reads went unanswered (the device stalled there, it
// did not fail) are held apart and refused the same way until AskUnansweredAgain: the walk asks them
// again once the device answers.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "HFSPlusLib/CHFSPlusRawfile.h"

constexpr uint64_t kHFSForkSegmentBytes = uint64_t{32} << 10;
constexpr uint32_t kHFSForkSegments = 8;

class CHFSPlusFileCache : public CHFSPlusRawfile {
public:
    CHFSPlusFileCache(CHFSPlusVolume* volume, uint32_t fileId, const HFSPlusForkData* fork);
    uint64_t Read(uint64_t offset, void* buffer, uint64_t length) override;
    // Whether fork bytes [offset, offset + length) touch a block held for an answer.
    bool IsUnanswered(uint64_t offset, uint64_t length) override;
    // Forgets the blocks held for an answer (and the segments read around them), so that the next
    // reads of them ask the device again. False when none was held.
    bool AskUnansweredAgain() override;
    // Whether any block is held for an answer.
    bool HasUnanswered();

private:
    struct Segment {
        uint64_t start = 0;
        uint64_t size = 0;  // 0: holds nothing
        uint64_t lastUse = 0;
    };
    // The held segment of the fork byte offset, read into the slot used longest ago when not held.
    uint32_t SegmentOf(uint64_t offset);
    // Fork bytes [from, from + n) into out (block-aligned), the known unreadable blocks not asked
    // for; blocks that fail now (read again block by block) join them, zeroed.
    void ReadBlocks(uint64_t from, uint64_t n, uint8_t* out);
    void ReadWithFallback(uint64_t from, uint64_t n, uint8_t* out);
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // [from, to) fork bytes, in order
    static void AddRange(Ranges* ranges, uint64_t from, uint64_t to);
    // The first range of either list that ends after at and begins before end; null when none does.
    const std::pair<uint64_t, uint64_t>* FirstRefused(uint64_t at, uint64_t end) const;

    std::mutex m_lock;                   // the segments and the two lists
    std::unique_ptr<uint8_t[]> m_bytes;  // m_slots x m_segmentBytes, made on the first read
    std::array<Segment, kHFSForkSegments> m_segments{};
    uint64_t m_segmentBytes = 0;
    uint32_t m_slots = 0;  // segments held at once: kHFSForkSegments, or fewer when the fork has fewer
    uint64_t m_uses = 0;
    uint64_t m_forkSize = 0;  // 0: every read goes to the disk
    Ranges m_unreadable;      // failed
    Ranges m_unanswered;      // stalled: refused until AskUnansweredAgain
};
