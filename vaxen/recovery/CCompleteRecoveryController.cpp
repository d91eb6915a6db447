#include "recovery/CCompleteRecoveryController.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/CBitArray.h"
#include "base/EngineLog.h"
#include "devices/CBadSectorMap.h"
#include "devices/CStorageDeviceWithCache.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceIo.h"
#include "devices/IStorageDevice.h"
#include "nodes/ICompleteFileSystemSearchController.h"
#include "nodes/IDeviceSilenceSink.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IProgress.h"
#include "recovery/CDataRecovery.h"
#include "recovery/CDeletedRecoveryController.h"
#include "recovery/CPartitionRecoveryController.h"
#include "recovery/RecoveryControllerCommon.h"
#include "recovery/ScanAnnounceDelay.h"

using namespace recovery_detail;

namespace {
constexpr uint32_t kBlockBytes = 0x400000;

// While the pass runs, on a thread of its own: once a read of the device has waited the silence window
// for its answer, the sink is told that the device stopped answering (again every further window), as
// the device's silence watch tells it, but also while the device answers the reads of places it
// answered before. The pass's return to an area left for later asks again for the sectors before the
// one that hangs, and each of their answers starts the watch's window anew: a disk that hangs inside a
// block was said a read timeout and a window after its last answer of new sectors, not a window after.
class HeldReadWatch {
public:
    HeldReadWatch(IStorageDevice* device, IDeviceSilenceSink* sink, uint64_t bytes)
    {
        if (!device || !sink) return;
        try {
            m_thread = std::thread([this, device, sink, bytes] { Run(device, sink, bytes); });
        } catch (const std::system_error&) {
            // Nothing more watches: the device's own watch still tells the sink.
        }
    }
    ~HeldReadWatch()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    HeldReadWatch(const HeldReadWatch&) = delete;
    HeldReadWatch& operator=(const HeldReadWatch&) = delete;

private:
    void Run(IStorageDevice* device, IDeviceSilenceSink* sink, uint64_t bytes)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        std::chrono::steady_clock::time_point lastTold{};
        bool told = false;
        while (!m_stop) {
            const std::chrono::milliseconds window = DeviceSilenceWindow();
            const auto tick = std::clamp<std::chrono::milliseconds>(
                window / 20, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
            if (m_changed.wait_for(guard, tick, [this] { return m_stop; })) break;
            const int64_t waited = device->LongestUnansweredReadMs(nullptr);
            if (waited < window.count()) continue;
            const auto now = std::chrono::steady_clock::now();
            if (told && now - lastTold < window) continue;
            told = true;
            lastTold = now;
            // Nothing has come of the read that waits since it was asked.
            const int64_t since = static_cast<int64_t>(std::time(nullptr)) - waited / 1000;
            guard.unlock();
            WriteLog(
                "deep scan: a read of the device has waited %lld s for its answer; the device stopped "
                "answering\n",
                static_cast<long long>(waited / 1000));
            sink->NoteDeviceSilent(since, bytes);
            guard.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

// A stretch of blocks of which nothing could be read, and when the disk is said to have failed: once the
// stretch has lasted FailingSayAfter() or numbers kFailingSayAfterBlocks blocks, the sink is told, while
// the pass goes on past it (and told again should the disk give readable sectors after all). The pass
// notes each block it gets; meanwhile a thread of its own looks while the pass works on a block, so that
// a block whose reads fail slowly does not put the saying off to that block's end: a dying disk may take
// seconds, or tens of seconds, to fail each request, and a dead block is asked many (the pass waits for
// it in LoadBlock, or in a searcher's read past the block before it, or in the read-ahead's first
// blocks). That look says the disk failed once nothing readable has come for the time and the device
// layer knows sectors past the last block that gave readable ones to be unreadable; not while the pass
// is paused or returns to areas left for later, nor while a read of the device waits for its answer (a
// disk that stops answering is said so by the silence watches, not as failed).
class FailingStretchWatch {
public:
    FailingStretchWatch(CStorageDeviceWithCache* cache, IDeviceSilenceSink* sink, int64_t blockSectors,
                        int64_t endBlock, int64_t firstSector)
        : m_cache(cache),
          m_sink(sink),
          m_blockSectors(blockSectors),
          m_endBlock(endBlock),
          m_readableEnd(firstSector)
    {
        if (!cache || !sink) return;
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // The pass's own notes still say it, at the end of each block.
        }
    }
    ~FailingStretchWatch() { End(); }
    FailingStretchWatch(const FailingStretchWatch&) = delete;
    FailingStretchWatch& operator=(const FailingStretchWatch&) = delete;

    // The pass is over: the thread looks no more.
    void End()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    // When a block last gave a readable sector (seconds since the epoch).
    time_t LastReadable() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lastReadable;
    }
    // The pass works on block b: it reads it, waits for it, or hands it to the searchers (-1: it is
    // paused, or returns to areas left for later).
    void OnBlock(int64_t b)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_onBlock = b;
    }
    // An area left for later and returned to gave a readable sector.
    void NoteReadable()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        StampReadable();
    }
    // The pass got block b, sectors from start; readSomething: it gave a readable sector.
    void NoteBlock(int64_t b, int64_t start, int64_t sectors, bool readSomething)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (readSomething) {
            StampReadable();
            m_readableEnd = std::max(m_readableEnd, start + sectors);
            if (m_said) {
                WriteLog("deep scan: the device gives readable sectors again\n");
                if (m_sink) m_sink->NoteDeviceFailing(0, 0);
            }
            m_failedFrom = -1;
            m_said = false;
            return;
        }
        if (m_failedFrom < 0) m_failedFrom = start;
        if (m_said) return;
        const int64_t blocks = b - m_failedFrom / m_blockSectors + 1;
        // A stretch that reaches the end of the device is said too when it is shorter: the pass ends
        // in it, and nothing after it was read.
        const bool atEnd = b + 1 == m_endBlock && blocks >= 2;
        if (blocks < CCompleteRecoveryController::kFailingSayAfterBlocks && !atEnd &&
            std::chrono::steady_clock::now() - m_lastReadableTick <
                CCompleteRecoveryController::FailingSayAfter())
            return;
        Say(blocks);
    }

