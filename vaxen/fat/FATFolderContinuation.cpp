#include "fat/FATFolderContinuation.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <utility>

#include "fat/CFATDirEntry.h"

namespace {

// A long name of 255 characters takes 20 pieces.
constexpr uint32_t kMaxLongNamePieces = 20;

// Clusters an entry's data takes: one for a folder, at least one for a file.
uint64_t ClustersOf(const CFATDirEntry& entry, uint64_t clusterBytes)
{
    if (entry.IsDirectory() || clusterBytes == 0) return 1;
    return std::max<uint64_t>(1, (uint64_t{entry.GetSize()} + clusterBytes - 1) / clusterBytes);
}

// The piece holds the end of its name: the name's zero or the padding after it.
bool HoldsNameEnd(const uint8_t* piece)
{
    static constexpr size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t offset : kOffsets) {
        const uint16_t unit = static_cast<uint16_t>(piece[offset] | (piece[offset + 1] << 8));
        if (unit == 0 || unit == 0xFFFF) return true;
    }
    return false;
}

}  // namespace

uint8_t FATShortNameChecksum(const uint8_t* name11)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

FATFolderClusterTail ReadFATFolderClusterTail(std::span<const uint8_t> cluster, uint64_t clusterBytes)
{
    FATFolderClusterTail tail;
    std::array<uint8_t, kFATDirEntrySize> copy{};
    for (size_t at = 0; at + kFATDirEntrySize <= cluster.size(); at += kFATDirEntrySize) {
        std::copy_n(cluster.begin() + static_cast<std::ptrdiff_t>(at), kFATDirEntrySize, copy.begin());
        CFATDirEntry entry(copy.data());
        if (entry.IsFree() || !entry.IsValid(true)) return FATFolderClusterTail();  // the folder ends here
        if (entry.IsLongNamePiece()) {
            const uint8_t checksum = copy[13];
            if (entry.IsDeleted()) {
                if (tail.deletedDanglingBytes.size() >= kMaxLongNamePieces * kFATDirEntrySize ||
                    (!tail.deletedDanglingBytes.empty() && checksum != tail.deletedDanglingChecksum))
                    tail.deletedDanglingBytes.clear();
                tail.deletedDanglingBytes.insert(tail.deletedDanglingBytes.end(), copy.begin(), copy.end());
                tail.deletedDanglingChecksum = checksum;
            } else {
                tail.deletedDanglingBytes.clear();
            }
            if (entry.IsDeleted() || tail.danglingPieces >= kMaxLongNamePieces ||
                (tail.danglingPieces && checksum != tail.danglingChecksum)) {
                tail.danglingPieces = 0;
                tail.danglingBytes.clear();
                if (entry.IsDeleted()) continue;
            }
            ++tail.danglingPieces;
            tail.danglingBytes.insert(tail.danglingBytes.end(), copy.begin(), copy.end());
            tail.danglingOrdinal = copy[0] & 0x3F;
            tail.danglingChecksum = checksum;
            continue;
        }
        tail.danglingPieces = 0;
        tail.danglingBytes.clear();
        tail.deletedDanglingBytes.clear();
        if (entry.IsVolumeLabel() || entry.IsDotEntry() || entry.IsDotDotEntry()) continue;
        const uint64_t first = entry.GetStartCluster();
        if (first < 2) continue;
        tail.lastFirst = first;
        tail.lastEnd = first + ClustersOf(entry, clusterBytes) - 1;
    }
    tail.full = !cluster.empty();
    return tail;
}

