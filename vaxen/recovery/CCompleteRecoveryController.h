#pragma once
// The complete (deep) controller: every complete searcher gets every block of the device, in
// order, read through the read-ahead cache device, and then builds its trees. On a failing disk
// only the sectors that cannot be read are lost: a block whose read fails is read again down to
// them, and a block whose read stalls is left for later while the reads skip ahead; the searchers
// wait from that block on, and get the blocks, kept in memory, after the return to the areas left
// (see SearchBlocks).

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nodes/RawHitMap.h"
#include "recovery/IRecoveryController.h"
#include "recovery/IRestoreContext.h"
#include "recovery/RecoverySearchers.h"

class CBitArray;
struct ProgressRecord;
class CStorageDeviceWithCache;
class ICompleteFileSystemSearchController;
class IDirectoryTreeBuilder;

class CCompleteRecoveryController : public IRecoveryController {
public:
    CCompleteRecoveryController() = default;
    // Releases the builder, deletes the searchers, stops the read-ahead and deletes the cache device.
    ~CCompleteRecoveryController() override;
    CCompleteRecoveryController(const CCompleteRecoveryController&) = delete;
    CCompleteRecoveryController& operator=(const CCompleteRecoveryController&) = delete;

    uint32_t GetType() override { return kRecoveryComplete; }
    uint32_t SetFilter(IRecoveryFilter* filter) override;
    ResultCode Scan(IStorageDevice* device, IProgress* progress, IDirectoryTree* sink) override;
    // Over the searcher of that type; null when the list has none.
    IDataRecovery* CreateDataRecovery(uint32_t searcherType) override;
    void Release() override { delete this; }
    void SetRestoreContext(IRestoreContext* context) override { m_restoreContext = context; }

    // Hands blocks [first, last] of the cache device to every searcher, in order (see the .cpp).
    ResultCode SearchBlocks(int64_t first, int64_t last, IProgress* progress);
    // Sectors per block for a sector size: 4 MiB worth, at least one sector.
    static uint32_t BlockSectorsFor(uint32_t sectorSize);
    // How far the deep scan reads past the first block it left for later (a stalled one) before
    // it returns to the areas left and hands the searchers the blocks they waited for, which it
    // keeps in memory meanwhile: kReturnWindowBytes worth of blocks of blockBytes, at least one.
    static constexpr uint64_t kReturnWindowBytes = uint64_t{256} << 20;
    static int64_t ReturnWindowBlocks(uint64_t blockBytes)
    {
        return blockBytes == 0 || blockBytes >= kReturnWindowBytes
                   ? 1
                   : static_cast<int64_t>(kReturnWindowBytes / blockBytes);
    }

    // How long the pass waits for the next block, while the searchers wait for areas left for
    // later, before it returns to those areas: a tenth of the device read timeout.
    static std::chrono::milliseconds ReturnWait();

    // A stretch of blocks of which nothing could be read is taken for a disk that failed once it lasts
    // that long, or takes that many blocks, whichever comes first (IDeviceSilenceSink::NoteDeviceFailing).
    // The time is looked at while a block is read too: a dead block whose reads fail slowly is said
    // before its reads end.
    static constexpr int64_t kFailingSayAfterSeconds = 20;
    static constexpr int64_t kFailingSayAfterBlocks = 16;
    // That time, kFailingSayAfterSeconds unless set; for tests, another (0 restores it), applied
    // from the next look on.
    static std::chrono::milliseconds FailingSayAfter();
    static void SetFailingSayAfter(std::chrono::milliseconds after);

    // What the last scan could not read: sectors in all, of how many scanned, and the first ranges
    // (in device sectors, adjacent blocks merged). Its end record says the same in words.
    struct UnreadableSummary {
        uint64_t sectors = 0;
        uint64_t scannedSectors = 0;
        uint64_t unanswered = 0;  // of sectors, those that gave no answer within the read timeout
        std::vector<std::pair<int64_t, int64_t>> firstRanges;  // {first, last}
    };
    static constexpr size_t kListedUnreadableRanges = 8;
    const UnreadableSummary& GetUnreadable() const { return m_unreadable; }
    // Every run of unreadable sectors of the last scan, {first, last}, in order.
    const std::vector<std::pair<uint64_t, uint64_t>>& GetUnreadableRuns() const { return m_unreadableRuns; }
    // "unreadable: N of M sectors; first: A-B, C-D", or empty when everything was read; with
    // "; K did not answer in T s" after "sectors" when K of them gave no answer within the timeout.
    std::string DescribeUnreadable() const;

    using SearcherList = std::vector<std::pair<uint32_t, ICompleteFileSystemSearchController*>>;
    const SearcherList& GetSearchers() const { return m_searchers; }
    // Makes this controller use another searcher table in place of the engine's (tests).
    void SetSearcherTableForTest(std::vector<CompleteSearcherEntry> table);
    // Makes the deep scan return after that many blocks past the first one left for later (tests).
    void SetReturnWindowForTest(int64_t blocks) { m_testReturnWindow = blocks; }

protected:
    void NoteUnreadableBlock(ProgressRecord& record);

    IRestoreContext* m_restoreContext = nullptr;  // borrowed for one Scan
    IDirectoryTreeBuilder* m_builder = nullptr;
    IRecoveryFilter* m_filter = nullptr;
    IStorageDevice* m_device = nullptr;
    SearcherList m_searchers;  // owned searchers, in the order made
    CStorageDeviceWithCache* m_cache = nullptr;
    RawHitMap m_rawHits;
    CBitArray* m_bits = nullptr;
    std::map<uint32_t, std::vector<SavedPartitionImage>> m_savedPartitions;  // of a restored scan
    bool m_restored = false;
    IRestoreContext* m_activeContext = nullptr;  // the context while its saved trees are read
    std::vector<CompleteSearcherEntry> m_testTable;
    bool m_useTestTable = false;
    int64_t m_testReturnWindow = 0;  // 0: ReturnWindowBlocks
    UnreadableSummary m_unreadable;
    std::vector<std::pair<uint64_t, uint64_t>> m_unreadableRuns;
};
