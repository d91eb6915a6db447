// Holders and records: ownership and kinds, bounded texts, the volume record made
// from a partition record, and the texts and rules the disk list relies on.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "devices/CStorageDeviceData.h"

namespace {

TEST(DeviceRecordsTest, HoldersOwnTheirRecordOfTheirKind)
{
    // Only the holder is managed here. The record passed in goes with it, so the test never
    // deletes a record itself.
    std::unique_ptr<IStorageDeviceData> holder(CreateDiskDeviceData(new DiskDeviceRecord));
    EXPECT_NE(dynamic_cast<IDiskDeviceData*>(holder.get()), nullptr);
    // The kind can be told from a base pointer by dynamic_cast alone: a disk holder answers to the
    // disk interface and yields null for the volume one.
    EXPECT_EQ(dynamic_cast<IVolumeDeviceData*>(holder.get()), nullptr);
    // A record of another kind is not taken; the holder then has none.
    holder->SetRecord(new VolumeDeviceRecord);
    // The refused record also costs the holder the disk record it had before: the result is null,
    // not the earlier pointer.
    EXPECT_EQ(holder->GetRecord(), nullptr);
    // The raw pointer is kept only to compare identity. After SetRecord it belongs to the holder
    // and must not be deleted here.
    auto* replacement = new DiskDeviceRecord;
    holder->SetRecord(replacement);
    EXPECT_EQ(holder->GetRecord(), replacement);

    std::unique_ptr<IStorageDeviceData> kinds[] = {
        std::unique_ptr<IStorageDeviceData>(CreatePartitionDeviceData(new PartitionDeviceRecord)),
        std::unique_ptr<IStorageDeviceData>(CreateVolumeDeviceData(nullptr)),
        std::unique_ptr<IStorageDeviceData>(CreateEdiDeviceData(new EdiImageHeader)),
        std::unique_ptr<IStorageDeviceData>(CreateDmgDeviceData(new DmgDeviceRecord)),
    };
    EXPECT_NE(dynamic_cast<IPartitionDeviceData*>(kinds[0].get()), nullptr);
    // A holder may be created without a record, so callers have to expect null from GetRecord.
    EXPECT_EQ(kinds[1]->GetRecord(), nullptr);
    EXPECT_NE(dynamic_cast<IEDIDeviceData*>(kinds[2].get()), nullptr);
    EXPECT_NE(dynamic_cast<IDmgDeviceData*>(kinds[3].get()), nullptr);
}

TEST(DeviceRecordsTest, TextsAreCutAndTerminated)
{
    char field[8];
    // Filling the field with non-zero bytes first means that "abc" can only read back correctly if
    // the copy writes its own terminator.
    std::memset(field, 'x', sizeof field);
    EXPECT_TRUE(CopyRecordText(field, "abc"));
    EXPECT_EQ(RecordText(field), "abc");
    // Eleven characters do not fit in eight bytes: seven are kept, the last byte holds the
    // terminator, and false reports the cut.
    EXPECT_FALSE(CopyRecordText(field, "abcdefghijk"));
    EXPECT_EQ(RecordText(field), "abcdefg");
    // A field without a terminator never reads past its end.
    std::memset(field, 'y', sizeof field);
    EXPECT_EQ(RecordText(field).size(), sizeof field);

    // The result matches the customary geometry of 255 heads and 63 sectors: 16777216 / 16065 is
    // about 1044.3, and the fraction is dropped.
    EXPECT_EQ(CylindersOf(16777216), 1044u);  // 8 GiB of 512-byte sectors
}

TEST(DeviceRecordsTest, VolumeRecordFromAPartition)
{
    PartitionDeviceRecord partition;
    partition.fileSystemType = kFileSystemFAT32;
    CopyRecordText(partition.volumeName, "SAMPLE");
    partition.sectorSize = 4096;
    partition.sectorCount = 2000;
    partition.deviceNumber = (7u << 24) | 3;
    int disk = 0;
    // The address of a local int serves as a distinct non-null pointer. It is only compared, and
    // must never be dereferenced as a device.
    partition.diskDevice = reinterpret_cast<IStorageDevice*>(&disk);
    partition.partitionIndex = 2;
    partition.partitionTypeGuid[0] = 0x28;
    // Marking the last byte of this GUID, and the first byte of the other, lets the full-length
    // comparisons below notice a copy that stops short.
    partition.uniquePartitionGuid[15] = 0x99;
    CopyRecordText(partition.applePartitionType, "Apple_HFS");
    partition.firstSector = 4096;

    VolumeDeviceRecord volume;
    // The name and the mounted flag are set beforehand to show that filling clears what the
    // partition record does not supply, instead of leaving old values behind.
    CopyRecordText(volume.displayName, "stale");
    volume.mounted = 1;
    // A failed fill ends the test here, since the field checks below would mean nothing.
    ASSERT_EQ(FillVolumeRecordFromPartition(&volume, partition), kResultOk);
    EXPECT_EQ(volume.fileSystemType, kFileSystemFAT32);
    EXPECT_EQ(RecordText(volume.volumeName), "SAMPLE");
    EXPECT_EQ(RecordText(volume.displayName), "");
    EXPECT_EQ(RecordText(volume.bsdName), "");
    EXPECT_EQ(volume.sectorSize, 4096u);
    EXPECT_EQ(volume.sectorCount, 2000u);
    EXPECT_EQ(volume.deviceNumber, partition.deviceNumber);
    EXPECT_EQ(volume.diskDevice, partition.diskDevice);
    // The index is carried over unchanged, with no shift between counting from zero and from one.
    EXPECT_EQ(volume.partitionId, 2);
    EXPECT_EQ(std::memcmp(volume.partitionTypeGuid, partition.partitionTypeGuid, kGuidSize), 0);
    EXPECT_EQ(std::memcmp(volume.uniquePartitionGuid, partition.uniquePartitionGuid, kGuidSize), 0);
    EXPECT_EQ(RecordText(volume.applePartitionType), "Apple_HFS");
    EXPECT_EQ(volume.firstSector, 4096u);
    EXPECT_EQ(volume.mounted, 0u);

    VolumeDeviceRecord taken;
    // A non-zero state word makes the fill refuse the target, so a record to be filled must have
    // it at zero.
    taken.stateWord = 1;
    ResultCode refused = FillVolumeRecordFromPartition(&taken, partition);
    // The result code carries a module and a reason, which are checked separately. The null target
    // below is only required to fail, whatever the code.
    EXPECT_EQ(ResultModuleOf(refused), uint32_t{kModuleEnum});
    EXPECT_EQ(ResultReasonOf(refused), uint32_t{kReasonNotSupported});
    EXPECT_TRUE(IsFailure(FillVolumeRecordFromPartition(nullptr, partition)));
}

TEST(DeviceRecordsTest, TextsAndRulesOfTheDiskList)
{
    // Matching is case-sensitive and not a plain prefix test for every bus: "SCSI-3" still counts
    // as SCSI, but "ATAPI" does not count as ATA, and "SCS" is too short.
    const std::pair<const char*, DiskBusType> buses[] = {
        {"ATA", kDiskBusATA},
        {"SATA", kDiskBusSATA},
        {"SCSI", kDiskBusSCSI},
        {"SCSI-3", kDiskBusSCSI},
        {"USB", kDiskBusUSB},
        {"usb", kDiskBusOther},
        {"Virtual Interface", kDiskBusVirtual},
        {"SCS", kDiskBusOther},
        {"", kDiskBusOther},
        {"ATAPI", kDiskBusOther},
    };
    for (auto [text, bus] : buses) EXPECT_EQ(DiskBusTypeFromProtocol(text), bus) << text;
    EXPECT_EQ(PartitionSchemeFromContent("FDisk_partition_scheme"), kPartitionSchemeMBR);
    EXPECT_EQ(PartitionSchemeFromContent("GUID_partition_scheme"), kPartitionSchemeGPT);
    EXPECT_EQ(PartitionSchemeFromContent("Apple_partition_scheme"), kPartitionSchemeApple);
    // The trailing space shows that the scheme name must match exactly; anything else gives no
    // scheme.
    EXPECT_EQ(PartitionSchemeFromContent("GUID_partition_scheme "), kPartitionSchemeNone);

    // C12A7328-F81F-11D2-BA4B-00A0C93EC93B (EFI system) and 426F6F74-0000-11AA-AA11-00306543ECAC (Apple
    // boot).
    const uint8_t efi[kGuidSize] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                    0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
    // The first three groups of a GUID are stored with their lowest byte first, the rest in text
    // order: 426F6F74 becomes 74 6f 6f 42, while AA11 stays aa 11.
    const uint8_t boot[kGuidSize] = {0x74, 0x6f, 0x6f, 0x42, 0x00, 0x00, 0xaa, 0x11,
                                     0xaa, 0x11, 0x00, 0x30, 0x65, 0x43, 0xec, 0xac};
    const uint8_t basicData[kGuidSize] = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                          0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};
    struct Case {
        const uint8_t* guid;
        const char* appleType;
        uint32_t stateWord;
        PartitionScheme scheme;
        bool shown;
    };
    // Each type field counts only under its own scheme: the EFI GUID hides a volume under GPT but
    // not under MBR, and "Apple_Free" hides one under the Apple scheme but not with no scheme. A
    // non-zero state word hides the volume even where the types would not.
    const Case cases[] = {
        {basicData, "", 0, kPartitionSchemeGPT, true},
        {efi, "", 0, kPartitionSchemeGPT, false},
        {boot, "", 0, kPartitionSchemeGPT, false},
        {efi, "", 0, kPartitionSchemeMBR, true},
        {basicData, "Apple_HFS", 0, kPartitionSchemeApple, true},
        {basicData, "Apple_partition_map", 0, kPartitionSchemeApple, false},
        {basicData, "Apple_Free", 0, kPartitionSchemeApple, false},
        {basicData, "Apple_Free", 0, kPartitionSchemeNone, true},
        {basicData, "", 1, kPartitionSchemeNone, false},
    };
    for (const Case& c : cases) {
        // A fresh record for each row keeps one case's texts and state out of the next.
        VolumeDeviceRecord volume;
        volume.stateWord = c.stateWord;
        std::memcpy(volume.partitionTypeGuid, c.guid, kGuidSize);
        CopyRecordText(volume.applePartitionType, c.appleType);
        EXPECT_EQ(IsVolumeShown(volume, c.scheme), c.shown) << c.appleType << " scheme " << c.scheme;
    }
}

}  // namespace
