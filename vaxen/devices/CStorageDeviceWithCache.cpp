#include "devices/CStorageDeviceWithCache.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/ByteOrder.h"
#include "base/SpinWait.h"
#include "devices/CRawDevice.h"
#include "devices/DeviceIo.h"

namespace {

// Blocks of a deep scan are 4 MiB and a scan streams through eleven of them: on 4 KiB
// pages the copies in and out spend much of their time on page-table walks, so a block
// of 2 MiB or more is laid on huge pages where the kernel offers them (madvise mode).
// Every block starts on a page, as a read past the page cache needs.
// A block kept for a while (see KeepCurrentBlock) is not worth a huge page: on a machine whose memory
// is mostly page cache, the kernel may take milliseconds to put one together, per block.
std::shared_ptr<uint8_t[]> AllocateBlock(size_t bytes, bool hugePages = true)
{
    constexpr size_t kHugePage = size_t{2} << 20;
    constexpr size_t kPage = 4096;
    const size_t alignment = bytes < kHugePage || !hugePages ? kPage : kHugePage;
    size_t rounded;
    if (bytes == 0 || !CheckedAdd(bytes, alignment - 1, &rounded)) return nullptr;
    rounded -= rounded % alignment;
    void* memory = std::aligned_alloc(alignment, rounded);
    if (!memory) return nullptr;
    if (alignment == kHugePage)
        madvise(memory, rounded, MADV_HUGEPAGE);  // a hint only: plain pages when refused
    return std::shared_ptr<uint8_t[]>(static_cast<uint8_t*>(memory),
                                      [](uint8_t* block) { std::free(block); });
}

}  // namespace

CStorageDeviceWithCache::CStorageDeviceWithCache(IStorageDevice* inner)
    : m_inner(inner), m_rawInner(dynamic_cast<CRawDevice*>(inner))
{
    SetBlockSectors(kDefaultBlockSectors);
}

CStorageDeviceWithCache::~CStorageDeviceWithCache()
{
    StopReadAhead();
}

uint32_t CStorageDeviceWithCache::GetSectorSize() const
{
    return m_inner ? m_inner->GetSectorSize() : 512;
}

uint64_t CStorageDeviceWithCache::GetSectorCount() const
{
    return m_inner ? m_inner->GetSectorCount() : 0;
}

bool CStorageDeviceWithCache::SetBlockSectors(uint32_t blockSectors)
{
    StopReadAhead();  // the thread sizes its blocks by the block length
    m_current.reset();
    m_currentMapped = false;
    m_currentBytes = 0;
    m_currentBlock = -1;
    m_currentSectors = 0;
    m_blockSectors = blockSectors;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_spare.clear();
    }
    const uint32_t sectorSize = GetSectorSize();
    size_t bytes;
    if (blockSectors == 0 || sectorSize == 0 || !CheckedMul(size_t{blockSectors}, size_t{sectorSize}, &bytes))
        return false;
    m_current = AllocateBlock(bytes);
    if (!m_current) return false;
    // Not filled: no block is current yet, so nothing reads it before a loaded block replaces it
    // (and a buffer never touched is no resident memory while blocks map in place).
    m_currentBytes = bytes;
    m_blockSectorSize = sectorSize;
    return true;
}

std::shared_ptr<uint8_t[]> CStorageDeviceWithCache::TakeSpareBuffer(size_t bytes)
{
    // A buffer another holder still shares (a searcher keeps blocks it may look back into)
    // is left alone; it becomes free to reuse when that holder lets go of it. Only the
    // scan thread adds holders, to the current block only, which is never among the spares.
    for (size_t i = m_spare.size(); i-- > 0;) {
        if (m_spare[i].use_count() != 1) continue;
        std::atomic_thread_fence(std::memory_order_acquire);  // the last holder's reads are done
        std::shared_ptr<uint8_t[]> buffer = std::move(m_spare[i]);
        m_spare[i] = std::move(m_spare.back());
        m_spare.pop_back();
        return buffer;
    }
    // Buffers still shared stay listed; the list cannot grow past the blocks held elsewhere.
    return AllocateBlock(bytes, !m_stalledOnce);
}

void CStorageDeviceWithCache::ReleaseBlock(std::shared_ptr<uint8_t[]> data, bool mapped)
{
    if (!data) return;
    // Kept blocks let go of one after another would otherwise all stay as spares: a few more
    // than the thread can queue are enough (the carver holds a couple for looking back), or, once
    // blocks are kept, as many as are kept and queued at most, for the next blocks kept.
    if (!mapped &&
        m_spare.size() >= std::max<size_t>(2 * kQueueCapacity, m_stalledOnce ? m_slowAreaBudget : 0))
        return;
    (mapped ? m_retired : m_spare).push_back(std::move(data));
}

