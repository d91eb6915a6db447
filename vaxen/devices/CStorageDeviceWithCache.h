#pragma once
// The deep scan's read-ahead cache: wraps the scanned device (not owned) and reads
// the next blocks on a thread of its own while the searchers work on the current
// one. The thread keeps ten blocks ahead of the scan; reads of the current block and
// of blocks already queued are served from memory, a read of the block the thread is
// reading waits for it, all other reads go to the wrapped device.
//
// Where the wrapped device takes read-ahead asks (it reads a descriptor), the ten
// blocks are asked of the kernel's page cache and only the next two are copied into
// memory: a block copied ten blocks (40 MiB) early has left the processor's caches by
// the time the scan reads it, so every byte crosses memory twice more, which cost a
// scan of cached data a quarter to half of its speed. The kernel still reads the ten
// blocks ahead from the device. Other devices get ten blocks queued in memory.
//
// A block device that takes reads past the page cache (O_DIRECT) is read so, one request per
// block straight into the block's memory, with two blocks queued: the device streams at its own
// speed, the kernel neither fills its cache with the whole disk nor is asked for anything ahead,
// and every byte crosses memory once. Reading a device through its page cache cost a scan of a
// fast disk three quarters of its speed. A block that fails so is read again piece by piece (past the
// cache as well: a device that has failed is never read through it, see HoldDeviceFaults).
//
// Otherwise, on a block device, a whole block the page cache already holds is not copied at all: the
// thread maps it in place (locked, read-only) and the scan reads the kernel's pages, so a cached scan
// moves every byte once, as a plain read does, and the thread's share of the work is
// small enough not to slow the scan when both must share a processor. Blocks the page
// cache does not hold wholly, and every block of an image file (which may be truncated
// under the scan, where a mapped page raises SIGBUS), are read into memory as above, with
// the device read's deadline.
//
// A block whose read fails is read again down to the sectors that stay unreadable
// (CBadSectorMap): the searchers get the rest of it, and those sectors are never asked
// of the device again. A block whose read stalls is, with SetSkipSlowAreas, left for
// later: the reads skip ahead, and the scan returns to such areas (ReturnToArea) once
// everything else has been read. The blocks the scan loads meanwhile can be kept in memory
// (KeepCurrentBlock), the areas returned to are read into the blocks kept for them, and the
// kept blocks are then made current in order (LoadKeptBlock) without asking the device again.
//
// Calling order: construct, SetBlockSectors, StartReadAhead, LoadBlock(0), reads,
// LoadBlock(1), reads, ... in ascending order, StopReadAhead, destroy; StartReadAhead may
// start again from a later block after a stop. The scan thread makes every call but the
// read-ahead itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "devices/CBadSectorMap.h"
#include "devices/IStorageDevice.h"

class CRawDevice;

class CStorageDeviceWithCache final : public IStorageDevice {
public:
    static constexpr uint32_t kDefaultBlockSectors = 1000;
    static constexpr uint32_t kQueueCapacity = 10;
    // Blocks queued in memory when the wrapped device takes read-ahead asks.
    static constexpr uint32_t kBlocksInMemory = 2;
    // Blocks queued while they map in place: mapped pages are locked and count in the process's
    // resident memory (4 MiB each in a deep scan), so the scan keeps no more than these ahead.
    static constexpr uint32_t kMappedAhead = 4;
    // How far ahead of the scan the kernel is asked for blocks at most, when reads beside
    // the scan reach further than kQueueCapacity blocks ahead (1 GiB at 4 MiB blocks).
    static constexpr uint32_t kMaxAskedBlocks = 256;

    explicit CStorageDeviceWithCache(IStorageDevice* inner);
    // Stops the read-ahead if it still runs; the inner device is not touched.
    ~CStorageDeviceWithCache() override;

