#pragma once
// Sectors a deep-scan searcher kept while the pass read them (a volume's tables and folders), with
// the device behind them: reads of kept sectors are served from memory, all others go to the device.
// A searcher that builds its trees after the pass reads them through this, so that what the pass read
// while the disk answered still lists once the disk has stopped answering (its reads are then given
// up at once), and a healthy disk is not asked twice for them.
//
// Only sectors read intact may be kept: the caller never passes the zeros of an unreadable sector.
// Memory is bounded: once the kept bytes (with a small cost per run) would pass the budget, further
// sectors are refused and are read from the device as before. All-zero sectors cost no bytes. Used by
// one thread at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <span>
#include <vector>

#include "devices/IStorageDevice.h"

class CKeptSectors final : public IStorageDevice {
public:
    static constexpr uint64_t kDefaultBudgetBytes = uint64_t{128} << 20;

    explicit CKeptSectors(uint64_t budgetBytes = kDefaultBudgetBytes) : m_budget(budgetBytes) {}
    ~CKeptSectors() override = default;
    CKeptSectors(const CKeptSectors&) = delete;
    CKeptSectors& operator=(const CKeptSectors&) = delete;

    // The device behind (not owned); its sector size is the size of every kept sector. Drops what was
    // kept when the sector size changes.
    void SetDevice(IStorageDevice* device);
    // Keeps a copy of one sector's bytes (exactly one sector long). True when the sector is held
    // (now or before: a sector kept once keeps its first bytes); false when the bytes are not one
    // sector or the budget would be passed (then IsFull).
    bool Keep(uint64_t sector, std::span<const uint8_t> bytes);
    bool Holds(uint64_t sector) const;
    // Whether every byte is 0 (a sector kept as such costs no bytes).
    static bool IsAllZeros(std::span<const uint8_t> bytes);
    uint64_t GetKeptSectors() const { return m_sectors; }
    // Bytes counted against the budget.
    uint64_t GetUsedBytes() const { return m_used; }
    // Whether a sector was refused for the budget since the last Clear.
    bool IsFull() const { return m_full; }
    // Lets go of every kept sector.
    void Clear();

    bool Open(const char*) override { return true; }
    bool Close() override { return true; }
    // Kept sectors from memory, the others from the device in as few reads as the kept ones allow.
    // False when one of those reads failed (its sectors as the device left them) or, without a
    // device, when the range holds a sector not kept (zeros there).
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override;
    // The sectors in place when one run of kept sectors holds them all (not an all-zero run).
    const uint8_t* PeekSectors(int64_t firstSector, uint64_t sectorCount) override;
    const uint8_t* PeekSectorsAsRead(int64_t firstSector, uint64_t sectorCount) override
    {
        return PeekSectors(firstSector, sectorCount);
    }
    // The kept sectors at the start of the range, or what the device says when the first one is not kept.
    uint64_t FilledWhenFailing(int64_t firstSector, uint64_t sectorCount) const override;
    void AddKnownUnreadable(CBadSectorMap* into) const override
    {
        if (m_device) m_device->AddKnownUnreadable(into);
    }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetSectorCount() const override { return m_device ? m_device->GetSectorCount() : 0; }
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    IStorageDeviceData* GetDeviceData() const override { return nullptr; }
    void SetDeviceData(IStorageDeviceData*) override {}
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceMemory; }
    ResultCode GetLastError() const override { return kResultOk; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}

private:
    // Consecutive kept sectors, either all zeros (no bytes held) or with their bytes in one of the
    // byte chunks.
    struct Run {
        uint64_t count = 0;
        uint8_t* bytes = nullptr;
        bool zeros = false;
    };
    using RunMap = std::pmr::map<uint64_t, Run>;
    // A block of memory the runs' bytes are taken from, front to back.
    struct Chunk {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
    };
    // What a run costs beyond its bytes (its map node), counted against the budget.
    static constexpr uint64_t kRunCost = 96;
    // A run grows to this many sectors at most, so that moving it to a fresh chunk stays cheap.
    static constexpr uint64_t kMaxRunSectors = 2048;
    // The largest byte chunk holds this many runs at their longest.
    static constexpr uint64_t kMaxRunChunks = 4;

    // The run holding sector, or end().
    RunMap::const_iterator Find(uint64_t sector) const;
    // Room for one more sector after the bytes of the run kept last (runBytes of them at run; a new
    // run passes 0): where the sector goes. When the last chunk has no room, the run's bytes move
    // to a new chunk and run is set to their new place. Throws std::bad_alloc.
    uint8_t* Grow(uint8_t*& run, size_t runBytes);

    IStorageDevice* m_device = nullptr;
    uint32_t m_sectorSize = 512;
    uint64_t m_budget;
    uint64_t m_used = 0;
    uint64_t m_sectors = 0;
    bool m_full = false;
    // The runs' map nodes are never freed one by one: they come from one growing store that
    // Clear lets go of at once, so that keeping a run costs no call of the allocator.
    std::pmr::monotonic_buffer_resource m_nodes;
    RunMap m_runs{&m_nodes};  // by first sector
    // The run that was kept last, which sectors kept in ascending order extend (end() when none).
    // Only that run grows: its bytes (when not zeros) end where the last chunk's used bytes end.
    RunMap::iterator m_last = m_runs.end();
    std::vector<Chunk> m_chunks;
    size_t m_chunkUsed = 0;  // bytes of the last chunk given to runs
};