// Reads the block at the next sector and queues it. Called with the queue lock held;
// the read itself runs without it, so the scan thread can take queued blocks
// meanwhile. False (and reading ends) at the end of the device or when no buffer
// can be had.
bool CStorageDeviceWithCache::ReadNextBlock(std::unique_lock<std::mutex>& lock)
{
    const uint64_t count = m_inner->GetSectorCount();
    if (m_currentBytes == 0 || m_nextSector >= count) {
        m_running = false;
        m_dataReady.notify_all();
        return false;
    }
    const uint64_t first = m_nextSector;
    const uint64_t sectors = std::min<uint64_t>(m_blockSectors, count - first);
    const size_t validBytes = static_cast<size_t>(sectors) * m_blockSectorSize;

    if (m_skipLeft > 0) {
        // Past a slow area the step grows: this block is not asked for now, but left for the
        // return to the skipped areas.
        std::shared_ptr<uint8_t[]> buffer = TakeSpareBuffer(m_currentBytes);
        if (!buffer) {
            m_running = false;
            m_dataReady.notify_all();
            return false;
        }
        std::memset(buffer.get(), 0, m_currentBytes);
        --m_skipLeft;
        m_nextSector = first + sectors;
        m_lastMapped = false;
        QueuedBlock skipped{std::move(buffer), first, sectors, true, false};
        skipped.deferred = true;
        m_queue.push_back(std::move(skipped));
        m_queued = m_queue.size();
        if (m_nextSector >= count) m_running = false;
        m_dataReady.notify_all();
        m_roomReady.notify_all();
        return m_running;
    }
    bool knownBad;
    {
        std::lock_guard<std::mutex> guard(m_badLock);
        knownBad = m_bad.CountIn(first, sectors) != 0;
    }

    m_reading = true;
    std::vector<std::shared_ptr<uint8_t[]>> retired;
    retired.swap(m_retired);
    lock.unlock();
    retired.clear();  // unmaps blocks nobody else holds
    AdviseAhead(first, count);
    // A whole block the page cache holds is mapped rather than copied (only where the
    // device takes asks, so the kernel has been asked for it ahead). The memory is
    // read-only: it is queued as such and never becomes a spare buffer.
    if (!m_direct && m_rawInner && m_queueLimit == kBlocksInMemory && validBytes == m_currentBytes &&
        !knownBad) {
        std::shared_ptr<const uint8_t[]> mapped =
            m_rawInner->MapCachedSectors(static_cast<int64_t>(first), sectors);
        if (mapped) {
            lock.lock();
            m_reading = false;
            m_nextSector = first + sectors;
            ++m_mappedBlocks;
            m_lastMapped = true;
            m_queue.push_back(QueuedBlock{std::const_pointer_cast<uint8_t[]>(std::move(mapped)), first,
                                          sectors, false, false, true});
            m_queued = m_queue.size();
            if (m_nextSector >= count) m_running = false;
            m_dataReady.notify_all();
            m_roomReady.notify_all();
            return m_running;
        }
    }
    // A buffer only for a block that is read: while blocks map, none is taken (each would be
    // resident memory the scan does not use).
    lock.lock();
    std::shared_ptr<uint8_t[]> buffer = TakeSpareBuffer(m_currentBytes);
    if (!buffer) {
        m_reading = false;
        m_running = false;
        m_dataReady.notify_all();
        return false;
    }
    lock.unlock();
    // A short last block keeps zeros after the device end; a failed read leaves zeros
    // (descriptor devices zero-fill; other kinds may leave the buffer as it was).
    if (validBytes < m_currentBytes) std::memset(buffer.get() + validBytes, 0, m_currentBytes - validBytes);
    // A descriptor device reads straight into the block (and may hand back a new one).
    bool stalled = false;
    bool read = false;
    uint64_t stallAt = UINT64_MAX;
    if (!knownBad) {
        const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
        // A block device is read past the page cache in one request per block. A block that
        // fails so (other than by stalling) is read again piece by piece, as any other read (past
        // the cache too, now that the device has failed), up to its first bad sector.
        if (m_direct) {
            read = m_rawInner->ReadSectorsDirect(buffer, m_currentBytes, static_cast<int64_t>(first), sectors,
                                                 &stalled);
            if (read) ++m_directBlocks;
        }
        if (!read && !stalled && buffer)
            read = m_rawInner ? m_rawInner->ReadSectorsShared(buffer, m_currentBytes,
                                                              static_cast<int64_t>(first), sectors, &stalled)
                              : m_inner->ReadSectors(buffer.get(), static_cast<int64_t>(first), sectors);
        stalled = stalled || ThisThreadDeviceReads().stalls != stallsBefore;
        if (!read && m_rawInner) {
            // Where the read stopped: the sectors before it came whole.
            const uint64_t at = ThisThreadDeviceReads().finalBytes / m_blockSectorSize;
            if (at < sectors) stallAt = first + at;
        }
    }
    if (!buffer) {
        lock.lock();
        m_reading = false;
        m_running = false;
        m_dataReady.notify_all();
        return false;
    }
    bool deferred = false;
    uint64_t unreadable = 0;
    uint64_t held = 0;
    if (!read) {
        if (stalled && m_skipSlowAreas) {
            // A slow area is skipped and returned to at the end, when everything that reads has
            // been read; while the reads go on stalling, the step past them grows.
            deferred = true;
            // The sectors before the step that stalled came whole: the block keeps them, and the
            // return asks for the area only from the stall on.
            held = stallAt < first + sectors ? stallAt - first : 0;
            std::memset(buffer.get() + held * m_blockSectorSize, 0, validBytes - held * m_blockSectorSize);
            m_skipStep = m_lastStalled ? std::max<uint64_t>(1, m_skipStep * 2) : 0;
            m_skipLeft = m_skipStep;
        } else {
            // Read again down to the sectors that stay unreadable: the rest of the block is data.
            // What came before the failure is kept.
            const uint64_t from = stallAt < first + sectors ? stallAt : first;
            unreadable = RescueRange(buffer.get() + (from - first) * m_blockSectorSize, from,
                                     first + sectors - from, stalled, !knownBad);
        }
    }
    m_lastStalled = deferred;
    if (!deferred) m_skipStep = 0;
    lock.lock();
    if (deferred) m_stalledOnce = true;

    m_reading = false;
    m_nextSector = first + sectors;
    m_lastMapped = false;
    QueuedBlock block{std::move(buffer), first, sectors, deferred, stalled};
    block.deferred = deferred;
    block.unreadable = unreadable;
    if (deferred) block.stallAt = stallAt;  // a deferred block stalled: where
    block.held = held;
    m_queue.push_back(std::move(block));
    m_queued = m_queue.size();
    if (m_nextSector >= count) m_running = false;  // that was the last block
    m_dataReady.notify_all();
    m_roomReady.notify_all();  // the other reader may start on the next block
    return m_running;
}

