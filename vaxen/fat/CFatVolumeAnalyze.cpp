#include "fat/CFatVolumeAnalyze.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "fat/CFATDirEntry.h"
#include "fat/IFATTable.h"

namespace {

// Sectors the recogniser reads at the start of the volume.
constexpr uint64_t kBootReadSectors = 4;
// A FAT directory holds at most 65536 entries of 32 bytes.
constexpr uint64_t kMaxDirectoryBytes = 65536 * 32;

bool ReadAt(IStorageDevice* device, uint64_t sector, uint64_t count, std::vector<uint8_t>& buffer)
{
    if (sector > static_cast<uint64_t>(INT64_MAX)) return false;
    return device->ReadSectors(buffer.data(), static_cast<int64_t>(sector), count);
}

// Looks for the label among the entries of one directory cluster (or a piece of
// the FAT16 root). Writes the label and returns true when found. An entry that
// fails the plausibility checks ends the search of this cluster: beyond it lie
// unused slots or not a directory at all.
bool SearchLabelInCluster(std::vector<uint8_t>& bytes, std::span<char> output)
{
    for (size_t offset = 0; offset + kFATDirEntrySize <= bytes.size(); offset += kFATDirEntrySize) {
        CFATDirEntry entry(&bytes[offset]);
        if (!entry.IsValid(false)) return false;
        if (FATLabelFromEntry({&bytes[offset], kFATDirEntrySize}, output)) return true;
    }
    return false;
}

// Reads `sectors` sectors at `first` and searches them; a failed read finds nothing.
bool SearchLabelAt(const FATDeviceReader& reader, uint64_t first, uint64_t sectors, std::span<char> output)
{
    if (sectors == 0) return false;
    std::vector<uint8_t> bytes(sectors * reader.sectorSize);
    if (!ReadAt(reader.device, first, sectors, bytes)) return false;
    return SearchLabelInCluster(bytes, output);
}

bool ReadFAT16Label(const FATDeviceReader& reader, const FATVolumeGeometry& g, std::span<char> output)
{
    // The fixed root directory, in pieces of one cluster; the last piece stops
    // at the root's end so that no file data is read as entries.
    for (uint64_t done = 0; done < g.rootDirSectors; done += g.sectorsPerCluster) {
        const uint64_t sectors = std::min<uint64_t>(g.sectorsPerCluster, g.rootDirSectors - done);
        if (SearchLabelAt(reader, g.rootDirStartSector + done, sectors, output)) return true;
    }
    return false;
}

bool ReadFAT32Label(const FATDeviceReader& reader, const FATVolumeGeometry& g, std::span<char> output)
{
    // Next clusters come from the first FAT, read in windows of one cluster's
    // worth of sectors, each read only when the chain moves into it.
    const uint64_t windowBytes = uint64_t{g.sectorsPerCluster} * reader.sectorSize;
    const uint64_t entriesPerWindow = windowBytes / 4;
    std::vector<uint8_t> window(windowBytes);
    uint64_t loadedWindow = UINT64_MAX;

    // A damaged FAT can loop or wander through the volume: the walk stops at a
    // cluster met before, past the volume's last cluster, and after as many
    // clusters as the largest directory FAT allows (65536 entries) fills.
    const uint64_t clusterLimit = uint64_t{g.clusterCount} + 2;
    const uint64_t maxClusters = std::max<uint64_t>(1, kMaxDirectoryBytes / windowBytes);
    std::set<uint32_t> visited;
    uint32_t cluster = g.rootCluster;
    while (visited.size() < maxClusters) {
        if (!IsValidFATCluster(cluster) || cluster >= clusterLimit) return false;
        if (!visited.insert(cluster).second) return false;
        uint64_t sector = 0;
        if (!FATClusterToSector(g, cluster, &sector)) return false;
        if (SearchLabelAt(reader, sector, g.sectorsPerCluster, output)) return true;

        const uint64_t windowIndex = cluster / entriesPerWindow;
        const uint64_t windowSector = windowIndex * g.sectorsPerCluster;  // relative to the first FAT
        if (windowSector >= g.sectorsPerFAT) return false;
        if (windowIndex != loadedWindow) {
            if (!ReadAt(reader.device, g.firstFATSector + windowSector, g.sectorsPerCluster, window))
                return false;
            loadedWindow = windowIndex;
        }
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
        cluster = LoadLE32(&window[(cluster % entriesPerWindow) * 4]) & 0x0FFFFFFF;
    }
    return false;
}

// Copies text into output as a zero-terminated string, cut when it does not
// fit. The text is ASCII here, so any cut is at a character boundary.
void CopyTerminated(const std::string& text, std::span<char> output)
{
    if (output.empty()) return;
    const size_t length = std::min(text.size(), output.size() - 1);
    std::memcpy(output.data(), text.data(), length);
    std::fill(output.begin() + static_cast<std::ptrdiff_t>(length), output.end(), '\0');
}

}  // namespace

