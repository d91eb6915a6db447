#include "HFSPlusLib/CHFSPlusFileCache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "HFSPlusLib/CHFSPlusVolume.h"

CHFSPlusFileCache::CHFSPlusFileCache(CHFSPlusVolume* volume, uint32_t fileId, const HFSPlusForkData* fork)
    : CHFSPlusRawfile(volume, fileId, fork)
{
    if (IsFailure(m_lastError) || !volume || !fork) return;
    // Whole blocks only: the window's reads and the unreadable list count in blocks.
    const uint64_t size = uint64_t{volume->GetBlockSize()} * fork->totalBlocks;
    if (size == 0 || size > ExtentBytes()) return;
    m_forkSize = size;
}

uint64_t CHFSPlusFileCache::Read(uint64_t offset, void* buffer, uint64_t length)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_forkSize == 0 || offset >= m_forkSize || !buffer) return ReadFromDisk(offset, buffer, length);
    if (!m_window) {
        // Made on the first read: a volume opened only to read forks and attributes never needs it.
        m_windowCapacity = std::min(kHFSForkWindowBytes, m_forkSize);
        m_window.reset(new (std::nothrow) uint8_t[m_windowCapacity]);
        if (!m_window) {
            m_forkSize = 0;
            return ReadFromDisk(offset, buffer, length);
        }
    }
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length && offset + done < m_forkSize) {
        const uint64_t at = offset + done;
        if (at < m_windowStart || at >= m_windowStart + m_windowSize) MoveWindow(at, length - done);
        uint64_t n = std::min(m_windowStart + m_windowSize - at, length - done);
        const uint8_t* from = m_window.get() + (at - m_windowStart);
        for (const auto& [bad, badEnd] : m_unreadable) {
            if (bad < at + n && at < badEnd) {
                // What lies before the unreadable bytes, and a failure.
                n = bad > at ? bad - at : 0;
                std::memcpy(out + done, from, n);
                m_lastError = HFS_CODE(kHFSReasonShortRead);
                return done + n;
            }
        }
        std::memcpy(out + done, from, n);
        done += n;
    }
    m_lastError = 0;
    if (done == length) return done;
    // The part past the fork's blocks comes from the disk, so a read across their end is whole.
    return done + ReadFromDisk(offset + done, out + done, length - done);
}

void CHFSPlusFileCache::MoveWindow(uint64_t offset, uint64_t length)
{
    const uint64_t block = m_volume->GetBlockSize();
    const uint64_t start = offset - offset % block;
    const uint64_t end = m_windowStart + m_windowSize;
    // Onward from the window (a gap of at most a small window): twice the last window, up to the
    // whole; anywhere else a small one. Never less than the read asks for, as far as the window goes.
    const bool onward = m_windowSize != 0 && start >= end && start - end <= kHFSForkSmallWindowBytes;
    uint64_t size = onward ? std::max(kHFSForkSmallWindowBytes, 2 * m_windowSize) : kHFSForkSmallWindowBytes;
    const uint64_t asked = offset - start + length;
    size = std::max(size, asked + (block - asked % block) % block);
    size = std::min({size, m_windowCapacity, m_forkSize - start});
    m_windowStart = start;
    m_windowSize = 0;
    ReadBlocks(start, size, m_window.get());
    m_windowSize = size;
}

void CHFSPlusFileCache::ReadBlocks(uint64_t from, uint64_t n, uint8_t* out)
{
    const uint64_t end = from + n;
    for (uint64_t at = from; at < end;) {
        // The first unreadable range ending after at (the list is in order) bounds this read.
        uint64_t stop = end, resume = end;
        for (const auto& [bad, badEnd] : m_unreadable) {
            if (badEnd <= at) continue;
            if (bad < end) {
                stop = std::max(at, bad);
                resume = std::min(badEnd, end);
            }
            break;
        }
        if (stop > at) ReadWithFallback(at, stop - at, out + (at - from));
        if (resume > stop) std::memset(out + (stop - from), 0, resume - stop);
        at = resume;
    }
}

void CHFSPlusFileCache::ReadWithFallback(uint64_t from, uint64_t n, uint8_t* out)
{
    if (ReadFromDisk(from, out, n) == n) return;
    // Read again in pieces, then block by block: only the blocks that still fail are lost.
    const uint64_t block = m_volume->GetBlockSize();
    const uint64_t piece = block * 64;
    for (uint64_t at = 0; at < n; at += piece) {
        const uint64_t k = std::min(piece, n - at);
        if (k < n && ReadFromDisk(from + at, out + at, k) == k) continue;
        for (uint64_t b = at; b < at + k; b += block) {
            if (ReadFromDisk(from + b, out + b, block) == block) continue;
            std::memset(out + b, 0, block);
            AddUnreadable(from + b, from + b + block);
        }
    }
}

void CHFSPlusFileCache::AddUnreadable(uint64_t from, uint64_t to)
{
    const auto at = std::lower_bound(m_unreadable.begin(), m_unreadable.end(), std::pair(from, to));
    m_unreadable.insert(at, {from, to});
    // Ranges that touch become one.
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    merged.reserve(m_unreadable.size());
    for (const auto& range : m_unreadable) {
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    m_unreadable.swap(merged);
}