uint64_t CStorageDeviceWithCache::RescueRange(uint8_t* out, uint64_t first, uint64_t sectors, bool slow,
                                              bool knownFailing, CBadSectorMap* passed)
{
    // Read with a map of its own, so that reads beside the scan are not held up meanwhile.
    CBadSectorMap local;
    {
        std::lock_guard<std::mutex> guard(m_badLock);
        for (uint64_t at = m_bad.NextBad(first, first + sectors); at < first + sectors;
             at = m_bad.NextBad(at, first + sectors)) {
            const uint64_t end = std::min(first + sectors, m_bad.RunEnd(at));
            local.Add(at, end - at);
            at = end;
        }
    }
    const RescueResult rescued = RescueSectors(m_inner, out, first, sectors, &local, slow, knownFailing);
    std::lock_guard<std::mutex> guard(m_badLock);
    m_unanswered += rescued.unanswered;
    for (const auto& [from, last] : local.Runs()) m_bad.Add(from, last - from + 1);
    for (const auto& [from, last] : rescued.unansweredSectors.Runs())
        m_unansweredBad.Add(from, last - from + 1);
    if (passed) *passed = rescued.passed;
    return local.Total();
}

uint64_t CStorageDeviceWithCache::AskPassedAgainHere(uint8_t* out, uint64_t first, CBadSectorMap* passed)
{
    if (passed->Empty()) return 0;
    // Asked with a map of its own, as RescueRange reads.
    CBadSectorMap local;
    {
        std::lock_guard<std::mutex> guard(m_badLock);
        for (const auto& [from, last] : passed->Runs()) {
            for (uint64_t at = m_bad.NextBad(from, last + 1); at <= last; at = m_bad.NextBad(at, last + 1)) {
                const uint64_t end = std::min(last + 1, m_bad.RunEnd(at));
                local.Add(at, end - at);
                at = end;
            }
        }
    }
    const CBadSectorMap answered = AskPassedAgain(m_inner, out, first, &local, passed);
    uint64_t read = 0;
    std::lock_guard<std::mutex> guard(m_badLock);
    for (const auto& [from, last] : answered.Runs()) {
        m_unansweredBad.Remove(from, last - from + 1);
        m_unanswered -= std::min<uint64_t>(m_unanswered, last - from + 1);
        for (uint64_t sector = from; sector <= last; ++sector) {
            if (local.Contains(sector)) continue;  // failed: unreadable still
            m_bad.Remove(sector, 1);
            ++read;
        }
    }
    return read;
}

uint64_t CStorageDeviceWithCache::ReturnToArea(uint64_t first, uint64_t sectors, uint64_t stallAt)
{
    uint64_t areaEnd;
    if (!m_inner || sectors == 0 || m_currentBytes == 0 || m_blockSectors == 0 ||
        !CheckedAdd(first, sectors, &areaEnd))
        return 0;
    std::unique_ptr<uint8_t[]> scratch;
    // Every read here waits only briefly: the area has stalled.
    ScopedDeviceReadMode brief(0, SlowAreaWait());
    const uint64_t step = std::max<uint64_t>(1, kAlignedReadStep / m_blockSectorSize);
    uint64_t unreadable = 0;
    for (uint64_t at = first; at < areaEnd;) {
        const uint64_t end = std::min<uint64_t>(at + (m_blockSectors - at % m_blockSectors), areaEnd);
        // The kept block this piece lies in takes its bytes; without one they go to scratch.
        QueuedBlock* kept = nullptr;
        for (QueuedBlock& block : m_kept)
            if (block.firstSector <= at && end <= block.firstSector + block.sectors && block.data &&
                !block.mapped) {
                kept = &block;
                break;
            }
        uint8_t* base;
        uint64_t baseSector;
        if (kept) {
            base = kept->data.get();
            baseSector = kept->firstSector;
        } else {
            if (!scratch) scratch.reset(new (std::nothrow) uint8_t[m_currentBytes]);
            if (!scratch) return unreadable;
            base = scratch.get();
            baseSector = at;
        }
        auto out = [&](uint64_t sector) { return base + (sector - baseSector) * m_blockSectorSize; };
        uint64_t found = 0;
        if (stallAt < at || stallAt >= end) {
            // Where it stalls is not known (a block skipped past a stall was never asked itself): it
            // is asked for whole once, and only when that read does not come whole, a sector at a
            // time. Read a sector at a time at once, a 4 MiB block of a healthy area beside a slow
            // one cost 8192 requests.
            const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
            const bool asked = !TouchesBad(at, end - at);
            if (!asked || !m_inner->ReadSectors(out(at), static_cast<int64_t>(at), end - at)) {
                // A read that failed without stalling is closed in on as any failed read.
                const bool failedOnly = asked && ThisThreadDeviceReads().stalls == stallsBefore;
                found += RescueRange(out(at), at, end - at, !failedOnly, failedOnly);
            }
        } else {
            // What came before the step that stalled is asked for whole, that step a sector at a
            // time, the rest whole again (stepping only where it stalls too).
            const uint64_t stepEnd = std::min(end, stallAt + step);
            // A kept block that holds the sectors before the stall from its first read is not
            // asked for them again: on a disk that stopped answering they would be lost.
            const bool heldBefore =
                kept && kept->firstSector <= at && kept->firstSector + kept->held >= stallAt;
            if (stallAt > at && !heldBefore) {
                // Those sectors came whole in the block's read just before: no stall is expected
                // of them, and a busy moment is not to be taken for one.
                ScopedDeviceReadMode usual(0, GetDeviceReadTimeout());
                found += RescueRange(out(at), at, stallAt - at, false, false);
            }
            CBadSectorMap passed;
            found += RescueRange(out(stallAt), stallAt, stepEnd - stallAt, true, false, &passed);
            if (stepEnd < end) {
                // Nothing after the stalled step has been asked for yet: it is read as any block
                // is, with the usual wait. A short wait there took a busy moment of a long read
                // for a stall, and stepped through good sectors with short waits, some of which
                // a busy machine then lost.
                uint64_t rest;
                {
                    ScopedDeviceReadMode usual(0, GetDeviceReadTimeout());
                    rest = RescueRange(out(stepEnd), stepEnd, end - stepEnd, false, false);
                }
                found += rest;
                // Sectors after the step read: a hang in it ended within it, and what the step took
                // with the hang unasked is asked after all.
                if (rest < end - stepEnd)
                    found -= std::min(found, AskPassedAgainHere(out(stallAt), stallAt, &passed));
            }
        }
        unreadable += found;
        if (kept && at == kept->firstSector && end == kept->firstSector + kept->sectors) {
            // Read whole again: the block now holds its data, zeros only where unreadable.
            kept->deferred = false;
            kept->failed = false;
            std::lock_guard<std::mutex> guard(m_badLock);
            kept->unreadable = m_bad.CountIn(kept->firstSector, kept->sectors);
        }
        at = end;
    }
    return unreadable;
}