FATFolderClusterHead ReadFATFolderClusterHead(std::span<const uint8_t> cluster, uint64_t clusterBytes)
{
    FATFolderClusterHead head;
    std::array<uint8_t, kFATDirEntrySize> copy{};
    uint8_t pieceChecksum = 0;
    uint8_t lastOrdinal = 0;
    bool begunHere = false;  // the first leading piece is the first of its name
    for (size_t at = 0; at + kFATDirEntrySize <= cluster.size(); at += kFATDirEntrySize) {
        std::copy_n(cluster.begin() + static_cast<std::ptrdiff_t>(at), kFATDirEntrySize, copy.begin());
        CFATDirEntry entry(copy.data());
        if (entry.IsFree() || !entry.IsValid(true)) break;
        if (entry.IsLongNamePiece()) {
            if (head.hasShort) continue;
            const uint8_t ordinal = copy[0] & 0x3F;
            if (head.leadingPieces == 0) {
                head.leadingOrdinal = ordinal;
                pieceChecksum = copy[13];
                head.leadingChecksum = pieceChecksum;
                begunHere = entry.IsDeleted() ? HoldsNameEnd(copy.data()) : (copy[0] & 0x40) != 0;
            } else if (copy[13] != pieceChecksum || ordinal + 1 != lastOrdinal) {
                head.piecesAgree = false;
            }
            if (entry.IsDeleted()) head.piecesAgree = false;
            lastOrdinal = ordinal;
            ++head.leadingPieces;
            continue;
        }
        if (!head.hasShort) {
            head.hasShort = true;
            if (head.leadingPieces && !begunHere)
                head.unprovenLeadingBytes = head.leadingPieces * kFATDirEntrySize;
            head.shortChecksum = FATShortNameChecksum(copy.data());
            if (head.leadingPieces && (pieceChecksum != head.shortChecksum || lastOrdinal != 1))
                head.piecesAgree = false;
        }
        if (entry.IsVolumeLabel() || entry.IsDotEntry() || entry.IsDotDotEntry()) continue;
        const uint64_t first = entry.GetStartCluster();
        if (first < 2) continue;
        head.firstFirst = first;
        head.firstEnd = first + ClustersOf(entry, clusterBytes) - 1;
        break;
    }
    return head;
}

bool LongNameCrossesInto(const FATFolderClusterTail& tail, const FATFolderClusterHead& head)
{
    if (!tail.full || tail.danglingPieces == 0 || !head.hasShort || !head.piecesAgree) return false;
    if (tail.danglingChecksum != head.shortChecksum) return false;
    return head.leadingPieces == 0 ? tail.danglingOrdinal == 1
                                   : head.leadingOrdinal + 1 == tail.danglingOrdinal;
}

bool AllocatedBetween(const FATFolderClusterTail& tail, uint64_t c, const FATFolderClusterHead& head)
{
    if (!tail.full || tail.lastFirst == 0 || head.firstFirst == 0) return false;
    return (tail.lastEnd + 1 == c && head.firstFirst == c + 1) ||
           (tail.lastEnd + 1 == head.firstFirst && head.firstEnd + 1 == c);
}

bool FilesRunOnAcross(const FATFolderClusterTail& tail, uint64_t c, const FATFolderClusterHead& head)
{
    if (!tail.full || tail.lastFirst == 0 || head.firstFirst == 0) return false;
    return tail.lastEnd + 1 == head.firstFirst && head.firstEnd < c;
}

FATFolderContinuation::FATFolderContinuation(std::set<uint64_t> firstClusters)
    : m_folderClusters(std::move(firstClusters))
{
}

void FATFolderContinuation::AddFolder(uint64_t folder, uint64_t cluster, const FATFolderClusterTail& tail)
{
    if (!tail.full || tail.lastFirst == 0) return;
    m_folders[folder] = Folder{cluster, tail};
    m_byLastEnd.emplace(tail.lastEnd, folder);
    m_byCluster[cluster] = folder;
}

