#include "exfat/ExFatDirectoryScanner.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

void ExFatDirectoryScanner::Init(uint32_t sectorShift, uint64_t deviceSectors)
{
    Clear();
    m_limits.sectorShift = sectorShift;
    m_limits.clusterShift = 25;  // the cluster size is not known yet
    m_limits.deviceSectors = deviceSectors;
    m_sectorSize = 1u << sectorShift;
    m_entriesPerSector = m_sectorSize / kExFatEntrySize;
}

void ExFatDirectoryScanner::Clear()
{
    m_heads.clear();
    m_tails.clear();
    m_links.clear();
    m_reverse.clear();
    m_open.reset();
    m_set.Clear();
    m_setBytes.clear();
}

ExFatDirectoryRun& ExFatDirectoryScanner::OpenRun()
{
    if (!m_open) m_open = std::make_unique<ExFatDirectoryRun>();
    return *m_open;
}

std::unique_ptr<ExFatDirectoryRun> ExFatDirectoryScanner::CloseRun()
{
    if (!m_open || !(m_open->HasSets() || m_open->IsRoot())) return nullptr;
    m_open->Finalize(m_limits.sectorShift);
    return std::move(m_open);
}

int64_t ExFatDirectoryScanner::NextKeyOf(int64_t firstSector) const
{
    auto it = m_links.find(firstSector);
    return it == m_links.end() ? -1 : it->second;
}

int64_t ExFatDirectoryScanner::PreviousKeyOf(int64_t firstSector) const
{
    auto it = m_reverse.find(firstSector);
    return it == m_reverse.end() ? -1 : it->second;
}

void ExFatDirectoryScanner::Remember(std::map<int64_t, std::vector<uint8_t>>& pieces, int64_t key,
                                     std::vector<uint8_t> bytes)
{
    if (pieces.size() >= kMaxWaitingPieces && !pieces.count(key)) pieces.erase(pieces.begin());
    pieces[key] = std::move(bytes);
}