bool CStorageDeviceWithCache::KeepCurrentBlock()
{
    if (m_currentBlock < 0 || !m_current) return false;
    QueuedBlock block;
    block.data = std::move(m_current);
    block.firstSector = m_currentFirst;
    block.sectors = m_currentSectors;
    block.failed = m_currentFailed;
    block.stalled = m_currentStalled;
    block.mapped = m_currentMapped;
    block.deferred = m_currentDeferred;
    block.stallAt = m_currentStallAt;
    block.held = m_currentHeld;
    block.unreadable = m_currentUnreadable;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_kept.push_back(std::move(block));
        m_keptCount = m_kept.size();
        if (WantsMore()) m_roomReady.notify_all();  // the thread may read on as far as blocks are kept
    }
    m_currentMapped = false;
    ForgetCurrentBlock();
    return true;
}

void CStorageDeviceWithCache::MakeCurrent(QueuedBlock&& taken, int64_t block)
{
    m_current = std::move(taken.data);
    m_currentMapped = taken.mapped;
    m_currentFirst = taken.firstSector;
    m_currentSectors = taken.sectors;
    m_currentBlock = block;
    m_currentFailed = taken.failed;
    m_currentStalled = taken.stalled;
    m_currentDeferred = taken.deferred;
    m_currentUnreadable = taken.unreadable;
    m_currentStallAt = taken.stallAt;
    m_currentHeld = taken.held;
    // The block's unreadable sectors are final once it is current (only blocks not current, and
    // areas left for later, are read again): kept beside it, a searcher that reads the block a
    // sector at a time asks the shared map nothing.
    m_currentBad.clear();
    if (m_currentUnreadable == 0) return;
    std::lock_guard<std::mutex> guard(m_badLock);
    const uint64_t end = m_currentFirst + m_currentSectors;
    for (uint64_t at = m_bad.NextBad(m_currentFirst, end); at < end; at = m_bad.NextBad(at, end)) {
        const uint64_t runEnd = std::min(end, m_bad.RunEnd(at));
        m_currentBad.emplace_back(at, runEnd);
        at = runEnd;
    }
}

bool CStorageDeviceWithCache::CurrentTouchesBad(uint64_t first, uint64_t count) const
{
    // Runs in order, [from, to): the first that ends after first decides.
    auto run = std::upper_bound(
        m_currentBad.begin(), m_currentBad.end(), first,
        [](uint64_t sector, const std::pair<uint64_t, uint64_t>& r) { return sector < r.second; });
    return run != m_currentBad.end() && run->first < first + count;
}

void CStorageDeviceWithCache::ForgetCurrentBlock()
{
    m_currentBlock = -1;
    m_currentSectors = 0;
    m_currentFailed = m_currentStalled = m_currentDeferred = false;
    m_currentUnreadable = 0;
    m_currentStallAt = UINT64_MAX;
    m_currentHeld = 0;
    m_currentBad.clear();
}

bool CStorageDeviceWithCache::LoadKeptBlock(int64_t block)
{
    if (m_blockSectors == 0 || block < 0) return false;
    const uint64_t wanted = static_cast<uint64_t>(block) * m_blockSectors;
    std::unique_lock<std::mutex> lock(m_queueLock);
    // Kept blocks before the one asked for are done with.
    while (!m_kept.empty() && m_kept.front().firstSector < wanted) {
        ReleaseBlock(std::move(m_kept.front().data), m_kept.front().mapped);
        m_kept.pop_front();
    }
    ReleaseBlock(std::move(m_current), m_currentMapped);
    m_currentMapped = false;
    m_keptCount = m_kept.size();
    if (WantsMore()) m_roomReady.notify_all();  // room for the thread to read on
    if (m_kept.empty() || m_kept.front().firstSector != wanted || !m_kept.front().data) {
        ForgetCurrentBlock();
        return false;
    }
    QueuedBlock taken = std::move(m_kept.front());
    m_kept.pop_front();
    m_keptCount = m_kept.size();
    MakeCurrent(std::move(taken), block);
    return true;
}