    // Block length in sectors; stops a running read-ahead, reallocates the
    // current-block buffer and drops the current block. False when the length is 0 or
    // the buffer cannot be had.
    bool SetBlockSectors(uint32_t blockSectors);
    // Asks for or queues ten blocks from fromBlock on and starts the read-ahead thread.
    void StartReadAhead(int64_t fromBlock = 0);
    // Whether a block whose read stalls is left for later (deferred: no data) and the
    // reads skip ahead, the step growing while reads go on stalling; off, such a block is
    // read again at once down to the sectors that stay unreadable. Set before StartReadAhead.
    void SetSkipSlowAreas(bool skip) { m_skipSlowAreas = skip; }
    // Blocks kept (KeepCurrentBlock) and queued together at most once a block has been left for
    // later: while the scan keeps blocks, the thread reads on past the queue's usual length, by
    // as many blocks as the scan keeps, so the device stays busy while the scan works through
    // them; once none are kept, the usual length again. 0 (the default): the usual length only.
    // Set before StartReadAhead.
    void SetSlowAreaBudget(uint32_t blocks) { m_slowAreaBudget = blocks; }
    // Reads [first, first + sectors), an area that stalled, again a sector at a time with a
    // short wait (RescueSectors), down to the sectors that stay unreadable, which join the bad
    // sectors. Returns the unreadable sectors in the area. stallAt, when inside: where the first
    // read stalled (GetCurrentStallSector); the sectors before it are asked for whole, the step
    // from there a sector at a time, and the sectors after that step whole again, with the usual
    // wait (the block's first read never reached them); a kept block that holds the sectors before
    // the stall from its first read is not asked for them again; without stallAt (a block skipped
    // past a stall), the area is asked for whole once, then a sector at a time when that read does
    // not come whole. The bytes of a kept block (KeepCurrentBlock)
    // the area covers go into that block, which then holds its data with zeros only in its unreadable
    // sectors. The read-ahead may go on meanwhile.
    uint64_t ReturnToArea(uint64_t first, uint64_t sectors, uint64_t stallAt = UINT64_MAX);
    // Keeps the current block (read whole, read down to its unreadable sectors, or left for later)
    // in memory for LoadKeptBlock, after the blocks kept before it; no block is current then.
    // False, keeping nothing, when no block is current.
    bool KeepCurrentBlock();
    // Makes kept block b current, as LoadBlock would after reading it, and lets go of the blocks
    // kept before it. False when b was not kept: then no block is current, and reads go to the
    // inner device. The read-ahead's queue is left as it is.
    bool LoadKeptBlock(int64_t block);
    // Lets go of every kept block (StopReadAhead does so too).
    void DropKeptBlocks();
    // Waits at most wait for block b to be queued (or for the read-ahead to end); false when the
    // thread is still reading it then.
    bool WaitForBlock(int64_t block, std::chrono::milliseconds wait);
    size_t GetKeptBlocks() const { return m_kept.size(); }
    // Whether a read of the device given up on at the timeout still waits for its answer (true as
    // well for a device that cannot say): until it comes, a return to the area it asked for would
    // wait for it or ask the device again.
    bool AwaitsLateAnswer() const;
    // The sectors found unreadable since the last ClearBadSectors: never asked of the device
    // again, by the read-ahead or by reads beside it; with those the device layer knows of
    // (AddKnownUnreadable of the inner device), which ClearBadSectors leaves.
    CBadSectorMap GetBadSectors() const;
    // Of those the re-reads found, the sectors that gave no answer within the read timeout (or lay
    // in a hung area past the few that did not), not an error: "did not answer", not "bad".
    uint64_t GetUnansweredSectors() const;
    // Whether [first, first + count) holds a sector that gave no answer (first not negative).
    bool TouchesUnanswered(int64_t first, uint64_t count) const;
    // Takes [first, first + sectors) off the unreadable sectors found, so that ReturnToArea asks the
    // device for them again (a resume after the device stopped answering), and sets the count of
    // those that gave no answer back to unanswered (what it was before they were asked).
    void ForgetUnreadable(uint64_t first, uint64_t sectors, uint64_t unanswered);
    void ClearBadSectors();
    // Makes block b the current one, taking the oldest queued block (waiting for the
    // thread when the queue is empty). False for a block past the end, without an
    // inner device, or when no block for b could be had (then no block is current
    // and every read goes to the inner device).
    bool LoadBlock(int64_t block);
    // Stops and joins the thread and frees the queued blocks.
    void StopReadAhead();