bool FATFolderContinuation::Link(uint64_t c, const FATFolderClusterHead& head,
                                 const FATFolderClusterTail& nextTail, uint64_t* folder,
                                 std::vector<uint8_t>* dangling)
{
    // A folder that may have asked for cluster c: it is full, its last file was given clusters
    // before c, and no folder cluster known for sure (a first cluster, or a later one linked) was
    // handed out since, other than its own last one. Those ends lie at or above the second-last
    // such cluster below c. (A cluster of file data may look like folder entries, so a later
    // cluster not linked proves nothing.)
    auto below = m_folderClusters.lower_bound(c);
    uint64_t from = 0;
    for (int i = 0; i < 2 && below != m_folderClusters.begin(); ++i) from = *--below;
    uint64_t found = 0;
    std::set<uint64_t> asking;
    std::vector<uint64_t> fitting;  // those of them whose files place c
    bool fits = false;
    for (auto it = m_byLastEnd.lower_bound(from); it != m_byLastEnd.end() && it->first < c; ++it) {
        auto known = m_folders.find(it->second);
        // The index keeps the ends a folder has moved past; only its end as it stands counts.
        if (known == m_folders.end() || known->second.tail.lastEnd != it->first) continue;
        if (!asking.insert(it->second).second) continue;
        const Folder& candidate = known->second;
        auto since = m_folderClusters.upper_bound(candidate.tail.lastEnd);
        if (since != m_folderClusters.end() && *since == candidate.cluster) ++since;
        if (since != m_folderClusters.end() && *since < c) continue;
        found = it->second;
        // The files' clusters decide; a long name left open at the folder's end must go on here.
        fits = (AllocatedBetween(candidate.tail, c, head) || FilesRunOnAcross(candidate.tail, c, head)) &&
               (candidate.tail.danglingPieces == 0 || LongNameCrossesInto(candidate.tail, head));
        if (fits) fitting.push_back(found);
    }
    // A subfolder written inside its folder (a copy of a tree): the folder goes on only once the
    // subfolder is written, so a folder above the one folder whose files place c does not compete
    // for it when its own files do not.
    if (asking.size() > 1 && fitting.size() == 1 &&
        std::all_of(asking.begin(), asking.end(), [&](uint64_t other) {
            return other == fitting.front() || BelongsBelow(fitting.front(), other);
        })) {
        asking = {fitting.front()};
        found = fitting.front();
        fits = true;
    }
    // None may have asked by its files: a copy of many files at once hands the folder its later
    // clusters one after another once the files are written, so the folder whose last known cluster
    // is the last folder cluster known before c may go on in c when the files run on across.
    auto previous = m_folderClusters.lower_bound(c);
    if (asking.empty() && previous != m_folderClusters.begin()) {
        auto last = m_byCluster.find(*std::prev(previous));
        if (last != m_byCluster.end()) {
            auto known = m_folders.find(last->second);
            if (known != m_folders.end() && known->second.cluster == last->first) {
                asking.insert(last->second);
                found = last->second;
                fits =
                    FilesRunOnAcross(known->second.tail, c, head) &&
                    (known->second.tail.danglingPieces == 0 || LongNameCrossesInto(known->second.tail, head));
            }
        }
    }
    // A folder copied with its subfolders was given their clusters before its own later ones.
    if (asking.size() != 1 || !fits) {
        const uint64_t across = FolderAcrossItsSubfolders(c, head);
        if (across == 0) return false;
        found = across;
    }
    *folder = found;
    m_folderClusters.insert(c);
    m_linkedTo[c] = found;
    const FATFolderClusterTail& before = m_folders[found].tail;
    if (LongNameCrossesInto(before, head)) {
        *dangling = before.danglingBytes;
    } else if (before.danglingPieces == 0 && !before.deletedDanglingBytes.empty() && head.hasShort &&
               head.leadingPieces != 0 && head.unprovenLeadingBytes != 0 &&
               head.leadingChecksum == before.deletedDanglingChecksum) {
        *dangling = before.deletedDanglingBytes;
    } else {
        dangling->clear();
    }
    if (nextTail.full && nextTail.lastFirst != 0) {
        m_folders[found] = Folder{c, nextTail};
        m_byLastEnd.emplace(nextTail.lastEnd, found);
        m_byCluster[c] = found;
    } else {
        m_folders.erase(found);  // the folder ends in c, or shows nothing to go on from
    }
    return true;
}

bool FATFolderContinuation::BelongsBelow(uint64_t cluster, uint64_t folder) const
{
    auto linked = m_linkedTo.find(cluster);
    uint64_t at = linked != m_linkedTo.end() ? linked->second : cluster;
    // Up the parents from the cluster's folder; a tree deeper than this is not followed.
    for (int depth = 0; depth < 64; ++depth) {
        auto parent = m_parents.find(at);
        if (parent == m_parents.end() || parent->second == at) return false;
        at = parent->second;
        if (at == folder) return true;
    }
    return false;
}

uint64_t FATFolderContinuation::FolderAcrossItsSubfolders(uint64_t c, const FATFolderClusterHead& head) const
{
    // Every folder still open is looked at; a volume of very many open folders is not worth it.
    constexpr size_t kMaxOpenFolders = 4096;
    if (m_parents.empty() || m_folders.size() > kMaxOpenFolders) return 0;
    uint64_t found = 0;
    for (const auto& [id, candidate] : m_folders) {
        const FATFolderClusterTail& tail = candidate.tail;
        if (tail.lastEnd >= c || candidate.cluster >= c) continue;
        if (!(AllocatedBetween(tail, c, head) || FilesRunOnAcross(tail, c, head))) continue;
        if (tail.danglingPieces != 0 && !LongNameCrossesInto(tail, head)) continue;
        bool onlyBelow = true;
        bool anyBelow = false;
        for (auto it = m_folderClusters.upper_bound(tail.lastEnd); it != m_folderClusters.end() && *it < c;
             ++it) {
            if (*it == candidate.cluster) continue;
            if (!BelongsBelow(*it, id)) {
                onlyBelow = false;
                break;
            }
            anyBelow = true;
        }
        if (!onlyBelow || !anyBelow) continue;
        if (found != 0) return 0;  // two folders fit: neither is taken
        found = id;
    }
    return found;
}
