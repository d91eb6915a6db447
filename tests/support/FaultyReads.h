#pragma once
// Bad and slow sectors for the engine's own reads. While a FaultyReads lives, every device read that
// touches the bytes [from, to) of the file it reads fails (kFail), or answers only after the device
// read timeout, made short here, has passed (kStall): the engine then abandons the read as it would a
// stalled disk. When it goes the plain reads and the default timeout come back, and it waits until no
// read it held back is still in flight.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "devices/DeviceIo.h"

namespace kvtest {

enum class Fault { kFail, kStall };

class FaultyReads {
public:
    static constexpr std::chrono::milliseconds kTimeout{150};
    static constexpr std::chrono::milliseconds kStallFor{400};

    FaultyReads(uint64_t from, uint64_t to, Fault fault) : m_inFlight(std::make_shared<std::atomic<int>>(0))
    {
        SetDeviceReadTimeout(kTimeout);
        SetDeviceReadPrimitive([from, to, fault, inFlight = m_inFlight](int fd, void* buffer, size_t length,
                                                                        uint64_t offset) -> ssize_t {
            if (offset < to && from < offset + length) {
                if (fault == Fault::kFail) return -1;
                ++*inFlight;
                std::this_thread::sleep_for(kStallFor);
                --*inFlight;
            }
            return pread(fd, buffer, length, static_cast<off_t>(offset));
        });
    }
    ~FaultyReads()
    {
        SetDeviceReadPrimitive({});
        SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
        // Reads the engine gave up on are still asleep in their threads: the next case must not
        // start before they end.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (*m_inFlight > 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FaultyReads(const FaultyReads&) = delete;
    FaultyReads& operator=(const FaultyReads&) = delete;

private:
    std::shared_ptr<std::atomic<int>> m_inFlight;
};

}  // namespace kvtest