private:
    void StampReadable()
    {
        m_lastReadable = std::time(nullptr);
        m_lastReadableTick = std::chrono::steady_clock::now();
        ++m_readableCount;
    }
    // Tells the sink (m_lock held): nothing could be read from m_failedFrom on.
    void Say(int64_t blocks)
    {
        m_said = true;
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - m_lastReadableTick);
        WriteLog(
            "deep scan: the device failed: nothing could be read from sector %lld on (%lld blocks, %lld s)\n",
            static_cast<long long>(m_failedFrom), static_cast<long long>(blocks),
            static_cast<long long>(waited.count()));
        if (m_sink) m_sink->NoteDeviceFailing(static_cast<int64_t>(m_lastReadable), m_failedFrom);
    }
    void Run()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        while (!m_stop) {
            const std::chrono::milliseconds after = CCompleteRecoveryController::FailingSayAfter();
            const auto tick = std::clamp<std::chrono::milliseconds>(after / 20, std::chrono::milliseconds(10),
                                                                    std::chrono::milliseconds(500));
            if (m_changed.wait_for(guard, tick, [this] { return m_stop; })) break;
            if (m_said || m_onBlock < 0 || std::chrono::steady_clock::now() - m_lastReadableTick < after)
                continue;
            // What the device layer knows of the sectors is looked at without the lock: the pass goes on.
            const uint64_t readableCount = m_readableCount;
            const int64_t readableEnd = m_readableEnd;
            guard.unlock();
            const bool answering = m_cache->LongestUnansweredReadMs(nullptr) == 0;
            int64_t firstBad = -1;
            if (answering) {
                for (const auto& [from, to] : m_cache->GetBadSectors().Runs()) {
                    if (to < static_cast<uint64_t>(readableEnd)) continue;
                    firstBad =
                        std::max(readableEnd, static_cast<int64_t>(std::min<uint64_t>(from, INT64_MAX)));
                    break;
                }
            }
            guard.lock();
            if (firstBad < 0 || m_stop || m_said || m_onBlock < 0 || m_readableCount != readableCount)
                continue;
            if (m_failedFrom < 0) m_failedFrom = firstBad;
            // The block the reads of which have not ended counts too.
            Say(std::max<int64_t>(
                1, std::max(m_onBlock, firstBad / m_blockSectors) - m_failedFrom / m_blockSectors + 1));
        }
    }

    CStorageDeviceWithCache* m_cache;
    IDeviceSilenceSink* m_sink;
    const int64_t m_blockSectors;
    const int64_t m_endBlock;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    int64_t m_onBlock = -1;  // the block the pass works on, -1 when it is paused or returns to areas
    time_t m_lastReadable = std::time(nullptr);
    std::chrono::steady_clock::time_point m_lastReadableTick = std::chrono::steady_clock::now();
    uint64_t m_readableCount = 0;
    int64_t m_readableEnd;      // the sector after the last block that gave a readable one
    int64_t m_failedFrom = -1;  // the first sector of the stretch, -1 outside one
    bool m_said = false;
    std::thread m_thread;
};

