#pragma once
// The complete search's reader of folder sectors: gathers consecutive sectors of entries into one
// open run, assembles the entry sets read from them, and joins a set whose entries were split
// between two runs in different places of the device (a folder cluster's end and the folder's next
// cluster elsewhere) by trying each split under the set's checksum.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "exfat/ExFatDirectoryRun.h"
#include "exfat/ExFatEntries.h"

class ExFatDirectoryScanner {
public:
    // Bounds on the sets kept waiting for their other half (oldest out), so garbage costs little.
    static constexpr size_t kMaxWaitingPieces = 256;
    // A half is tried against the latest waiting pieces only: each try checks up to 18 splits under
    // the checksum, and a pattern that makes every sector such a half would otherwise cost thousands
    // of tries a sector (the other half of a real set lies among the few pieces a folder leaves).
    static constexpr size_t kMaxJoinTries = 8;
    static constexpr size_t kTailBytes = 18 * kExFatEntrySize;

    void Init(uint32_t sectorShift, uint64_t deviceSectors);
    // Reads one sector of entries at s; its bytes run on (at least two more sectors) in the buffer so
    // a set crossing into the next sector can be checked. True when the open run should be closed.
    bool ParseSector(int64_t s, std::span<const uint8_t> sectorAndFollowing);
    // Hands over the open run (finalised) when it holds a set or is a root folder; else null.
    std::unique_ptr<ExFatDirectoryRun> CloseRun();
    // The run sector that holds the other half of a set begun in the run at key (-1: none), and the
    // reverse.
    int64_t NextKeyOf(int64_t firstSector) const;
    int64_t PreviousKeyOf(int64_t firstSector) const;
    void Clear();

private:
    // A stream entry; with afterFile (it goes on a File entry), one whose lengths run past the
    // device is taken too, and pastDevice says so.
    bool ParseStream(std::span<const uint8_t> entry, bool afterFile, ExFatStreamEntry* out,
                     bool* pastDevice) const;
    // The secondaries of a set (its bytes from the File entry on) have the types, in-use bit and
    // count a set's secondaries have: a stream entry whose name length the name entries fit.
    bool SecondariesFollow(std::span<const uint8_t> set) const;
    bool HandleCrossingSet(std::span<const uint8_t> bytes, size_t index, int64_t s);
    void MatchTailToHeads(int64_t s, std::span<const uint8_t> bytes);
    bool TryJoinSet(int64_t position, std::span<const uint8_t> head, std::span<const uint8_t> tail);
    ExFatDirectoryRun& OpenRun();
    static void Remember(std::map<int64_t, std::vector<uint8_t>>& pieces, int64_t key,
                         std::vector<uint8_t> bytes);

    ExFatCheckLimits m_limits;
    uint32_t m_sectorSize = 512;
    uint32_t m_entriesPerSector = 16;
    ExFatEntrySetRecord m_set;
    // The bytes of the set being assembled and the checksum its File entry gives, to mark a set
    // whose bytes were changed after it was written.
    std::vector<uint8_t> m_setBytes;
    uint16_t m_setChecksum = 0;
    // Whether the set's checksum holds, when it was worked out over the set's bytes read ahead as
    // its File entry was met (1 holds, 0 fails, -1 not known); and the last such look.
    int8_t m_setChecksumKnown = -1;
    int8_t m_crossingChecksum = -1;
    std::vector<uint8_t> m_joined;  // a set being joined from two pieces
    std::map<int64_t, std::vector<uint8_t>> m_heads;
    std::map<int64_t, std::vector<uint8_t>> m_tails;
    std::map<int64_t, int64_t> m_links;    // head run -> tail run
    std::map<int64_t, int64_t> m_reverse;  // tail run -> head run
    std::unique_ptr<ExFatDirectoryRun> m_open;
};
