#include "HFSPlusLib/CHFSPlusFileCache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "HFSPlusLib/CHFSPlusVolume.h"
#include "nodes/UnansweredReads.h"

CHFSPlusFileCache::CHFSPlusFileCache(CHFSPlusVolume* volume, uint32_t fileId, const HFSPlusForkData* fork)
    : CHFSPlusRawfile(volume, fileId, fork)
{
    if (IsFailure(m_lastError) || !volume || !fork) return;
    // Whole blocks only: the segments and the unreadable list count in blocks.
    const uint64_t size = uint64_t{volume->GetBlockSize()} * fork->totalBlocks;
    if (size == 0 || size > ExtentBytes()) return;
    m_forkSize = size;
}

uint64_t CHFSPlusFileCache::Read(uint64_t offset, void* buffer, uint64_t length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_forkSize == 0 || offset >= m_forkSize || !buffer) return ReadFromDisk(offset, buffer, length);
    if (!m_bytes) {
        // Made on the first read: a volume opened only to read forks and attributes never needs it.
        m_segmentBytes = std::max<uint64_t>(kHFSForkSegmentBytes, m_volume->GetBlockSize());
        // No more room than the fork takes: a small catalog fits in a segment or two, and a deep
        // scan opens a volume for every candidate it finds.
        m_slots = static_cast<uint32_t>(
            std::min<uint64_t>(kHFSForkSegments, (m_forkSize + m_segmentBytes - 1) / m_segmentBytes));
        m_bytes.reset(new (std::nothrow) uint8_t[m_segmentBytes * m_slots]);
        if (!m_bytes) {
            m_forkSize = 0;
            return ReadFromDisk(offset, buffer, length);
        }
    }
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length && offset + done < m_forkSize) {
        const uint64_t at = offset + done;
        const uint32_t slot = SegmentOf(at);
        const Segment& segment = m_segments[slot];
        uint64_t n = std::min(segment.start + segment.size - at, length - done);
        const uint8_t* from = m_bytes.get() + slot * m_segmentBytes + (at - segment.start);
        if (const auto* refused = FirstRefused(at, at + n)) {
            // What lies before the unreadable (or unanswered) bytes, and a failure.
            n = refused->first > at ? refused->first - at : 0;
            std::memcpy(out + done, from, n);
            m_lastError = HFS_CODE(kHFSReasonShortRead);
            return done + n;
        }
        std::memcpy(out + done, from, n);
        done += n;
    }
    m_lastError = 0;
    if (done == length) return done;
    // The part past the fork's blocks comes from the disk, so a read across their end is whole.
    return done + ReadFromDisk(offset + done, out + done, length - done);
}

uint32_t CHFSPlusFileCache::SegmentOf(uint64_t offset)
{
    const uint64_t start = offset - offset % m_segmentBytes;
    uint32_t oldest = 0;
    // Only the slots the buffer has room for.
    for (uint32_t i = 0; i < m_slots; ++i) {
        Segment& segment = m_segments[i];
        if (segment.size != 0 && segment.start == start) {
            segment.lastUse = ++m_uses;
            return i;
        }
        if (segment.lastUse < m_segments[oldest].lastUse) oldest = i;
    }
    // Segments start on multiples of their size, a whole number of blocks, as the fork's end is.
    Segment& segment = m_segments[oldest];
    segment.start = start;
    segment.size = 0;
    const uint64_t size = std::min(m_segmentBytes, m_forkSize - start);
    ReadBlocks(start, size, m_bytes.get() + oldest * m_segmentBytes);
    segment.size = size;
    segment.lastUse = ++m_uses;
    return oldest;
}

void CHFSPlusFileCache::ReadBlocks(uint64_t from, uint64_t n, uint8_t* out)
{
    const uint64_t end = from + n;
    for (uint64_t at = from; at < end;) {
        // The first unreadable or unanswered range ending after at bounds this read.
        uint64_t stop = end, resume = end;
        if (const auto* refused = FirstRefused(at, end)) {
            stop = std::max(at, refused->first);
            resume = std::min(refused->second, end);
        }
        if (stop > at) ReadWithFallback(at, stop - at, out + (at - from));
        if (resume > stop) std::memset(out + (stop - from), 0, resume - stop);
        at = resume;
    }
}

void CHFSPlusFileCache::ReadWithFallback(uint64_t from, uint64_t n, uint8_t* out)
{
    if (ReadFromDisk(from, out, n) == n) return;
    // Read again block by block: only the blocks that still fail are lost, and those that stall are
    // held for the device's answer.
    const uint64_t block = m_volume->GetBlockSize();
    for (uint64_t b = 0; b < n; b += block) {
        const uint64_t stallsBefore = ThisThreadStalls();
        if (ReadFromDisk(from + b, out + b, block) == block) continue;
        std::memset(out + b, 0, block);
        AddRange(StalledSince(stallsBefore) ? &m_unanswered : &m_unreadable, from + b, from + b + block);
    }
}

const std::pair<uint64_t, uint64_t>* CHFSPlusFileCache::FirstRefused(uint64_t at, uint64_t end) const
{
    const std::pair<uint64_t, uint64_t>* first = nullptr;
    for (const Ranges* ranges : {&m_unreadable, &m_unanswered}) {
        // Each list is in order: its first range ending after at is the only one that may come first.
        for (const auto& range : *ranges) {
            if (range.second <= at) continue;
            if (range.first < end && (!first || range.first < first->first)) first = &range;
            break;
        }
    }
    return first;
}

bool CHFSPlusFileCache::IsUnanswered(uint64_t offset, uint64_t length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_forkSize == 0) return CHFSPlusRawfile::IsUnanswered(offset, length);  // read from the disk
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    return std::any_of(m_unanswered.begin(), m_unanswered.end(),
                       [&](const auto& range) { return range.first < end && offset < range.second; });
}

bool CHFSPlusFileCache::HasUnanswered()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_unanswered.empty();
}

bool CHFSPlusFileCache::AskUnansweredAgain()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_unanswered.empty()) return false;
    // The segments holding the zeros read in their place are read anew.
    for (Segment& segment : m_segments) {
        for (const auto& [from, to] : m_unanswered) {
            if (segment.size != 0 && from < segment.start + segment.size && segment.start < to) {
                segment.size = 0;
                segment.lastUse = 0;
            }
        }
    }
    m_unanswered.clear();
    return true;
}

void CHFSPlusFileCache::AddRange(Ranges* ranges, uint64_t from, uint64_t to)
{
    const auto at = std::lower_bound(ranges->begin(), ranges->end(), std::pair(from, to));
    ranges->insert(at, {from, to});
    // Ranges that touch become one.
    Ranges merged;
    merged.reserve(ranges->size());
    for (const auto& range : *ranges) {
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    ranges->swap(merged);
}