    bool Open(const char*) override { return m_inner != nullptr; }
    bool Close() override { return m_inner != nullptr; }
    // Sectors of the current block and of queued blocks come from memory; the rest
    // from the inner device. Scan thread only, as LoadBlock. A read touching a current
    // block whose read failed gives its bytes (zeros where unread) and false.
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override;
    // The current block's sectors in place (see IStorageDevice); null outside it, and for a
    // block whose read failed. Valid until the next LoadBlock.
    const uint8_t* PeekSectors(int64_t firstSector, uint64_t sectorCount) override;
    // The same for a block read down to its unreadable sectors too (zeros in them).
    const uint8_t* PeekSectorsAsRead(int64_t firstSector, uint64_t sectorCount) override;
    // The sectors of the range inside the current block (read whole, or read again down to its
    // unreadable sectors): a failing read gives them with zeros only in those. 0 outside it and for
    // a block whose read failed or was left for later.
    uint64_t FilledWhenFailing(int64_t firstSector, uint64_t sectorCount) const override;
    int64_t LongestUnansweredReadMs(int64_t* lastAnswer) const override
    {
        return m_inner ? m_inner->LongestUnansweredReadMs(lastAnswer) : 0;
    }
    bool AnsweredSince(std::chrono::steady_clock::time_point since) const override
    {
        return m_inner && m_inner->AnsweredSince(since);
    }
    void AddKnownUnreadable(CBadSectorMap* into) const override
    {
        if (m_inner) m_inner->AddKnownUnreadable(into);
    }
    void FlushWrites() const override
    {
        if (m_inner) m_inner->FlushWrites();
    }
    uint32_t GetSectorSize() const override;
    uint64_t GetSectorCount() const override;
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    // A plain pointer, neither owned nor interpreted.
    IStorageDeviceData* GetDeviceData() const override { return m_deviceData; }
    void SetDeviceData(IStorageDeviceData* data) override { m_deviceData = data; }
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceMemory; }
    ResultCode GetLastError() const override { return kResultOk; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}

    int64_t GetCurrentBlock() const { return m_currentBlock; }
    // The current block's memory, shared: its first sectorCount sectors from firstSector and
    // zeros after them to the block length, for as long as the caller holds it (the cache
    // reads no further block into a buffer someone else still holds). Null unless that
    // block is current, intact, and blockBytes long.
    std::shared_ptr<const uint8_t[]> ShareCurrentBlock(int64_t firstSector, uint64_t sectorCount,
                                                       size_t blockBytes) const;
    // Blocks the thread queues in memory: kBlocksInMemory or kQueueCapacity (set by
    // StartReadAhead). While blocks are mapped in place, up to kMappedAhead are queued.
    uint32_t GetQueueLimit() const { return m_queueLimit; }
    uint32_t GetBlockSectors() const { return m_blockSectors; }
    // Whether the read of the current block failed or timed out (its unread sectors
    // are zeros), and how many loaded blocks did so since StartReadAhead.
    bool IsCurrentBlockFailed() const { return m_currentFailed; }
    // Whether the current block was left for later (see SetSkipSlowAreas): it holds no data.
    bool IsCurrentBlockDeferred() const { return m_currentDeferred; }
    // Unreadable sectors of the current block, read again down to them (zeros there); reads
    // that do not touch them succeed.
    uint64_t GetCurrentBlockUnreadable() const { return m_currentUnreadable; }
    // Of a block deferred after a stall: the first sector of the step of the read that stalled
    // (UINT64_MAX when the device did not say).
    uint64_t GetCurrentStallSector() const { return m_currentStallAt; }
    // Whether the current block is [firstSector, firstSector + sectorCount) and its bytes are
    // in memory: read whole, or read again with zeros only in its unreadable sectors.
    bool HoldsCurrentBlock(int64_t firstSector, uint64_t sectorCount) const;
    bool IsCurrentBlockStalled() const { return m_currentStalled; }
    uint64_t GetFailedBlocks() const { return m_failedBlocks; }
    uint64_t GetStalledBlocks() const { return m_stalledBlocks; }
    // Side reads (outside the current block) served from queued blocks, since
    // StartReadAhead.
    uint64_t GetQueuedBlockReads() const { return m_queuedBlockReads; }
    // Blocks LoadBlock read itself because the thread had not started on them.
    uint64_t GetScanReadBlocks() const { return m_scanReadBlocks; }
    // Blocks mapped in place from the page cache rather than read, since StartReadAhead.
    uint64_t GetMappedBlocks() const { return m_mappedBlocks; }
    // Blocks read past the page cache (a block device), since StartReadAhead.
    uint64_t GetDirectBlocks() const { return m_directBlocks; }
    // Whether this pass reads the device past the page cache (set by StartReadAhead).
    bool IsReadingDirect() const { return m_direct; }