bool FATLabelFromEntry(std::span<const uint8_t> entry, std::span<char> output)
{
    if (entry.size() < kFATDirEntrySize || output.empty()) return false;
    uint8_t bytes[kFATDirEntrySize];
    std::memcpy(bytes, entry.data(), kFATDirEntrySize);
    const CFATDirEntry view(bytes);
    // A long-name piece (attribute 0x0F) also carries the label bit; a real
    // label has it without the directory bit.
    const uint8_t attributes = view.GetAttributes();
    if ((attributes & 0x3F) == kFATAttrLongName) return false;
    if ((attributes & (kFATAttrVolumeLabel | kFATAttrDirectory)) != kFATAttrVolumeLabel) return false;
    if (view.IsDeleted() || view.IsFree()) return false;

    std::string text = view.FormatShortName(true);
    // Bytes of 0x80 or more are '_' already; control bytes become '_' as well,
    // so the label is plain printable ASCII and therefore valid UTF-8.
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) c = '_';
    }
    CopyTerminated(text, output);
    return true;
}

bool ReadFATVolumeLabel(const FATDeviceReader& reader, uint64_t volumeStart, const CFATBootSector& boot,
                        std::span<char> output)
{
    if (!reader.device || reader.sectorSize == 0 || output.empty()) return false;
    FATVolumeGeometry geometry;
    if (!ComputeFATGeometry(boot, volumeStart, &geometry)) return false;
    if (geometry.sectorSize != reader.sectorSize) return false;

    // Found into a scratch copy, so that output stays as it was when nothing is found.
    std::vector<char> label(output.size(), '\0');
    const bool found = geometry.fileSystemType == kFATBootFAT32 ? ReadFAT32Label(reader, geometry, label)
                                                                : ReadFAT16Label(reader, geometry, label);
    if (found) std::copy(label.begin(), label.end(), output.begin());
    return found;
}

CFatVolumeAnalyze::CFatVolumeAnalyze(IStorageDevice* device, uint64_t startSector)
{
    if (!device) return;
    const uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize == 0) return;
    std::vector<uint8_t> buffer(kBootReadSectors * sectorSize);
    if (!ReadAt(device, startSector, kBootReadSectors, buffer)) return;

    const CFATBootSector boot(std::span<const uint8_t>(buffer.data(), sectorSize), sectorSize);
    m_bootSector = boot.IsFAT() ? ParseResult::kValid : ParseResult::kNotThisStructure;
    if (!boot.IsFAT()) return;
    m_fileSystemType = boot.GetFileSystemType();
    m_sectorCount = boot.GetTotalSectors();
    ReadFATVolumeLabel({device, sectorSize}, startSector, boot, m_label);
}

void CFatVolumeAnalyze::GetVolumeName(char* buffer, int32_t size)
{
    if (!buffer || size <= 0) return;
    std::memcpy(buffer, m_label, std::min<size_t>(static_cast<size_t>(size), kLabelSize));
}

IVolumeAnalyze* CreateFatVolumeAnalyze(IStorageDevice* device, uint64_t startSector)
{
    return new (std::nothrow) CFatVolumeAnalyze(device, startSector);
}
