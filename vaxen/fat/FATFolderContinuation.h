#pragma once
// Links a later cluster of a folder to the folder when the table no longer chains them (a quick
// format cleared the table, or the folder was deleted), from what the volume itself shows and never
// from the files' content: the clusters of the file named last before the break and of the file
// named first after it lie right before and after the later cluster, in either order, as a volume
// hands out free clusters while a folder fills (each new folder cluster is taken between two
// files' clusters). A copy of many files at once writes the files first and the folder's later
// clusters after them all: then the file named first after the break lies right after the file
// named last before it, and the later cluster after both. A long name left open at the end of the folder's
// last known cluster must go on at the start of the later one (the pieces' ordinals go on and their checksum
// is the short entry's); it is then read whole. A later cluster that fits more than one folder, or none, is
// not linked: a file left among the lost files is better than a file put in another folder.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

// What one folder cluster shows at its end.
struct FATFolderClusterTail {
    bool full = false;            // no end-of-folder entry: the folder may go on
    uint64_t lastFirst = 0;       // clusters of the last entry naming a cluster (0: none)
    uint64_t lastEnd = 0;         // its last cluster (first + clusters its size takes - 1)
    uint32_t danglingPieces = 0;  // long-name pieces after the last short entry
    uint8_t danglingOrdinal = 0;  // the ordinal (without 0x40) of the last of them
    uint8_t danglingChecksum = 0;
    std::vector<uint8_t> danglingBytes;  // those pieces, which begin the next cluster's first name
    // The same for the pieces of a deleted name (their ordinals are gone, their checksum stays).
    std::vector<uint8_t> deletedDanglingBytes;
    uint8_t deletedDanglingChecksum = 0;
};

// What a later cluster shows at its start.
struct FATFolderClusterHead {
    uint32_t leadingPieces = 0;  // long-name pieces before the first short entry
    uint8_t leadingOrdinal = 0;  // the ordinal of the first of them
    bool piecesAgree = true;     // the leading pieces carry the short entry's checksum, ordinals down to 1
    bool hasShort = false;
    uint8_t shortChecksum = 0;  // of the first short entry's 11 name bytes
    uint64_t firstFirst = 0;    // clusters of the first entry naming a cluster (0: none)
    uint64_t firstEnd = 0;
    uint8_t leadingChecksum = 0;  // the checksum the first leading piece carries
    // Bytes of the leading pieces when the first of them cannot be shown to begin its name (its
    // ordinal lacks the last-piece flag, or a deleted one holds no end of the name): the name's
    // other pieces lie at the end of a cluster before, and these alone would give part of it.
    uint32_t unprovenLeadingBytes = 0;
};

// The checksum a long name's pieces carry for their short entry.
uint8_t FATShortNameChecksum(const uint8_t* name11);

FATFolderClusterTail ReadFATFolderClusterTail(std::span<const uint8_t> cluster, uint64_t clusterBytes);
FATFolderClusterHead ReadFATFolderClusterHead(std::span<const uint8_t> cluster, uint64_t clusterBytes);

// The long name crossing the break fits (ordinals and checksum agree).
bool LongNameCrossesInto(const FATFolderClusterTail& tail, const FATFolderClusterHead& head);
// The later cluster c sits between the files named on either side of the break.
bool AllocatedBetween(const FATFolderClusterTail& tail, uint64_t c, const FATFolderClusterHead& head);
// The files named on either side of the break lie one right after the other, and the later cluster
// c after them both: a copy of many files at once writes the files first and the folder's later
// clusters after them.
bool FilesRunOnAcross(const FATFolderClusterTail& tail, uint64_t c, const FATFolderClusterHead& head);

// The folders whose chain broke, by their last known cluster; each link moves a folder's end on.
class FATFolderContinuation {
public:
    // The first clusters of the volume's folders (those that begin with "." and "..").
    explicit FATFolderContinuation(std::set<uint64_t> firstClusters);
    // The folder (by first cluster) whose ".." names parent. A folder copied with its subfolders
    // (mcopy -s, a drag of a tree) takes its later clusters after the subfolders' clusters: those
    // do not stop it from going on.
    void SetParent(uint64_t folder, uint64_t parent) { m_parents[folder] = parent; }
    // A folder (any caller's id) whose last known cluster is cluster, showing tail.
    void AddFolder(uint64_t folder, uint64_t cluster, const FATFolderClusterTail& tail);
    // The one folder that later cluster c (starting as head shows) continues, or false when none
    // fits or more than one folder may have asked for c (folders written in turns; a folder above
    // the one whose files place c, whose own files do not, waits for it and does not count). Later clusters
    // are offered in ascending order. On true, the folder's end moves to c, which shows nextTail at
    // its end, and *dangling holds the long-name pieces that begin c's first name at the folder's
    // previous end (empty when no name crosses): a live name's when ordinals and checksum agree, a
    // deleted name's when its checksum is the one c's leading pieces carry.
    bool Link(uint64_t c, const FATFolderClusterHead& head, const FATFolderClusterTail& nextTail,
              uint64_t* folder, std::vector<uint8_t>* dangling);

private:
    struct Folder {
        uint64_t cluster = 0;  // its last known cluster
        FATFolderClusterTail tail;
    };
    std::set<uint64_t> m_folderClusters;  // first clusters and the later clusters linked
    std::map<uint64_t, Folder> m_folders;
    std::multimap<uint64_t, uint64_t> m_byLastEnd;  // folders by the last cluster of their last file
    std::map<uint64_t, uint64_t> m_byCluster;       // folders by their last known cluster
    std::map<uint64_t, uint64_t> m_parents;         // folders' parents, by first cluster
    std::map<uint64_t, uint64_t> m_linkedTo;        // later clusters linked, and their folders

    // The folder cluster belongs to a folder below folder (its first cluster, or a later one linked).
    bool BelongsBelow(uint64_t cluster, uint64_t folder) const;
    // The one folder whose files run on across to c, or whose files c sits between, with only its
    // own subfolders' clusters handed out since its last file (0 when none or more than one fits).
    uint64_t FolderAcrossItsSubfolders(uint64_t c, const FATFolderClusterHead& head) const;
};