bool CStorageDeviceWithCache::WaitForBlock(int64_t block, std::chrono::milliseconds wait)
{
    if (m_blockSectors == 0 || block < 0) return true;
    const uint64_t wanted = static_cast<uint64_t>(block) * m_blockSectors;
    std::unique_lock<std::mutex> lock(m_queueLock);
    auto ready = [&] {
        if (!m_running || m_nextSector > wanted) return true;  // queued (or passed), or no more reads
        return !m_reading && m_nextSector == wanted;           // LoadBlock reads it itself
    };
    return m_dataReady.wait_for(lock, wait, ready);
}

bool CStorageDeviceWithCache::AwaitsLateAnswer() const
{
    // Only a descriptor device keeps a record of the reads it gave up on.
    return !m_rawInner || m_inner->LongestUnansweredReadMs(nullptr) > 0;
}

void CStorageDeviceWithCache::DropKeptBlocks()
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    for (QueuedBlock& block : m_kept) ReleaseBlock(std::move(block.data), block.mapped);
    m_kept.clear();
    m_keptCount = 0;
    if (WantsMore()) m_roomReady.notify_all();
}

CBadSectorMap CStorageDeviceWithCache::GetBadSectors() const
{
    CBadSectorMap bad;
    // What the device layer found, by any read of the device (beside the scan too).
    if (m_inner) m_inner->AddKnownUnreadable(&bad);
    std::lock_guard<std::mutex> guard(m_badLock);
    for (const auto& [first, last] : m_bad.Runs()) bad.Add(first, last - first + 1);
    return bad;
}

void CStorageDeviceWithCache::ClearBadSectors()
{
    std::lock_guard<std::mutex> guard(m_badLock);
    m_bad.Clear();
    m_unansweredBad.Clear();
    m_unanswered = 0;
}

void CStorageDeviceWithCache::ForgetUnreadable(uint64_t first, uint64_t sectors, uint64_t unanswered)
{
    std::lock_guard<std::mutex> guard(m_badLock);
    m_bad.Remove(first, sectors);
    m_unansweredBad.Remove(first, sectors);
    m_unanswered = std::min(m_unanswered, unanswered);
}

uint64_t CStorageDeviceWithCache::GetUnansweredSectors() const
{
    std::lock_guard<std::mutex> guard(m_badLock);
    return m_unanswered;
}

bool CStorageDeviceWithCache::ReadInner(uint8_t* out, uint64_t first, uint64_t count)
{
    // Sectors known to be unreadable are not asked of the device again: a failing disk would
    // stall on each of them once per look. Once the pass is over (its read-ahead stopped), those
    // that only gave no answer are asked again (a recovery's copies): a disk that hung there may
    // answer now, and one that still does not is the device layer's to cross.
    std::vector<std::pair<uint64_t, uint64_t>> parts;  // readable [from, to)
    const uint64_t end = first + count;
    bool askUnanswered = false;
    {
        std::lock_guard<std::mutex> guard(m_badLock);
        if (m_bad.Empty()) return m_inner->ReadSectors(out, static_cast<int64_t>(first), count);
        askUnanswered = m_readAheadStopped.load() && m_unansweredBad.NextBad(first, end) < end;
        // The first sector from at on that is not asked, and the end of the run of them there.
        auto nextSkipped = [&](uint64_t at) {
            for (;;) {
                const uint64_t bad = m_bad.NextBad(at, end);
                if (bad >= end || !askUnanswered || !m_unansweredBad.Contains(bad)) return bad;
                at = std::min(end, m_unansweredBad.RunEnd(bad));
            }
        };
        auto skippedEnd = [&](uint64_t bad) {
            const uint64_t runEnd = std::min(end, m_bad.RunEnd(bad));
            return askUnanswered ? m_unansweredBad.NextBad(bad, runEnd) : runEnd;
        };
        for (uint64_t at = first; at < end;) {
            const uint64_t bad = nextSkipped(at);
            if (bad > at) parts.emplace_back(at, bad);
            at = bad < end ? skippedEnd(bad) : end;
        }
    }
    // A part read whole: its sectors that gave no answer before did now.
    auto answered = [&](uint64_t from, uint64_t to) {
        if (!askUnanswered) return;
        std::lock_guard<std::mutex> guard(m_badLock);
        for (uint64_t at = m_unansweredBad.NextBad(from, to); at < to; at = m_unansweredBad.NextBad(at, to)) {
            const uint64_t runEnd = std::min(to, m_unansweredBad.RunEnd(at));
            m_bad.Remove(at, runEnd - at);
            m_unansweredBad.Remove(at, runEnd - at);
            at = runEnd;
        }
    };
    if (parts.size() == 1 && parts[0].first == first && parts[0].second == end) {
        if (!m_inner->ReadSectors(out, static_cast<int64_t>(first), count)) return false;
        answered(first, end);
        return true;
    }
    const size_t sectorBytes = m_blockSectorSize;
    std::memset(out, 0, count * sectorBytes);
    for (const auto& [from, to] : parts)
        if (m_inner->ReadSectors(out + (from - first) * sectorBytes, static_cast<int64_t>(from), to - from))
            answered(from, to);
    return false;
}

