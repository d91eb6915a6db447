#include "raw/CSectorWindowReader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "devices/IStorageDevice.h"
#include "raw/RawScanContinueCheck.h"

namespace {

struct SharedWindow {
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[CSectorWindowReader::kBufferSize]()};
    uint64_t generation = 0;  // counts loads, so a reader knows its window was overwritten
    uint64_t dirtyEnd = 0;    // the bytes from here on are zero
    uint64_t readable = 0;    // the bytes of the window that were read; past them, zeros
};

SharedWindow& Shared()
{
    static SharedWindow window;
    return window;
}

}  // namespace

void CSectorWindowReader::Open(IStorageDevice* device, uint64_t startSector, uint32_t windowSectors)
{
    m_device = device;
    m_startSector = startSector;
    m_window = -1;
    m_sectorSize = device ? device->GetSectorSize() : 512;
    m_windowSectors = std::clamp<uint32_t>(windowSectors, 1, kWindowSectors);
    m_windowLength = m_windowSectors * (device ? m_sectorSize : 512);
}

const uint8_t* CSectorWindowReader::GetData(uint64_t offset)
{
    if (!RawScanContinueCheck::Instance().ShouldContinue()) return nullptr;
    if (!m_device || m_sectorSize == 0 || m_sectorSize > kMaxSectorSize) return nullptr;
    SharedWindow& shared = Shared();
    const uint64_t window = offset / m_windowLength;
    const uint64_t position = offset % m_windowLength;
    if (window > INT64_MAX / m_windowSectors) return nullptr;
    if (m_window == static_cast<int64_t>(window) && m_generation == shared.generation)
        return position < shared.readable ? shared.bytes.get() + position : nullptr;

    const uint64_t first = window * m_windowSectors + m_startSector;
    if (first > static_cast<uint64_t>(INT64_MAX) - m_windowSectors - 1) return nullptr;
    // Past the device's end there is nothing to read: a walk led there by a hostile offset (over a
    // disk of such headers, one for every sector) costs no reads and no clearing of the buffer.
    const uint64_t deviceSectors = m_device->GetSectorCount();
    if (deviceSectors != 0 && first >= deviceSectors) return nullptr;
    const uint32_t wanted = deviceSectors != 0 && deviceSectors - first < m_windowSectors + 1
                                ? static_cast<uint32_t>(deviceSectors - first)
                                : m_windowSectors + 1;
    m_window = -1;
    ++shared.generation;
    // A read that succeeds fills the window; past it the buffer stays zero, as it was, so only what
    // a larger window left there is cleared (a walk loads a window for every few sectors it looks
    // at: clearing the whole buffer each time cost more than the reads).
    const uint64_t loaded = uint64_t{m_windowSectors + 1} * m_sectorSize;
    if (shared.dirtyEnd > loaded) std::memset(shared.bytes.get() + loaded, 0, shared.dirtyEnd - loaded);
    shared.dirtyEnd = loaded;
    shared.readable = uint64_t{wanted} * m_sectorSize;
    if (wanted < m_windowSectors + 1)
        std::memset(shared.bytes.get() + shared.readable, 0, loaded - shared.readable);
    if (!m_device->ReadSectors(shared.bytes.get(), static_cast<int64_t>(first), wanted)) {
        // Near the device's end or at a bad sector: take the sectors one by one up to the
        // first that fails; the rest stay zero.
        std::memset(shared.bytes.get(), 0, loaded);
        uint32_t got = 0;
        while (got < wanted && m_device->ReadSectors(shared.bytes.get() + uint64_t{got} * m_sectorSize,
                                                     static_cast<int64_t>(first + got), 1)) {
            ++got;
        }
        // The sectors after the first that failed are not handed out as zeros.
        shared.readable = uint64_t{got} * m_sectorSize;
        if (got == 0 || shared.readable <= position) {
            std::memset(shared.bytes.get(), 0, loaded);
            return nullptr;
        }
    }
    m_window = static_cast<int64_t>(window);
    m_generation = shared.generation;
    return position < shared.readable ? shared.bytes.get() + position : nullptr;
}

uint64_t CSectorWindowReader::Available(uint64_t offset) const
{
    const uint64_t position = offset % m_windowLength;
    const uint64_t readable =
        std::min<uint64_t>(uint64_t{m_windowSectors + 1} * m_sectorSize, Shared().readable);
    return position < readable ? readable - position : 0;
}

bool CSectorWindowReader::Copy(uint64_t offset, uint8_t* out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        if (offset > UINT64_MAX - done) return false;
        const uint8_t* p = GetData(offset + done);
        if (!p) return false;
        const uint64_t available = Available(offset + done);
        const size_t take = static_cast<size_t>(std::min<uint64_t>(available, n - done));
        if (take == 0) return false;
        std::memcpy(out + done, p, take);
        done += take;
    }
    return true;
}
