#pragma once
// Every source of sectors in the engine: whole disks, partitions, volumes,
// windows onto other devices, image files, the in-memory ring and the
// read-ahead cache. All are read-only and addressed in whole sectors, so any
// kind can stand in for any other.

#include <chrono>
#include <cstdint>

#include "base/ResultCode.h"

class CBadSectorMap;
class IStorageDeviceData;

// Result of IStorageDevice::GetDeviceType, constant per kind.
enum StorageDeviceType : uint32_t {
    kStorageDeviceDisk = 0,       // CDiskDevice
    kStorageDevicePartition = 1,  // CPartitionDevice
    kStorageDeviceVolume = 2,     // CVolumeDevice, CPartitionVirtualVolumeDevice
    kStorageDeviceMemory = 3,     // CBufferStorageDevice, CStorageDeviceWithCache
    kStorageDeviceEdi = 4,        // CEdiDevice
    kStorageDeviceDmg = 5,        // CDmgDevice
};

class IStorageDevice {
public:
    // Closes what is open and deletes the owned geometry holder.
    virtual ~IStorageDevice() = default;

    // Makes the device readable. A null path keeps the path given at construction;
    // kinds without a path ignore it.
    virtual bool Open(const char* path) = 0;
    // Releases the descriptor; false when nothing was open.
    virtual bool Close() = 0;
    // Fills sectorCount x GetSectorSize() bytes of buffer. Descriptor kinds leave
    // zeros where a piece could not be read and return false.
    virtual bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) = 0;
    virtual uint32_t GetSectorSize() const = 0;
    virtual uint64_t GetSectorCount() const = 0;
    // Never writes: every kind returns false.
    virtual bool WriteSectors(const void* buffer, int64_t firstSector, uint64_t sectorCount) = 0;
    // The attached holder, still owned by the device (null when none).
    virtual IStorageDeviceData* GetDeviceData() const = 0;
    // Attaches a holder, which the device then owns (but for the cache and the
    // ring), and copies the geometry out of its record.
    virtual void SetDeviceData(IStorageDeviceData* data) = 0;
    virtual StorageDeviceType GetDeviceType() const = 0;
    virtual ResultCode GetLastError() const = 0;
    // False only for a disk or volume whose open was refused for lack of permission.
    virtual bool IsAccessible() const = 0;
    // A second name; only the volume device keeps it.
    virtual void SetDeviceIdentifier(const char* identifier) = 0;
    // Says these sectors will be read soon. A kind that reads a descriptor asks the
    // kernel to read them into its page cache in the background and returns true;
    // the others do nothing and return false. Never waits, never fails a later read.
    virtual bool AdviseRead(int64_t /*firstSector*/, uint64_t /*sectorCount*/) { return false; }
    // The sectors in place, when the device holds all of them in memory, intact: a read-only
    // pointer to sectorCount sectors from firstSector, so a searcher looks at them without a
    // copy. Valid until the device's held sectors change (the deep scan's cache: its next
    // LoadBlock). Null when they are not all held or a read of them failed: ReadSectors them.
    // Never reads the device.
    virtual const uint8_t* PeekSectors(int64_t /*firstSector*/, uint64_t /*sectorCount*/) { return nullptr; }
    // As PeekSectors, but also sectors held as a read down to the unreadable ones left them: zeros in
    // those, every other sector's bytes (what a failing ReadSectors would give, without the copy).
    // For a scan that takes unreadable sectors as zeros. Never reads the device.
    virtual const uint8_t* PeekSectorsAsRead(int64_t firstSector, uint64_t sectorCount)
    {
        return PeekSectors(firstSector, sectorCount);
    }
    // Of a ReadSectors of these sectors that fails: how many of its first sectors it still fills
    // exactly, every sector that reads with its bytes and only those that stay unreadable with
    // zeros, so that a caller takes them as they are rather than read them again. 0 unless the kind
    // knows: a descriptor read that fails leaves zeros for the whole piece it failed in, readable
    // sectors too. Never reads the device.
    virtual uint64_t FilledWhenFailing(int64_t /*firstSector*/, uint64_t /*sectorCount*/) const { return 0; }
    // Adds to into the sectors of this device that the device layer knows to be unreadable (each
    // answered its own read with an error; see HoldDeviceFaults), in this device's sectors. Nothing
    // unless the kind reads a descriptor or lies over one that does. Never reads the device.
    virtual void AddKnownUnreadable(CBadSectorMap* /*into*/) const {}
    // How long, in milliseconds, the oldest read of this device given up on at the read timeout has
    // waited for its answer while it still waits in the device (0 when none does). lastAnswer, when
    // given and known: when the device last answered a read (seconds since the epoch). 0 unless the
    // kind reads a descriptor or lies over one.
    virtual int64_t LongestUnansweredReadMs(int64_t* /*lastAnswer*/) const { return 0; }
    // Whether the device has answered a read (with data or an error) after since, on the steady
    // clock. False unless the kind reads a descriptor or lies over one.
    virtual bool AnsweredSince(std::chrono::steady_clock::time_point /*since*/) const { return false; }
    // Before a scan: has the kernel write what it holds for this device's sectors (FlushWritesTo),
    // and for no other device. Nothing unless the kind reads a descriptor or lies over one.
    virtual void FlushWrites() const {}
};

// The one routine through which every descriptor device reads: reads length bytes
// at offset of fd into buffer, in pieces of at most 4 MiB, one reader per device at
// a time (bytes the page cache holds are read without waiting for a turn), waiting at
// most the read timeout (30 s) for each piece. A piece that fails, times out or
// comes back short leaves zeros where its bytes were not read. Returns
// length when every piece was read whole, 0 otherwise (also for a null buffer, a
// negative descriptor, offset or length beyond INT64_MAX, or length 0).
// The bytes of a read that times out never reach buffer later: each request reads
// into memory of its own (see DeviceIo.h for the test hooks). When stalled is given,
// it says whether a piece timed out (rather than failed or came back short).
uint64_t ReadDeviceAligned(void* buffer, int fd, uint64_t offset, uint64_t length, bool* stalled = nullptr);
