// The exFAT boot-sector check, every entry parser, the set checksum, the quick parser's set
// assembly and the whole quick search (FAT windows, chains, folders) over a volume made from the
// input: a valid boot sector is put in front so the walk reaches the FAT and the folders the input
// fills.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"
#include "exfat/CExFatBootSector.h"
#include "exfat/CExFatQuickSearch.h"
#include "exfat/ExFatEntries.h"
#include "exfat/ExFatEntryParser.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IFileNode.h"
#include "nodes/IProgress.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kVolumeSectors = 2048;
constexpr uint32_t kFatOffset = 16;
constexpr uint32_t kFatLength = 16;
constexpr uint32_t kHeapOffset = 64;

class Progress : public IProgress {
public:
    int UpdateProgress(const ProgressRecord*) override { return 0; }
    bool IsContinue() override { return ++calls < 200; }
    bool IsBuildResults() override { return true; }
    int calls = 0;
};

}  // namespace

// Times of entries go through local time; one named zone spares the C library a look at
// /etc/localtime for every conversion.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> input(data, size);
    CExFatBootSector boot;
    ParseExFatBootSector(input, kSectorSize, &boot);
    ParseExFatBootSector(input, 4096, &boot);

    const ExFatCheckLimits limits{9, 12, kVolumeSectors};
    for (size_t off = 0; off + kExFatEntrySize <= size && off < 64 * kExFatEntrySize;
         off += kExFatEntrySize) {
        const std::span<const uint8_t> entry = input.subspan(off, kExFatEntrySize);
        ExFatFileEntry file;
        ExFatStreamEntry stream;
        ExFatSystemEntry system;
        if (ParseExFatFileEntry(entry, &file) == ParseResult::kValid) {
            const size_t setBytes = (size_t{file.secondaryCount} + 1) * kExFatEntrySize;
            if (off + setBytes <= size) ExFatEntrySetChecksum(input.subspan(off, setBytes), file.setChecksum);
        }
        ParseExFatStreamEntry(entry, limits, &stream);
        ParseExFatNameEntry(entry);
        ParseExFatLabelEntry(entry);
        ParseExFatBitmapEntry(entry, limits, &system);
        ParseExFatUpcaseEntry(entry, limits, &system);
    }
    ExFatEntryParser parser;
    parser.Init(9, 12, kVolumeSectors);
    parser.ParseEntries(input.subspan(0, size / 2), 1);
    parser.ParseEntries(input.subspan(size / 2), 2);

    // A volume: boot sector, then the input over the FAT and the heap (cycled to fill it).
    // One buffer for every input, handed to each run's device and taken back: a fresh megabyte
    // for each input cost more than the walk over it.
    static std::vector<uint8_t> buffer;
    std::vector<uint8_t> volume = std::move(buffer);
    volume.assign(size_t{kVolumeSectors} * kSectorSize, 0);
    for (size_t i = kFatOffset * kSectorSize; size > 0 && i < volume.size(); i += size)
        std::memcpy(&volume[i], data, std::min(size, volume.size() - i));
    uint8_t* b = volume.data();
    std::memcpy(b + 3, "EXFAT   ", 8);
    std::memset(b + 11, 0, 53);
    StoreLE64(b + 72, kVolumeSectors);
    StoreLE32(b + 80, kFatOffset);
    StoreLE32(b + 84, kFatLength);
    StoreLE32(b + 88, kHeapOffset);
    StoreLE32(b + 92, (kVolumeSectors - kHeapOffset) / 2);
    StoreLE32(b + 96, 2 + (size ? data[0] % 8 : 0));
    b[108] = 9;
    b[109] = 1;
    b[110] = 1;
    b[510] = 0x55;
    b[511] = 0xAA;
    kvtest::MemoryDevice device(std::move(volume), kSectorSize);
    {
        kvtest::RecordingTreeBuilder builder;
        builder.refuseSelfParented = true;
        builder.refuseEvery = 5;
        Progress progress;
        CExFatQuickSearch search;
        search.SetTreeBuilder(&builder);
        search.QuickSearchFiles(&device, &progress);
    }
    buffer = device.TakeBytes();
    return 0;
}