std::atomic<int64_t> g_failingSayAfterMs{0};

}  // namespace

std::chrono::milliseconds CCompleteRecoveryController::FailingSayAfter()
{
    const int64_t ms = g_failingSayAfterMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::seconds(kFailingSayAfterSeconds);
}

void CCompleteRecoveryController::SetFailingSayAfter(std::chrono::milliseconds after)
{
    g_failingSayAfterMs.store(after.count() > 0 ? after.count() : 0);
}

IRecoveryController* CreateRecoveryController(int32_t mode)
{
    switch (mode) {
        case kRecoveryQuick:
            return new (std::nothrow) CDeletedRecoveryController();
        case kRecoveryComplete:
            return new (std::nothrow) CCompleteRecoveryController();
        case kRecoveryPartition:
            return new (std::nothrow) CPartitionRecoveryController();
        default:
            return nullptr;
    }
}

CCompleteRecoveryController::~CCompleteRecoveryController()
{
    if (m_builder) m_builder->Release();
    for (auto& entry : m_searchers) delete entry.second;
    if (m_cache) {
        m_cache->StopReadAhead();
        delete m_cache;
    }
    delete m_bits;
}

uint32_t CCompleteRecoveryController::SetFilter(IRecoveryFilter* filter)
{
    if (!filter) return 0;
    m_filter = filter;
    return 1;
}

void CCompleteRecoveryController::SetSearcherTableForTest(std::vector<CompleteSearcherEntry> table)
{
    m_testTable = std::move(table);
    m_useTestTable = true;
}

std::chrono::milliseconds CCompleteRecoveryController::ReturnWait()
{
    return std::max(std::chrono::milliseconds(1), GetDeviceReadTimeout() / 10);
}

uint32_t CCompleteRecoveryController::BlockSectorsFor(uint32_t sectorSize)
{
    if (sectorSize == 0) return kBlockBytes / 512;
    // A sector larger than the block length makes a block of one sector, never a block of
    // thousands of such sectors.
    if (sectorSize > kBlockBytes) return 1;
    return kBlockBytes / sectorSize;
}