private:
    struct QueuedBlock {
        std::shared_ptr<uint8_t[]> data;
        uint64_t firstSector = 0;
        uint64_t sectors = 0;           // sectors read into it (clipped at the device end)
        bool failed = false;            // the read failed: unread sectors are zeros
        bool stalled = false;           // ... because a piece of it timed out
        bool mapped = false;            // the page cache's pages, read-only: never read into
        bool deferred = false;          // left for the return to slow areas: no data
        uint64_t stallAt = UINT64_MAX;  // deferred after a stall: the step it stalled in starts here
        uint64_t held = 0;              // deferred: its first sectors, which came whole before the stall
        uint64_t unreadable = 0;        // sectors found unreadable when it was read again
    };
    void ReadAheadThread();
    // No block is current: nothing is served from memory until the next one is loaded.
    void ForgetCurrentBlock();
    // The taken block (of index block) becomes the current one; the previous one was released.
    void MakeCurrent(QueuedBlock&& taken, int64_t block);
    // Run by the thread, or by LoadBlock when the thread has not started on the block;
    // m_reading keeps the two from running it at once.
    bool ReadNextBlock(std::unique_lock<std::mutex>& lock);
    void AdviseAhead(uint64_t first, uint64_t count);
    // Whether the thread may queue another block (queue lock held).
    bool HasRoom() const;
    // Whether the waiting thread is to be woken for more blocks (queue lock held).
    bool WantsMore() const;
    // Blocks the thread may queue while the scan keeps blocks (see SetSlowAreaBudget); 0 while
    // it keeps none.
    size_t SlowAreaLimit() const;
    std::shared_ptr<uint8_t[]> TakeSpareBuffer(size_t bytes);
    // A block let go of under the queue lock: a buffer becomes a spare, a mapping is
    // left for the thread to unmap (so the scan does not pay for it).
    void ReleaseBlock(std::shared_ptr<uint8_t[]> data, bool mapped);
    // Copies [first, first + count) out of queued blocks, waiting for the block the
    // thread reads when the range lies in it. False (nothing copied) when the range is
    // not wholly in intact queued blocks.
    bool ReadFromQueue(uint8_t* out, uint64_t first, uint64_t count);
    // The same out of kept blocks (scan thread only).
    bool ReadFromKept(uint8_t* out, uint64_t first, uint64_t count) const;
    // Copies the range out of blocks, in order and consecutive; false when it is not wholly in
    // intact ones.
    bool CopyFromBlocks(const std::deque<QueuedBlock>& blocks, uint8_t* out, uint64_t first,
                        uint64_t count) const;
    // A read beside the scan going to the inner device ended at sector end.
    void NoteSideRead(uint64_t end);
    // Reads sectors of the inner device, but none known to be unreadable (zeros there, and false);
    // once the read-ahead has stopped, those that only gave no answer are asked again.
    bool ReadInner(uint8_t* out, uint64_t first, uint64_t count);
    bool TouchesBad(uint64_t first, uint64_t count) const;
    // The same for a range inside the current block (m_currentBad, scan thread only).
    bool CurrentTouchesBad(uint64_t first, uint64_t count) const;
    // RescueSectors over the range; the unreadable sectors found join the bad sectors. passed, when
    // given: the sectors it took with a hung area without asking them.
    uint64_t RescueRange(uint8_t* out, uint64_t first, uint64_t sectors, bool slow, bool knownFailing,
                         CBadSectorMap* passed = nullptr);
    // AskPassedAgain over those (out holds the sectors from first on): the sectors that read are
    // unreadable no more, and none that answered is counted as "did not answer". Returns those that read.
    uint64_t AskPassedAgainHere(uint8_t* out, uint64_t first, CBadSectorMap* passed);

    IStorageDevice* m_inner;                     // not owned
    CRawDevice* m_rawInner = nullptr;            // the same, when it reads a descriptor
    IStorageDeviceData* m_deviceData = nullptr;  // not owned
    std::shared_ptr<uint8_t[]> m_current;        // current block's sectors
    bool m_currentMapped = false;                // m_current is a read-only mapping
    size_t m_currentBytes = 0;                   // bytes of every block buffer
    uint32_t m_blockSectorSize = 512;            // sector size the buffers were sized with
    uint32_t m_blockSectors = 0;
    int64_t m_currentBlock = -1;
    uint64_t m_currentFirst = 0;
    uint64_t m_currentSectors = 0;  // valid sectors of the current block
    bool m_currentFailed = false;
    bool m_currentStalled = false;
    bool m_currentDeferred = false;
    uint64_t m_currentUnreadable = 0;
    uint64_t m_currentStallAt = UINT64_MAX;
    uint64_t m_currentHeld = 0;  // of a deferred current block: its first sectors, read whole
    // The current block's unreadable sectors as runs [from, to), in order (set by MakeCurrent).
    std::vector<std::pair<uint64_t, uint64_t>> m_currentBad;
    mutable std::mutex m_badLock;  // guards m_bad: the thread adds, the scan reads
    CBadSectorMap m_bad;
    uint64_t m_unanswered = 0;  // GetUnansweredSectors (m_badLock)
    // Of m_bad, the sectors that gave no answer (or lay in a hung run past those that did not), not an
    // error (m_badLock): once the read-ahead has stopped (the pass is over), reads ask them again.
    CBadSectorMap m_unansweredBad;
    std::atomic<bool> m_readAheadStopped{false};
    bool m_skipSlowAreas = false;
    // Thread only: the growing step past slow areas, blocks still to skip, and whether the
    // block read last stalled.
    uint64_t m_skipStep = 0;
    uint64_t m_skipLeft = 0;
    bool m_lastStalled = false;
    uint64_t m_failedBlocks = 0;
    uint64_t m_stalledBlocks = 0;
    uint64_t m_queuedBlockReads = 0;

    std::mutex m_queueLock;
    std::condition_variable m_dataReady;  // a block was queued, or reading ended
    std::condition_variable m_roomReady;  // a block was taken, or a stop was asked for
    std::deque<QueuedBlock> m_queue;
    // Blocks kept for a later look, in ascending order (changed by the scan thread under the
    // queue lock), and how many.
    std::deque<QueuedBlock> m_kept;
    std::atomic<size_t> m_keptCount{0};
    uint32_t m_slowAreaBudget = 0;
    bool m_stalledOnce = false;  // a block was left for later since StartReadAhead (queue lock)
    // Buffers to reuse, once nobody else holds them (see ShareCurrentBlock).
    std::vector<std::shared_ptr<uint8_t[]>> m_spare;
    // Mappings let go of, to be dropped by the next ReadNextBlock outside the lock.
    std::vector<std::shared_ptr<uint8_t[]>> m_retired;
    uint64_t m_mappedBlocks = 0;
    uint64_t m_directBlocks = 0;
    bool m_direct = false;                   // blocks are read past the page cache
    bool m_lastMapped = false;               // the block queued last was mapped
    uint32_t m_queueLimit = kQueueCapacity;  // blocks queued in memory at most
    uint64_t m_advisedEnd = 0;               // sectors before it were asked of the kernel
    // How far past the current block's start reads beside the scan reached, in sectors:
    // the kernel is asked that far ahead, so such reads find their bytes in its cache.
    std::atomic<uint64_t> m_sideReach{0};
    // Both threads spin on these for a moment before they sleep on a condition; they
    // change only under the queue lock.
    std::atomic<bool> m_running{false};  // the thread reads further blocks
    std::atomic<size_t> m_queued{0};     // m_queue.size()
    bool m_readerActive = false;         // the thread exists and has not finished
    uint64_t m_nextSector = 0;
    bool m_reading = false;         // a block at m_nextSector is being read (by the thread or the scan)
    uint64_t m_scanReadBlocks = 0;  // blocks the scan thread read itself
    std::thread m_thread;
};