namespace {

// The types an accepted entry can start with.
bool CanStartEntry(uint8_t type)
{
    switch (type) {
        case kExFatTypeBitmap:
        case kExFatTypeUpcase:
        case kExFatTypeLabel:
        case kExFatTypeLabel & 0x7F:
        case kExFatTypeFile:
        case kExFatTypeFile & 0x7F:
        case kExFatTypeStream:
        case kExFatTypeStream & 0x7F:
        case kExFatTypeName:
        case kExFatTypeName & 0x7F:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool ExFatDirectoryScanner::ParseStream(std::span<const uint8_t> entry, bool afterFile, ExFatStreamEntry* out,
                                        bool* pastDevice) const
{
    *pastDevice = false;
    if (ParseExFatStreamEntry(entry, m_limits, out) == ParseResult::kValid) return true;
    if (!afterFile) return false;
    // A stream entry that follows a File entry and whose only fault is a length past the device
    // (bit rot in DataLength, a size written wrong) is the file's: the set is kept, its length
    // doubted, and the sets after it in the sector are still read.
    ExFatCheckLimits loose = m_limits;
    loose.takeLengthsPastDevice = true;
    if (ParseExFatStreamEntry(entry, loose, out) != ParseResult::kValid) return false;
    *pastDevice = true;
    return true;
}

bool ExFatDirectoryScanner::ParseSector(int64_t s, std::span<const uint8_t> bytes)
{
    if (bytes.empty() || !CanStartEntry(bytes[0])) {
        // Most sectors of a disk: no entry at all, so the sector only ends the open run.
        if (m_open && !m_open->HasSets() && (m_open->firstSector >= 0 || m_open->flags != 0))
            *m_open = ExFatDirectoryRun();
        return true;
    }
    ExFatDirectoryRun& run = OpenRun();
    uint32_t accepted = 0, acceptedAfterDamage = 0;
    bool stopped = false, damaged = false;
    bool bitmapSeen = false, upcaseSeen = false, labelSeen = false;
    for (uint32_t i = 0; i < m_entriesPerSector && !stopped; ++i) {
        const std::span<const uint8_t> entry = bytes.subspan(size_t{i} * kExFatEntrySize, kExFatEntrySize);
        const uint8_t type = entry[0];
        bool ok = true;
        switch (type) {
            case kExFatTypeBitmap:
            case kExFatTypeUpcase: {
                ExFatSystemEntry system;
                const bool bitmap = type == kExFatTypeBitmap;
                if ((bitmap ? bitmapSeen : upcaseSeen) ||
                    (bitmap ? ParseExFatBitmapEntry(entry, m_limits, &system)
                            : ParseExFatUpcaseEntry(entry, m_limits, &system)) != ParseResult::kValid) {
                    ok = false;
                    break;
                }
                run.clusterLimit = std::max(run.clusterLimit, system.firstCluster + 1);
                if (bitmap) {
                    bitmapSeen = true;
                    run.flags |= kExFatRunBitmap;
                    run.bitmapClusters = static_cast<uint32_t>(system.dataLength * 8);
                    run.bitmapFirstCluster = system.firstCluster;
                    run.bitmapLength = system.dataLength;
                } else {
                    upcaseSeen = true;
                    run.flags |= kExFatRunUpcase;
                    run.upcaseCluster = system.firstCluster;
                    run.upcaseLength = system.dataLength;
                }
                break;
            }
            case kExFatTypeLabel:
            case kExFatTypeLabel & 0x7F:
                if ((type == kExFatTypeLabel && labelSeen) ||
                    ParseExFatLabelEntry(entry) != ParseResult::kValid) {
                    ok = false;
                    break;
                }
                if (type == kExFatTypeLabel) labelSeen = true;
                run.flags |= kExFatRunLabel;
                break;
            case kExFatTypeFile:
            case kExFatTypeFile & 0x7F: {
                ExFatFileEntry file;
                if (ParseExFatFileEntryInFolder(entry, &file) != ParseResult::kValid) {
                    ok = false;
                    break;
                }
                if (HandleCrossingSet(bytes, i, s)) {
                    ++accepted;
                    stopped = true;  // the rest of the sector belongs to that set
                    continue;
                }
                m_set.TakeFile(file, static_cast<uint64_t>(s));
                m_setBytes.assign(entry.begin(), entry.end());
                m_setChecksum = file.setChecksum;
                m_setChecksumKnown = m_crossingChecksum;
                break;
            }
            case kExFatTypeStream:
            case kExFatTypeStream & 0x7F: {
                ExFatStreamEntry stream;
                bool pastDevice = false;
                if (!ParseStream(entry, m_set.state == 1, &stream, &pastDevice)) {
                    ok = false;
                    break;
                }
                if (m_set.state == 1) {
                    m_set.TakeStream(stream);
                    m_set.set.lengthPastDevice = pastDevice ? 1 : 0;
                    m_setBytes.insert(m_setBytes.end(), entry.begin(), entry.end());
                } else {
                    m_set.Clear();
                    if (accepted == 0 && !run.HasSets()) run.flags |= kExFatRunOrphanStart;
                }
                break;
            }
            case kExFatTypeName:
            case kExFatTypeName & 0x7F:
                // A name that goes on a set is taken whatever its characters (the recovery cleans
                // them); one that starts a sector alone must look like a name.
                if (m_set.state >= 2 ? !IsExFatNameEntryFrame(entry)
                                     : ParseExFatNameEntry(entry) != ParseResult::kValid) {
                    ok = false;
                    break;
                }
                if (m_set.state >= 2) {
                    m_set.AppendNamePiece(entry);
                    m_setBytes.insert(m_setBytes.end(), entry.begin(), entry.end());
                    if (m_set.secondariesLeft) --m_set.secondariesLeft;
                    if (m_set.secondariesLeft == 0) {
                        ExFatSetEntry finished = m_set.Finish();
                        // As the quick search does: a set that fails its checksum is kept, marked.
                        const bool holds = m_setChecksumKnown >= 0
                                               ? m_setChecksumKnown == 1
                                               : ExFatEntrySetChecksum(m_setBytes, m_setChecksum);
                        finished.checksumFailed = holds ? 0 : 1;
                        run.AddSet(std::move(finished));
                        m_set.Clear();
                    }
                } else {
                    m_set.Clear();
                    if (accepted == 0 && !run.HasSets()) run.flags |= kExFatRunOrphanStart;
                }
                break;
            default:
                ok = false;
                break;
        }
        if (!ok) {
            // Bytes zeroed or changed inside a folder sector cost the set they fall in, not the sets
            // after them: the sector is read on. A sector whose entries end there ends its run.
            if (accepted == 0) {
                stopped = true;
                break;
            }
            m_set.Clear();
            damaged = true;
            acceptedAfterDamage = 0;
            continue;
        }
        ++accepted;
        ++acceptedAfterDamage;
    }
    if (damaged && acceptedAfterDamage == 0) stopped = true;
    if (accepted > 0) {
        if (run.firstSector < 0) run.firstSector = s;
        run.sectorCount = static_cast<uint32_t>(s - run.firstSector + 1);
        if ((run.flags & kExFatRunOrphanStart) && run.firstSector == s) MatchTailToHeads(s, bytes);
    } else if (!run.HasSets()) {
        *m_open = ExFatDirectoryRun();
    }
    if (stopped) return true;
    return uint64_t{run.sectorCount} * m_sectorSize == run.largest;
}

bool ExFatDirectoryScanner::SecondariesFollow(std::span<const uint8_t> set) const
{
    const size_t count = set.size() / kExFatEntrySize;
    if (count < 3) return false;
    const uint8_t* stream = set.data() + kExFatEntrySize;
    if ((stream[0] & 0x7F) != (kExFatTypeStream & 0x7F) || (stream[0] & 0x80) != (set[0] & 0x80))
        return false;
    ExFatStreamEntry parsed;
    ExFatCheckLimits loose = m_limits;
    loose.takeLengthsPastDevice = true;
    if (ParseExFatStreamEntry(set.subspan(kExFatEntrySize, kExFatEntrySize), loose, &parsed) !=
        ParseResult::kValid)
        return false;
    const size_t names = count - 2;
    if (parsed.nameLength == 0 || parsed.nameLength > names * kExFatNameUnitsPerEntry ||
        parsed.nameLength <= (names - 1) * kExFatNameUnitsPerEntry)
        return false;
    for (size_t i = 2; i < count; ++i) {
        const uint8_t type = set[i * kExFatEntrySize];
        if ((type & 0x7F) != (kExFatTypeName & 0x7F) || (type & 0x80) != (set[0] & 0x80)) return false;
    }
    return true;
}

bool ExFatDirectoryScanner::HandleCrossingSet(std::span<const uint8_t> bytes, size_t index, int64_t s)
{
    m_crossingChecksum = -1;
    ExFatDirectoryRun& run = OpenRun();
    const int64_t key = run.firstSector >= 0 ? run.firstSector : s;
    const uint64_t length = run.firstSector >= 0 ? uint64_t(s - run.firstSector + 1) : 1;
    const size_t entry = index * kExFatEntrySize;
    const uint32_t secondaries = bytes[entry + 1];
    if (secondaries < m_entriesPerSector - index) return false;  // the set ends inside this sector
    const size_t setBytes = (size_t{secondaries} + 1) * kExFatEntrySize;
    if (entry + setBytes > bytes.size()) return false;
    const std::span<const uint8_t> set = bytes.subspan(entry, setBytes);
    const uint16_t checksum = LoadLE16(&bytes[entry + 2]);
    if (length != (run.largest >> m_limits.sectorShift)) {
        // The set's bytes are those its entries will bring when read on: its checksum is known.
        const bool holds = ExFatEntrySetChecksum(set, checksum);
        m_crossingChecksum = holds ? 1 : 0;
        if (holds) return false;  // it simply goes on in the next sector
        // A set whose checksum fails but whose secondaries follow as a set's do (its stream entry,
        // then as many name entries as its name needs) is this set with a field changed (bit rot,
        // a length written wrong): it goes on in the next sector too, and is kept, marked. Only a
        // set whose bytes there are no such entries is taken as going on in another cluster.
        if (SecondariesFollow(set)) return false;
    }
    run.flags |= kExFatRunCrossesEnd;
    size_t tries = 0;
    for (auto it = m_tails.rbegin(); it != m_tails.rend() && tries < kMaxJoinTries; ++it) {
        if (it->first == key) continue;
        ++tries;
        if (TryJoinSet(key, set, it->second)) {
            m_links[key] = it->first;
            m_reverse[it->first] = key;
            m_tails.erase(std::next(it).base());
            return true;
        }
    }
    Remember(m_heads, key, std::vector<uint8_t>(set.begin(), set.end()));
    return true;
}

void ExFatDirectoryScanner::MatchTailToHeads(int64_t s, std::span<const uint8_t> bytes)
{
    const std::span<const uint8_t> tail = bytes.subspan(0, std::min(bytes.size(), kTailBytes));
    size_t tries = 0;
    for (auto it = m_heads.rbegin(); it != m_heads.rend() && tries < kMaxJoinTries; ++it) {
        if (it->first == s) continue;
        ++tries;
        if (TryJoinSet(it->first, it->second, tail)) {
            m_links[it->first] = s;
            m_reverse[s] = it->first;
            m_heads.erase(std::next(it).base());
            return;
        }
    }
    Remember(m_tails, OpenRun().firstSector, std::vector<uint8_t>(tail.begin(), tail.end()));
}

bool ExFatDirectoryScanner::TryJoinSet(int64_t position, std::span<const uint8_t> head,
                                       std::span<const uint8_t> tail)
{
    if (head.size() < 2 * kExFatEntrySize) return false;
    const uint32_t n = head[1];
    if (n < kExFatMinSecondaries || n > kExFatMaxSecondaries) return false;
    const uint16_t checksum = LoadLE16(&head[2]);
    // The entry types a set must have at each place (a Stream Extension, then File Name entries),
    // looked at before the checksum: most splits of garbage fail on them at once.
    auto typeFits = [](uint8_t type, uint32_t e) {
        return (type & 0x7F) == ((e == 1 ? kExFatTypeStream : kExFatTypeName) & 0x7F);
    };
    uint32_t headFits = 1;  // the head's entries 1 .. headFits - 1 have the types of their places
    while (headFits <= n && size_t{headFits + 1} * kExFatEntrySize <= head.size() &&
           typeFits(head[size_t{headFits} * kExFatEntrySize], headFits))
        ++headFits;
    std::optional<ExFatEntrySetRecord> saved;
    std::vector<uint8_t>& joined = m_joined;  // kept from try to try: most tries join nothing
    joined.resize((size_t{n} + 1) * kExFatEntrySize);
    for (uint32_t k = n; k >= 1; --k) {
        const size_t fromHead = size_t{k} * kExFatEntrySize;
        const size_t fromTail = joined.size() - fromHead;
        if (fromHead > head.size() || fromTail > tail.size() || k > headFits) continue;
        bool fits = true;
        for (uint32_t e = k; e <= n && fits; ++e) fits = typeFits(tail[size_t{e - k} * kExFatEntrySize], e);
        if (!fits) continue;
        std::copy_n(head.begin(), fromHead, joined.begin());
        std::copy_n(tail.begin(), fromTail, joined.begin() + static_cast<std::ptrdiff_t>(fromHead));
        if (!ExFatEntrySetChecksum(joined, checksum)) continue;
        // The set being assembled is put back whatever the join gives.
        if (!saved) saved = m_set;
        m_set.Clear();
        bool spoiled = false;
        for (uint32_t e = 0; e <= n && !spoiled; ++e) {
            const std::span<const uint8_t> entry(&joined[size_t{e} * kExFatEntrySize], kExFatEntrySize);
            const uint8_t type = entry[0] & 0x7F;
            if (e == 0) {
                ExFatFileEntry file;
                spoiled = ParseExFatFileEntry(entry, &file) != ParseResult::kValid;
                if (!spoiled) m_set.TakeFile(file, static_cast<uint64_t>(position));
            } else if (type == (kExFatTypeStream & 0x7F)) {
                ExFatStreamEntry stream;
                bool pastDevice = false;
                spoiled = m_set.state != 1 || !ParseStream(entry, true, &stream, &pastDevice);
                if (!spoiled) {
                    m_set.TakeStream(stream);
                    m_set.set.lengthPastDevice = pastDevice ? 1 : 0;
                }
            } else if (type == (kExFatTypeName & 0x7F)) {
                spoiled = m_set.state < 2 || !IsExFatNameEntryFrame(entry);
                if (!spoiled) {
                    m_set.AppendNamePiece(entry);
                    if (m_set.secondariesLeft) --m_set.secondariesLeft;
                    if (m_set.secondariesLeft == 0 && e == n) OpenRun().AddSet(m_set.Finish());
                }
            } else {
                spoiled = true;
            }
        }
        if (!spoiled) {
            m_set = *saved;
            return true;
        }
    }
    if (saved) m_set = *saved;
    return false;
}