ResultCode CCompleteRecoveryController::Scan(IStorageDevice* device, IProgress* progress,
                                             IDirectoryTree* sink)
{
    if (!device || !progress || !sink) return KV_RESULT(kModuleController, kReasonBadScanRange);
    IRestoreContext* context = m_restoreContext;
    m_restoreContext = nullptr;  // borrowed for this scan only
    delete m_bits;
    m_bits = new CBitArray();
    SendRecord(progress, kProgressStart, 1, 0, 0);
    auto fail = [progress](ResultCode code) {
        SendRecord(progress, kProgressEnd, 1, 1, code);
        return code;
    };
    // A controller scans once; anything of an earlier call goes first.
    for (auto& entry : m_searchers) delete entry.second;
    m_searchers.clear();
    if (m_cache) {
        m_cache->StopReadAhead();
        delete m_cache;
        m_cache = nullptr;
    }
    if (m_builder) m_builder->Release();
    SetDefaultTrashHome();
    m_builder = CreateDirectoryTreeBuilder(context ? 1 : 0);
    if (!m_builder) return fail(KV_RESULT(kModuleController, kReasonOutOfMemory));
    ApplyScanAnnounceDelay(m_builder);
    if (!m_builder->Init(DeviceNameOf(device).c_str(), sink, m_filter)) {
        return fail(KV_RESULT(kModuleController, kReasonFailed));
    }

    const bool knownVolumeDevice =
        device->GetDeviceType() == kStorageDeviceVolume && dynamic_cast<CVolumeDevice*>(device) != nullptr;
    const FileSystemType volumeType = VolumeFileSystemTypeOf(device);
    std::span<const CompleteSearcherEntry> table =
        m_useTestTable ? std::span<const CompleteSearcherEntry>(m_testTable) : GetCompleteSearcherTable();
    for (const CompleteSearcherEntry& entry : table) {
        ICompleteFileSystemSearchController* searcher = entry.factory ? entry.factory() : nullptr;
        if (!searcher) continue;
        m_searchers.emplace_back(entry.searcherType, searcher);
        if (entry.setup & kSetupProgress) searcher->SetProgress(progress);
        if (entry.setup & kSetupRawHitMap) searcher->SetRawHitMap(&m_rawHits);
        if ((entry.setup & kSetupKnownVolume) && knownVolumeDevice &&
            volumeType == entry.knownFileSystemType) {
            searcher->SetKnownVolume(1);
        }
    }
    if (m_searchers.empty()) return fail(KV_RESULT(kModuleController, kReasonNoCompleteSearcher));

    // From the searchers' first reads (a known volume's tables) to the end of the pass.
    HeldReadWatch heldRead(device, dynamic_cast<IDeviceSilenceSink*>(progress), kBlockBytes);
    // What the kernel still holds for the disk is written first; no other device is waited for.
    device->FlushWrites();
    m_device = device;
    const uint32_t blockSectors = BlockSectorsFor(device->GetSectorSize());
    m_cache = new CStorageDeviceWithCache(device);
    m_cache->SetBlockSectors(blockSectors);
    for (auto& [type, searcher] : m_searchers) {
        searcher->SetDevice(m_cache);
        searcher->SetBlockSectors(blockSectors);
        searcher->SetTreeBuilder(m_builder);
        searcher->SetBitArray(m_bits);
        if (!context) searcher->BeginSearch();
    }

    ResultCode result = kResultOk;
    m_unreadable = {};
    m_unreadableRuns.clear();
    if (!context) {
        const uint64_t count = device->GetSectorCount();
        const int64_t last = count == 0 ? -1 : static_cast<int64_t>(std::min<uint64_t>(count, INT64_MAX) - 1);
        result = SearchBlocks(0, last, progress);
        m_restored = false;
    } else {
        // The saved partitions are read with the trees (see CDeletedRecoveryController::Scan).
        m_restored = true;
        m_activeContext = context;
        result = context->RestoreSavedScan(m_builder, progress, device);
        m_activeContext = nullptr;
        m_savedPartitions = CopySavedPartitions(context);
    }
    for (auto& [type, searcher] : m_searchers) {
        // A stopped scan still files what the carver has found (its pending candidates are left).
        if (type == kSearcherRAW && !progress->IsContinue() && !progress->IsBuildResults()) continue;
        searcher->EndSearch(progress->IsBuildResults() ? 1 : 0);
    }
    // A scan that could not read part of the device ends with a note, and its end record says how
    // much and where, so that nobody takes what it found for all there is; so does one whose
    // searchers met structures they could not read, in their words.
    std::string endText = DescribeUnreadable();
    for (auto& [type, searcher] : m_searchers) {
        std::string text;
        const ResultCode note = searcher->GetEndNote(&text);
        if (!IsNote(note)) continue;
        if (result == kResultOk) result = note;
        if (!text.empty()) endText += (endText.empty() ? "" : "; ") + text;
    }
    ProgressRecord end{};
    end.kind = kProgressEnd;
    end.total = 1;
    end.done = 1;
    end.code = result;
    std::snprintf(end.text, sizeof end.text, "%s", endText.c_str());
    progress->UpdateProgress(&end);
    return result;
}