// Keeps the kernel asked for the ten blocks from the one at first on (or as far as
// reads beside the scan reach, up to kMaxAskedBlocks): when fewer than half of them
// are asked for, asks for the rest at once, so that the asking costs the thread one
// hand-over every few blocks. Only ReadNextBlock calls it, so one caller at a time.
void CStorageDeviceWithCache::AdviseAhead(uint64_t first, uint64_t count)
{
    if (m_queueLimit == kQueueCapacity || m_direct) return;  // the device takes no asks, or needs none
    // Asked in batches of half the queue: the asked range never ends closer than
    // lead - batch to first, and reads beside the scan reach at most reach past it.
    const uint64_t batch = uint64_t{kQueueCapacity / 2} * m_blockSectors;
    const uint64_t reach = std::min(m_sideReach.load(), uint64_t{kMaxAskedBlocks} * m_blockSectors);
    const uint64_t lead = std::max(uint64_t{kQueueCapacity} * m_blockSectors, reach + batch);
    if (m_advisedEnd >= count || m_advisedEnd - std::min(m_advisedEnd, first) >= lead - batch) return;
    const uint64_t end = lead > count - first ? count : first + lead;
    m_inner->AdviseRead(static_cast<int64_t>(m_advisedEnd), end - m_advisedEnd);
    m_advisedEnd = end;
}

// Mapped blocks cost no copy and keep no data warm that could go cold: while the
// blocks map, the thread runs kMappedAhead blocks ahead, so that on a busy machine it
// works in longer stretches and the scan seldom waits for it. A block it must read
// brings the limit back to the blocks held in memory.
bool CStorageDeviceWithCache::HasRoom() const
{
    return m_queue.size() < std::max(SlowAreaLimit(), size_t{m_lastMapped ? kMappedAhead : m_queueLimit});
}

// Once the device has stalled, the scan keeps blocks while it waits for the areas left, and then
// works through them: the thread reads on meanwhile (into the next slow area, whose stall then
// passes while the scan works), as many blocks as the scan still keeps and within the budget. A
// queue as long as the budget whenever blocks are kept, or for the rest of the pass, held that
// much memory for nothing where the scan works slower than the device reads: it only waited to be
// analysed, and the device waits for the scan whatever the queue's length.
size_t CStorageDeviceWithCache::SlowAreaLimit() const
{
    const size_t kept = m_keptCount.load();
    if (!m_stalledOnce || kept == 0 || m_slowAreaBudget <= kept) return 0;
    return std::min<size_t>(kept, m_slowAreaBudget - kept);
}

// While blocks map, the thread is woken when half of them are gone and maps them again
// in one go: one wake-up every few blocks, not one per block, beside a scan that may
// share its processor.
bool CStorageDeviceWithCache::WantsMore() const
{
    if (m_queue.size() < SlowAreaLimit()) return true;
    return m_lastMapped ? m_queue.size() <= kMappedAhead / 2 : m_queue.size() < m_queueLimit;
}

void CStorageDeviceWithCache::StartReadAhead(int64_t fromBlock)
{
    StopReadAhead();
    m_readAheadStopped.store(false);
    std::unique_lock<std::mutex> lock(m_queueLock);
    m_running = true;
    uint64_t from = 0;
    if (fromBlock > 0 && !CheckedMul(static_cast<uint64_t>(fromBlock), uint64_t{m_blockSectors}, &from))
        from = UINT64_MAX;
    m_nextSector = from;
    m_advisedEnd = from;
    m_skipStep = 0;
    m_skipLeft = 0;
    m_lastStalled = false;
    m_stalledOnce = false;
    m_failedBlocks = 0;
    m_stalledBlocks = 0;
    m_queuedBlockReads = 0;
    m_scanReadBlocks = 0;
    m_mappedBlocks = 0;
    m_directBlocks = 0;
    m_lastMapped = false;
    m_sideReach = 0;
    m_queueLimit = kQueueCapacity;
    m_direct = false;
    if (!m_inner) return;
    const uint64_t count = m_inner->GetSectorCount();
    // The thread's own read keeps a block device busy while the scan works on the blocks
    // before it: nothing is asked of the kernel's cache, and the bytes cross memory once.
    if (m_blockSectors != 0 && count > from && m_rawInner && m_rawInner->CanReadDirect()) {
        m_direct = true;
        m_queueLimit = kBlocksInMemory;
    } else if (m_blockSectors != 0 && count > from) {
        const uint64_t lead = std::min(uint64_t{kQueueCapacity} * m_blockSectors, count - from);
        if (m_inner->AdviseRead(static_cast<int64_t>(from), lead)) {
            m_queueLimit = kBlocksInMemory;
            m_advisedEnd = from + lead;
        }
    }
    for (uint32_t i = 0; i < m_queueLimit && m_running; ++i) ReadNextBlock(lock);
    if (!m_running) return;
    m_readerActive = true;
    m_thread = std::thread(&CStorageDeviceWithCache::ReadAheadThread, this);
}

void CStorageDeviceWithCache::ReadAheadThread()
{
    std::unique_lock<std::mutex> lock(m_queueLock);
    while (m_running) {
        m_roomReady.wait(lock, [&] { return !m_running || (WantsMore() && !m_reading); });
        while (m_running && HasRoom() && !m_reading) ReadNextBlock(lock);
    }
    m_readerActive = false;
    m_dataReady.notify_all();
}

