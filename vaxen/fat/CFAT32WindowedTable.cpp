#include "fat/CFAT32WindowedTable.h"

#include <algorithm>
#include <new>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "fat/IFATTable.h"

CFAT32WindowedTable::CFAT32WindowedTable(IStorageDevice* device, uint64_t firstSector, uint32_t lengthSectors)
    : IRealFATTable(device, firstSector, lengthSectors, 32)
{
}

bool CFAT32WindowedTable::IsLengthAllowed(uint32_t lengthSectors) const
{
    // The same lower bound as a copy held whole; no upper bound, since memory
    // does not grow with the copy.
    const uint32_t u = GetSectorSize() / 512;
    return u != 0 && lengthSectors >= 256 / u;
}

bool CFAT32WindowedTable::Load()
{
    const std::lock_guard<std::mutex> hold(m_lock);
    m_loaded = false;
    m_windows.clear();
    SetEntryCount(0);
    const uint32_t sectorSize = GetSectorSize();
    // Entries must not straddle sectors, hence windows.
    if (!GetDevice() || sectorSize % 4 != 0 || !IsLengthAllowed(GetLengthSectors())) return false;
    uint64_t end = 0;
    if (!CheckedAdd<uint64_t>(GetFirstSector(), GetLengthSectors(), &end) ||
        end > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    m_sectorsPerWindow = std::max<uint32_t>(1, kWindowBytes / sectorSize);
    m_windowBytes = uint64_t{m_sectorsPerWindow} * sectorSize;
    const uint64_t count = uint64_t{GetLengthSectors()} * sectorSize / 4;
    SetEntryCount(count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count));
    const Window* first = FetchWindow(0);
    if (!first || !first->readable || first->bytes.size() < 8) {
        m_windows.clear();
        SetEntryCount(0);
        return false;
    }
    m_entry0 = LoadLE32(first->bytes.data());
    m_entry1 = LoadLE32(first->bytes.data() + 4);
    m_loaded = true;
    return true;
}

const CFAT32WindowedTable::Window* CFAT32WindowedTable::FetchWindow(uint64_t index) const
{
    for (Window& window : m_windows) {
        if (window.index == index) {
            window.lastUse = ++m_useClock;
            return &window;
        }
    }
    // Sectors of this window: never past the copy's end nor past the device's.
    const uint64_t offset = index * m_sectorsPerWindow;  // below the 32-bit length, no wrap
    if (offset >= GetLengthSectors()) return nullptr;
    const uint64_t start = GetFirstSector() + offset;  // checked against INT64_MAX in Load
    uint64_t sectors = std::min<uint64_t>(m_sectorsPerWindow, GetLengthSectors() - offset);
    const uint64_t deviceSectors = GetDevice()->GetSectorCount();
    sectors = start < deviceSectors ? std::min(sectors, deviceSectors - start) : 0;

    Window* slot = nullptr;
    if (m_windows.size() < kKeptWindows) {
        try {
            m_windows.emplace_back();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        slot = &m_windows.back();
    } else {
        slot = &*std::min_element(m_windows.begin(), m_windows.end(),
                                  [](const Window& a, const Window& b) { return a.lastUse < b.lastUse; });
    }
    slot->index = index;
    slot->lastUse = ++m_useClock;
    slot->readable = false;
    if (sectors == 0) return slot;
    try {
        slot->bytes.resize(sectors * GetSectorSize());
    } catch (const std::bad_alloc&) {
        slot->bytes.clear();
        return slot;
    }
    slot->readable = GetDevice()->ReadSectors(slot->bytes.data(), static_cast<int64_t>(start), sectors);
    return slot;
}

uint32_t CFAT32WindowedTable::GetEntry(uint32_t cluster) const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    const uint32_t count = GetEntryCount();
    if (!m_loaded || cluster >= count) return 0;
    const uint64_t byteOffset = uint64_t{cluster} * 4;
    const Window* window = FetchWindow(byteOffset / m_windowBytes);
    const uint64_t inWindow = byteOffset % m_windowBytes;
    if (!window || !window->readable || inWindow + 4 > window->bytes.size()) return 0;
    // The top four bits of a FAT32 entry are reserved and not part of the value.
    const uint32_t value = LoadLE32(&window->bytes[inWindow]) & 0x0FFFFFFF;
    // The values that make a copy held whole invalid; here they only break their chain.
    if (cluster >= 2 && (value == 1 || value == cluster || (value >= count && value < kFATBadCluster))) {
        return kFATBrokenEntry;
    }
    return value;
}

bool CFAT32WindowedTable::IsValid() const
{
    const std::lock_guard<std::mutex> hold(m_lock);
    return m_loaded && GetEntryCount() >= 2 && (m_entry0 & 0x0FFFFFF0) == 0x0FFFFFF0 &&
           (m_entry1 & 0x07FFFFF8) == 0x07FFFFF8;
}
