#pragma once
// A volume (a kernel partition or an unpartitioned medium), read through its device
// node "/dev/<kernel name>" (or an image file standing in for one). Its holder is
// an IVolumeDeviceData. A failed read is announced to the message centre (kMessageVolumeReadFailed).

#include "devices/CRawDevice.h"

class CMessageCenter;

class CVolumeDevice final : public CRawDevice {
public:
    static constexpr size_t kMaxIdentifierLength = 1023;
    static constexpr uint32_t kReadFailedMessage = 1;
    static constexpr uint32_t kListenerId = 1;

    // Starts the process-wide message centre if this is its first user.
    explicit CVolumeDevice(const char* path);
    // Also removes listener 1 from the message centre.
    ~CVolumeDevice() override;

    // As the disk, and also refuses (kReasonBadArgument) a first sector not below the sector count.
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override;
    bool ReadSectorsShared(std::shared_ptr<uint8_t[]>& buffer, size_t capacity, int64_t firstSector,
                           uint64_t sectorCount, bool* stalled = nullptr) override;
    // A read that times out is announced as ReadSectorsShared's; other failures are not, as the
    // cache reads such a block again through ReadSectorsShared.
    bool ReadSectorsDirect(std::shared_ptr<uint8_t[]>& buffer, size_t capacity, int64_t firstSector,
                           uint64_t sectorCount, bool* stalled = nullptr) override;
    // Takes an IVolumeDeviceData: sector size and count from the record; kReasonMissingData otherwise.
    void SetDeviceData(IStorageDeviceData* data) override;
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceVolume; }
    // Keeps a non-null identifier (cut to 1023 bytes); null changes nothing.
    void SetDeviceIdentifier(const char* identifier) override;

    const std::string& GetDeviceIdentifier() const { return m_identifier; }
    // The volume's record, or null when it has none.
    VolumeDeviceRecord* GetVolumeRecord() const;

private:
    // The volume's own checks before a read, and its message after a failed one.
    bool CheckFirstSector(const void* buffer, int64_t firstSector, uint64_t sectorCount);
    bool AnnounceFailure();

    CMessageCenter* m_messageCenter = nullptr;
    std::string m_identifier;
};

// A new, unopened volume device on path; the caller owns it.
CVolumeDevice* CreateVolumeDevice(const char* path);