bool CStorageDeviceWithCache::LoadBlock(int64_t block)
{
    if (!m_inner || m_blockSectors == 0 || block < 0) return false;
    const uint64_t count = m_inner->GetSectorCount();
    const uint64_t blockCount = count / m_blockSectors + (count % m_blockSectors != 0);
    if (static_cast<uint64_t>(block) >= blockCount) return false;
    const uint64_t wanted = static_cast<uint64_t>(block) * m_blockSectors;

    std::unique_lock<std::mutex> lock(m_queueLock);
    for (;;) {
        // Blocks before the one asked for were skipped by the caller: drop them.
        while (!m_queue.empty() && m_queue.front().firstSector < wanted) {
            ReleaseBlock(std::move(m_queue.front().data), m_queue.front().mapped);
            m_queue.pop_front();
            m_queued = m_queue.size();
            if (WantsMore()) m_roomReady.notify_all();
        }
        if (!m_queue.empty() || !m_running) break;
        // The thread has not started on the block the scan waits for (it was not woken
        // yet, or had no processor, as on a busy machine): the scan reads it itself
        // rather than wait for the thread to be scheduled. Blocks still come in order.
        if (!m_reading && m_nextSector == wanted && m_readerActive) {
            ++m_scanReadBlocks;
            ReadNextBlock(lock);
            continue;
        }
        m_roomReady.notify_all();
        lock.unlock();
        SpinUntil([&] { return !m_running || m_queued != 0; });
        lock.lock();
        m_dataReady.wait(lock, [&] { return !m_queue.empty() || !m_running; });
    }
    if (m_queue.empty() || m_queue.front().firstSector != wanted || m_currentBytes == 0) {
        // No block for this index: serve nothing from memory rather than an old block.
        ForgetCurrentBlock();
        return false;
    }
    QueuedBlock taken = std::move(m_queue.front());
    m_queue.pop_front();
    m_queued = m_queue.size();
    m_failedBlocks += taken.failed || taken.unreadable != 0;
    m_stalledBlocks += taken.stalled;
    ReleaseBlock(std::move(m_current), m_currentMapped);
    MakeCurrent(std::move(taken), block);
    if (WantsMore()) m_roomReady.notify_all();
    return true;
}

void CStorageDeviceWithCache::StopReadAhead()
{
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_running = false;
        m_roomReady.notify_all();
        m_dataReady.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
    m_readAheadStopped.store(true);
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_queue.clear();
    m_kept.clear();
    m_keptCount = 0;
    m_queued = 0;
    m_spare.clear();
    m_retired.clear();
}

bool CStorageDeviceWithCache::ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount)
{
    if (!m_inner) return false;
    uint64_t requestEnd;
    if (!buffer || firstSector < 0 || sectorCount == 0 ||
        !CheckedAdd(static_cast<uint64_t>(firstSector), sectorCount, &requestEnd))
        return m_inner->ReadSectors(buffer, firstSector, sectorCount);
    // A recovery's last pass asks the sectors its copy could not read one at a time
    // (ScopedScrapeOfNotRead): the device layer asks each one a failing area's skip passed and
    // refuses the rest unasked, by its own map, which tells them apart; whatever this cache holds
    // of them is zeros. One that reads is no longer unreadable here.
    if (sectorCount == 1 && ScrapingNotRead()) {
        if (!m_inner->ReadSectors(buffer, firstSector, 1)) return false;
        std::lock_guard<std::mutex> guard(m_badLock);
        m_bad.Remove(static_cast<uint64_t>(firstSector), 1);
        return true;
    }
    // Once the pass is over, sectors of the current block that gave no answer are asked again too.
    if (m_currentBlock < 0 || (m_readAheadStopped.load() && TouchesUnanswered(firstSector, sectorCount)))
        return ReadInner(static_cast<uint8_t*>(buffer), static_cast<uint64_t>(firstSector), sectorCount);

    const uint64_t f = static_cast<uint64_t>(firstSector);
    const uint64_t blockStart = m_currentFirst;
    const uint64_t blockEnd = m_currentFirst + m_currentSectors;  // valid sectors only
    const size_t sectorBytes = m_blockSectorSize;
    auto* out = static_cast<uint8_t*>(buffer);

    if (f < blockStart) {
        const uint64_t before = std::min(sectorCount, blockStart - f);
        bool ok = ReadInner(out, f, before);
        if (before == sectorCount) return ok;
        ok = ReadInner(out + before * sectorBytes, blockStart, sectorCount - before) && ok;
        return ok;
    }
    if (f >= blockEnd) {
        if (ReadFromKept(out, f, sectorCount) || ReadFromQueue(out, f, sectorCount))
            return !TouchesBad(f, sectorCount);
        NoteSideRead(requestEnd);
        return ReadInner(out, f, sectorCount);
    }

    // A block whose read failed holds zeros where it was not read: they are handed out
    // as such, never as data, and are not asked of a failing device once per sector. Of a
    // block read again down to its unreadable sectors, only a read that touches one fails.
    const uint64_t inside = std::min(requestEnd, blockEnd) - f;
    std::memcpy(out, m_current.get() + (f - blockStart) * sectorBytes, inside * sectorBytes);
    const bool insideOk = !m_currentFailed && (m_currentUnreadable == 0 || !CurrentTouchesBad(f, inside));
    if (inside < sectorCount) {
        if (ReadFromKept(out + inside * sectorBytes, f + inside, sectorCount - inside) ||
            ReadFromQueue(out + inside * sectorBytes, f + inside, sectorCount - inside))
            return insideOk && !TouchesBad(f + inside, sectorCount - inside);
        NoteSideRead(requestEnd);
        return ReadInner(out + inside * sectorBytes, f + inside, sectorCount - inside) && insideOk;
    }
    return insideOk;
}

const uint8_t* CStorageDeviceWithCache::PeekSectors(int64_t firstSector, uint64_t sectorCount)
{
    const uint8_t* held = PeekSectorsAsRead(firstSector, sectorCount);
    if (held && m_currentUnreadable != 0 &&
        CurrentTouchesBad(static_cast<uint64_t>(firstSector), sectorCount))
        return nullptr;
    return held;
}

const uint8_t* CStorageDeviceWithCache::PeekSectorsAsRead(int64_t firstSector, uint64_t sectorCount)
{
    if (m_currentBlock < 0 || m_currentFailed || !m_current || firstSector < 0 || sectorCount == 0)
        return nullptr;
    const uint64_t f = static_cast<uint64_t>(firstSector);
    if (f < m_currentFirst || f - m_currentFirst > m_currentSectors ||
        sectorCount > m_currentSectors - (f - m_currentFirst))
        return nullptr;
    return m_current.get() + (f - m_currentFirst) * m_blockSectorSize;
}