std::string CCompleteRecoveryController::DescribeUnreadable() const
{
    if (m_unreadable.sectors == 0) return {};
    char text[96];
    std::snprintf(text, sizeof text, "unreadable: %llu of %llu sectors",
                  static_cast<unsigned long long>(m_unreadable.sectors),
                  static_cast<unsigned long long>(m_unreadable.scannedSectors));
    std::string out = text;
    if (m_unreadable.unanswered != 0) {
        std::snprintf(text, sizeof text, "; %llu did not answer in %s",
                      static_cast<unsigned long long>(m_unreadable.unanswered), SlowAreaWaitText().c_str());
        out += text;
    }
    out += "; first:";
    for (size_t i = 0; i < m_unreadable.firstRanges.size(); ++i) {
        std::snprintf(text, sizeof text, "%s %lld-%lld", i == 0 ? "" : ",",
                      static_cast<long long>(m_unreadable.firstRanges[i].first),
                      static_cast<long long>(m_unreadable.firstRanges[i].second));
        out += text;
    }
    return out;
}

ResultCode CCompleteRecoveryController::SearchBlocks(int64_t first, int64_t last, IProgress* progress)
{
    if (!progress || !m_cache) return KV_RESULT(kModuleController, kReasonBadArgument);
    if (first > last) return KV_RESULT(kModuleController, kReasonBadScanRange);
    const int64_t blockSectors = BlockSectorsFor(m_cache->GetSectorSize());
    const int64_t count = static_cast<int64_t>(std::min<uint64_t>(m_cache->GetSectorCount(), INT64_MAX));
    if (first < 0) first = 0;
    if (first > count) first = count;
    if (last >= count) last = count - 1;
    if (first > last) return KV_RESULT(kModuleController, kReasonBadScanRange);
    const int64_t firstBlock = first / blockSectors;
    const int64_t endBlock = last / blockSectors + 1;

    ProgressRecord record{};
    record.kind = kProgressPlain;
    record.total = static_cast<uint64_t>(endBlock - firstBlock + 1);
    progress->UpdateProgress(&record);
    record.kind = kProgressStart;
    // Progress in half blocks: a block analysed in the first pass counts two, one read while the
    // analysis waits for a slow area counts one, and its analysis after the return the other.
    uint64_t halves = 0;
    auto report = [&] {
        // The sector pass takes the first 80 percent; the searchers' final work follows.
        record.done = static_cast<uint64_t>(static_cast<double>(halves) * 0.4);
        progress->UpdateProgress(&record);
    };
    auto analyse = [&](int64_t b) {
        const int64_t start = b * blockSectors;
        const int64_t sectors = std::min(last - start + 1, blockSectors);
        for (auto& entry : m_searchers) entry.second->AnalyzeBlock(start, sectors);
    };

    // The pass reads every block that reads. A block that stalls is left for later and the
    // reads skip ahead past it (further while they go on stalling), as a rescue of a failing
    // disk reads its good areas first. The searchers must get the blocks in order: from the first
    // block left for later they wait, while the pass goes on reading (which finds the sectors of
    // every failing block) and keeps the blocks it reads in memory; then it returns to the areas
    // left, reads each into the block kept for it down to its unreadable sectors, hands the
    // searchers the kept blocks in order, and goes on. So every block is read once (an area that
    // stalled, once more from where it stalled). The pass returns at the end of the device, once
    // it keeps ReturnWindowBlocks blocks, when the reads given up on have all been answered late
    // (their answers are kept for the return), or when the next block is slow to come (ReturnWait:
    // the device stalls again, and the return and the searchers' work fill that wait). The
    // read-ahead goes on meanwhile, by as many blocks as are kept and within ReturnWindowBlocks.
    m_cache->ClearBadSectors();
    const int64_t window =
        m_testReturnWindow > 0
            ? m_testReturnWindow
            : ReturnWindowBlocks(static_cast<uint64_t>(blockSectors) * m_cache->GetSectorSize());
    m_cache->SetSkipSlowAreas(true);
    m_cache->SetSlowAreaBudget(static_cast<uint32_t>(std::min<int64_t>(window, UINT32_MAX)));
    // The read-ahead reads its first blocks before it returns, so that the pass waits for the first
    // block from here.
    FailingStretchWatch failing(m_cache, dynamic_cast<IDeviceSilenceSink*>(progress), blockSectors, endBlock,
                                firstBlock * blockSectors);
    failing.OnBlock(firstBlock);
    m_cache->StartReadAhead(firstBlock);
    failing.OnBlock(-1);
    int64_t reached = firstBlock;  // blocks before it were read (or left for later)
    bool stopped = false;
    std::vector<std::pair<int64_t, uint64_t>> deferred;  // {block, where it stalled}, slow areas
    int64_t waitingFrom = -1;                            // the first block the searchers did not get
    // The return: each area left for later is read again down to its unreadable sectors, then
    // the searchers get the blocks they waited for, in order.
    // A device that stops answering pauses the pass through its sink (the device watch, or the
    // return below); the pass goes on when the sink lets it (IsContinue). A device that answers with
    // errors is not silent: the reads skip ahead past its failing areas, and the pass runs to its end.
    // The blocks the pass read whole: what a read beside the scan (a preview of a file found before,
    // after the disk died) could not read of them later was read by the scan, and is not counted as
    // what the scan could not read.
    CBadSectorMap readWhole;
    bool readAnything = false;  // a block, or an area returned to, gave a readable sector
    bool pausedForSilence = false;
    bool toldWithoutPause = false;  // a sink that does not pause was told the device is silent
    // A read that waits for an answer pauses the pass within a minute of the last one, whatever
    // the pass is doing meanwhile (waiting for a block, or returning to an area left for later).
    ScopedSilencePause deviceSilence(progress, "deep scan");
    auto keepsOn = [&] {
        if (!progress->IsContinue()) return false;
        if (pausedForSilence) {
            pausedForSilence = false;
            // Resume tries the device again, the stretches skipped past its failures too.
            ForgetNotReadSectors();
            WriteLog("deep scan: resumed after the device stopped answering\n");
        }
        return true;
    };
    // The areas left for later are read again. Where sectors of one gave no answer and a read of
    // the device has waited the silence window for its answer, the device has stopped answering,
    // whether or not the watch saw that long a silence: sectors before a hang in the same area
    // answer whenever the pass returns there, and the reads past it are given up on quickly. The
    // pass then pauses before it asks for the next area, and before the searchers get those
    // blocks, and a resume asks the device for that area again. (A slow area that answers late,
    // within the window, is no such silence.)
    auto returnToDeferredAreas = [&] {
        auto* sink = dynamic_cast<IDeviceSilenceSink*>(progress);
        for (size_t next = 0; next < deferred.size();) {
            if (!keepsOn()) return false;
            const auto [block, stallAt] = deferred[next];
            const uint64_t from = static_cast<uint64_t>(block * blockSectors);
            const uint64_t sectors =
                static_cast<uint64_t>(std::min(block * blockSectors + blockSectors, last + 1)) - from;
            const uint64_t unansweredBefore = m_cache->GetUnansweredSectors();
            // Blocks skipped past a stall may lie in a slow area too: asked for whole once, then a
            // sector at a time, as is the step where a block's read stalled.
            const uint64_t unread = m_cache->ReturnToArea(from, sectors, stallAt);
            if (unread < sectors) {
                failing.NoteReadable();
                readAnything = true;
            }
            if (unread == 0) readWhole.Add(from, sectors);
            NoteUnreadableBlock(record);
            const uint64_t unanswered = m_cache->GetUnansweredSectors() - unansweredBefore;
            int64_t lastAnswer = 0;
            if (unanswered == 0 || !sink ||
                m_cache->LongestUnansweredReadMs(&lastAnswer) < DeviceSilenceWindow().count()) {
                ++next;
                continue;
            }
            // Without a user to resume, the sink is told once and the pass goes on with what the
            // device gave: it neither pauses nor resumes (a resume forgets the stretches skipped).
            const bool pauses = sink->PausesForSilence();
            if (!pausedForSilence && !(toldWithoutPause && !pauses)) {
                WriteLog(
                    "deep scan: %llu sectors left for later did not answer and a read of the device has "
                    "waited for its answer longer than the silence window; %s\n",
                    static_cast<unsigned long long>(unanswered),
                    pauses ? "the scan pauses" : "the scan goes on with what it gave");
                pausedForSilence = pauses;
                toldWithoutPause = !pauses;
                sink->NoteDeviceSilent(
                    lastAnswer != 0 ? lastAnswer : static_cast<int64_t>(failing.LastReadable()),
                    unanswered * m_cache->GetSectorSize());
            }
            if (!pauses) {
                ++next;
                continue;
            }
            if (!keepsOn()) return false;
            m_cache->ForgetUnreadable(from, sectors, unansweredBefore);
        }
        return true;
    };
    auto returnToAreasLeft = [&] {
        if (!returnToDeferredAreas()) {
            stopped = true;
            return;
        }
        for (int64_t b = waitingFrom; b < reached; ++b) {
            if (!keepsOn()) {
                stopped = true;
                return;
            }
            // A block that could not be kept (no memory for it) is read from the device.
            m_cache->LoadKeptBlock(b);
            analyse(b);
            halves += 1;
            report();
        }
        m_cache->DropKeptBlocks();
        deferred.clear();
        waitingFrom = -1;
    };
    for (int64_t b = firstBlock; b < endBlock && !stopped; ++b) {
        failing.OnBlock(-1);
        if (!keepsOn()) {
            stopped = true;
            break;
        }
        failing.OnBlock(b);
        // While the searchers wait for areas left and the next block is slow to come (the device
        // stalls again), the wait is put to use: the pass returns to those areas now.
        if (waitingFrom >= 0 && !m_cache->WaitForBlock(b, ReturnWait())) {
            failing.OnBlock(-1);
            returnToAreasLeft();
            if (stopped) break;
            failing.OnBlock(b);
        }
        m_cache->LoadBlock(b);
        reached = b + 1;
        const int64_t start = b * blockSectors;
        const int64_t sectors = std::min(last - start + 1, blockSectors);
        if (m_cache->IsCurrentBlockDeferred()) {
            if (waitingFrom < 0) waitingFrom = b;
            deferred.emplace_back(b, m_cache->GetCurrentStallSector());
            WriteLog("deep scan: sectors %lld-%lld left for later%s\n", static_cast<long long>(start),
                     static_cast<long long>(start + sectors - 1),
                     m_cache->IsCurrentBlockStalled() ? " (the device stalled)" : " (past a slow area)");
        } else if (m_cache->GetCurrentBlockUnreadable() != 0 || m_cache->IsCurrentBlockFailed()) {
            NoteUnreadableBlock(record);
        }
        // A block left for later holds nothing yet, a failed one nothing at all, one read down to its
        // unreadable sectors the rest.
        if (!m_cache->IsCurrentBlockDeferred()) {
            const bool readSomething = !m_cache->IsCurrentBlockFailed() &&
                                       m_cache->GetCurrentBlockUnreadable() < static_cast<uint64_t>(sectors);
            if (readSomething) readAnything = true;
            if (!m_cache->IsCurrentBlockFailed() && m_cache->GetCurrentBlockUnreadable() == 0)
                readWhole.Add(static_cast<uint64_t>(start), static_cast<uint64_t>(sectors));
            failing.NoteBlock(b, start, sectors, readSomething);
        }
        if (waitingFrom < 0) {
            analyse(b);
            halves += 2;
            report();
            continue;
        }
        m_cache->KeepCurrentBlock();
        halves += 1;
        report();
        // Once the reads given up on have all been answered late, the return asks nothing again
        // and waits for nothing: the pass goes back at once rather than keep more blocks.
        if (reached - waitingFrom >= window || reached == endBlock || !m_cache->AwaitsLateAnswer()) {
            failing.OnBlock(-1);
            returnToAreasLeft();
        }
    }
    failing.End();
    m_cache->StopReadAhead();

    // What could not be read, sector-exactly, of the blocks the pass reached (not of those it read
    // whole).
    CBadSectorMap bad = m_cache->GetBadSectors();
    for (const auto& [from, to] : readWhole.Runs()) bad.Remove(from, to - from + 1);
    const uint64_t sectorsBefore = m_unreadable.sectors;
    const uint64_t scannedEnd = static_cast<uint64_t>(std::min<int64_t>(last + 1, reached * blockSectors));
    const uint64_t scannedFirst = static_cast<uint64_t>(std::max(first, firstBlock * blockSectors));
    m_unreadable.scannedSectors += scannedEnd > scannedFirst ? scannedEnd - scannedFirst : 0;
    for (const auto& [from, to] : bad.Runs()) {
        if (to < scannedFirst || from >= scannedEnd) continue;
        const uint64_t a = std::max<uint64_t>(from, scannedFirst);
        const uint64_t z = std::min<uint64_t>(to, scannedEnd - 1);
        m_unreadable.sectors += z - a + 1;
        if (m_unreadable.firstRanges.size() < kListedUnreadableRanges) {
            m_unreadable.firstRanges.emplace_back(static_cast<int64_t>(a), static_cast<int64_t>(z));
            WriteLog("deep scan: sectors %llu-%llu could not be read\n", static_cast<unsigned long long>(a),
                     static_cast<unsigned long long>(z));
        }
        m_unreadableRuns.emplace_back(a, z);
    }
    // Of those, the sectors that gave no answer within the read timeout (not an error of their own).
    m_unreadable.unanswered +=
        std::min(m_cache->GetUnansweredSectors(), m_unreadable.sectors - sectorsBefore);
    WriteLog(
        "deep scan: read path: %llu of %llu blocks read past the page cache, %llu mapped in place, the "
        "rest copied through it\n",
        static_cast<unsigned long long>(m_cache->GetDirectBlocks()),
        static_cast<unsigned long long>(reached > firstBlock ? reached - firstBlock : 0),
        static_cast<unsigned long long>(m_cache->GetMappedBlocks()));
    if (m_unreadable.sectors != 0) {
        std::string unanswered;
        if (m_unreadable.unanswered != 0)
            unanswered = " (" + std::to_string(m_unreadable.unanswered) + " did not answer in " +
                         SlowAreaWaitText() + ")";
        WriteLog("deep scan: %llu sectors could not be read%s; %llu blocks failed, %llu of them stalled\n",
                 static_cast<unsigned long long>(m_unreadable.sectors), unanswered.c_str(),
                 static_cast<unsigned long long>(m_cache->GetFailedBlocks()),
                 static_cast<unsigned long long>(m_cache->GetStalledBlocks()));
    }
    // What was found stands, but it is not all the device holds: a note, not plain success. A pass
    // over the whole device that could read nothing of it says so.
    if (m_unreadable.sectors != 0 && !readAnything && !stopped && reached == endBlock)
        return KV_NOTE(kModuleController, kReasonDeviceUnreadable);
    if (m_unreadable.sectors != 0) return KV_NOTE(kModuleDevice, kReasonFailed);
    return kResultOk;
}