uint64_t CStorageDeviceWithCache::FilledWhenFailing(int64_t firstSector, uint64_t sectorCount) const
{
    if (m_currentBlock < 0 || m_currentFailed || !m_current || firstSector < 0) return 0;
    const uint64_t f = static_cast<uint64_t>(firstSector);
    if (f < m_currentFirst || f - m_currentFirst >= m_currentSectors) return 0;
    return std::min(sectorCount, m_currentSectors - (f - m_currentFirst));
}

bool CStorageDeviceWithCache::HoldsCurrentBlock(int64_t firstSector, uint64_t sectorCount) const
{
    return m_currentBlock >= 0 && !m_currentFailed && m_current && firstSector >= 0 &&
           static_cast<uint64_t>(firstSector) == m_currentFirst && sectorCount == m_currentSectors;
}

bool CStorageDeviceWithCache::TouchesUnanswered(int64_t first, uint64_t count) const
{
    const uint64_t from = static_cast<uint64_t>(first);
    std::lock_guard<std::mutex> guard(m_badLock);
    return m_unansweredBad.NextBad(from, from + count) < from + count;
}

bool CStorageDeviceWithCache::TouchesBad(uint64_t first, uint64_t count) const
{
    std::lock_guard<std::mutex> guard(m_badLock);
    return m_bad.CountIn(first, count) != 0;
}

std::shared_ptr<const uint8_t[]> CStorageDeviceWithCache::ShareCurrentBlock(int64_t firstSector,
                                                                            uint64_t sectorCount,
                                                                            size_t blockBytes) const
{
    if (m_currentBlock < 0 || m_currentFailed || !m_current || blockBytes != m_currentBytes ||
        firstSector < 0 || static_cast<uint64_t>(firstSector) != m_currentFirst ||
        sectorCount != m_currentSectors)
        return nullptr;
    return m_current;
}

void CStorageDeviceWithCache::NoteSideRead(uint64_t end)
{
    if (end > m_currentFirst && end - m_currentFirst > m_sideReach.load()) m_sideReach = end - m_currentFirst;
}

// Analysers that look for a file's end read ahead of the scan: those reads are served
// from the blocks the thread has queued, or wait for the one it is reading, so the
// device is not asked twice for the same bytes and the side read does not queue
// behind the read-ahead at the device.
bool CStorageDeviceWithCache::ReadFromQueue(uint8_t* out, uint64_t first, uint64_t count)
{
    uint64_t end;
    if (count == 0 || !CheckedAdd(first, count, &end)) return false;
    std::unique_lock<std::mutex> lock(m_queueLock);
    const uint64_t queuedFirst = m_queue.empty() ? m_nextSector : m_queue.front().firstSector;
    if (first < queuedFirst) return false;
    // The block the thread reads now, or reads next as it is woken for it (a thread
    // asleep with room in the queue reads nothing until half of it is gone).
    auto comesNext = [&] {
        return m_running && end > m_nextSector && end - m_nextSector <= m_blockSectors &&
               (m_reading || WantsMore());
    };
    if (comesNext()) m_dataReady.wait(lock, [&] { return !comesNext(); });
    if (m_queue.empty() || first < m_queue.front().firstSector) return false;
    const QueuedBlock& last = m_queue.back();
    if (end > last.firstSector + last.sectors) return false;
    const size_t sectorBytes = m_blockSectorSize;
    // A block read down to its unreadable sectors holds zeros there, as a read of the device
    // would give (the caller says whether the range touches one); one whose read failed holds
    // nothing to go by.
    for (const QueuedBlock& block : m_queue)
        if (block.failed && block.firstSector < end && first < block.firstSector + block.sectors)
            return false;
    for (const QueuedBlock& block : m_queue) {
        const uint64_t from = std::max(first, block.firstSector);
        const uint64_t to = std::min(end, block.firstSector + block.sectors);
        if (from >= to) continue;
        std::memcpy(out + (from - first) * sectorBytes,
                    block.data.get() + (from - block.firstSector) * sectorBytes, (to - from) * sectorBytes);
    }
    ++m_queuedBlockReads;
    return true;
}

// While kept blocks are looked at, reads ahead of the current one are served from the blocks
// kept after it.
bool CStorageDeviceWithCache::ReadFromKept(uint8_t* out, uint64_t first, uint64_t count) const
{
    return !m_kept.empty() && CopyFromBlocks(m_kept, out, first, count);
}

bool CStorageDeviceWithCache::CopyFromBlocks(const std::deque<QueuedBlock>& blocks, uint8_t* out,
                                             uint64_t first, uint64_t count) const
{
    uint64_t end;
    if (count == 0 || !CheckedAdd(first, count, &end)) return false;
    uint64_t covered = first;  // sectors before it lie in intact blocks
    for (const QueuedBlock& block : blocks) {
        const uint64_t blockEnd = block.firstSector + block.sectors;
        if (blockEnd <= covered) continue;
        if (block.firstSector > covered) return false;  // a gap
        if (block.failed || !block.data) return false;
        covered = blockEnd;
        if (covered >= end) break;
    }
    if (covered < end) return false;
    const size_t sectorBytes = m_blockSectorSize;
    for (const QueuedBlock& block : blocks) {
        const uint64_t from = std::max(first, block.firstSector);
        const uint64_t to = std::min(end, block.firstSector + block.sectors);
        if (from >= to) continue;
        std::memcpy(out + (from - first) * sectorBytes,
                    block.data.get() + (from - block.firstSector) * sectorBytes, (to - from) * sectorBytes);
    }
    return true;
}