// From the first block that could not be read whole on, every progress record carries the
// counts: a device read failure as its code and "unreadable sectors: N, stalled blocks: M"
// as its text.
void CCompleteRecoveryController::NoteUnreadableBlock(ProgressRecord& record)
{
    const uint64_t sectors = m_cache->GetBadSectors().Total();
    if (sectors == 0 && m_cache->GetStalledBlocks() == 0) return;
    record.code = KV_RESULT(kModuleDevice, kReasonFailed);
    std::snprintf(record.text, sizeof record.text, "unreadable sectors: %llu, stalled blocks: %llu",
                  static_cast<unsigned long long>(sectors),
                  static_cast<unsigned long long>(m_cache->GetStalledBlocks()));
}

IDataRecovery* CCompleteRecoveryController::CreateDataRecovery(uint32_t searcherType)
{
    auto found = std::find_if(m_searchers.begin(), m_searchers.end(),
                              [searcherType](const auto& entry) { return entry.first == searcherType; });
    if (found == m_searchers.end() || !found->second) return nullptr;
    auto* recovery = new (std::nothrow) CDataRecovery();
    if (!recovery) return nullptr;
    // After a scan that met unreadable sectors, files are read through the scan's cache device,
    // which never asks the disk again for a sector known to be unreadable: a slow one would
    // otherwise stall every copy that meets it for the whole read timeout.
    IStorageDevice* readFrom =
        m_cache && m_unreadable.sectors != 0 ? static_cast<IStorageDevice*>(m_cache) : m_device;
    const ResultCode result = m_restored
                                  ? recovery->InitFromSavedPartitions(
                                        m_activeContext ? m_activeContext->GetSavedPartitions(searcherType)
                                                        : m_savedPartitions[searcherType],
                                        m_device)
                                  : recovery->Init(found->second, readFrom);
    if (IsFailure(result)) {
        recovery->Release();
        return nullptr;
    }
    return recovery;
}
