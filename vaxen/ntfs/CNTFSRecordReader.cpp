/*
 * Finds NTFS attributes that may be spread over a base FILE record and its extension records, and
 * copies out file content stored inside a record. References to extension records are collected
 * from the attribute list, turned into device sectors through the $MFT runs, and stripped of those
 * that cannot be used. A reader takes a copy of that list and loads an extension record only when
 * a lookup is not met by the base record. The resident-data functions at the end build such a
 * reader, look for the first unnamed $DATA, copy its value and discard the reader; they are
 * reached through registered hooks.
 */
#include "ntfs/CNTFSRecordReader.h"

#include <algorithm>
#include <new>

#include "devices/IStorageDevice.h"
#include "nodes/FileSystemHooks.h"
#include "ntfs/CNTFSFileNode.h"
#include "ntfs/CNTFSFileProperties.h"
#include "ntfs/NTFSAttributes.h"

namespace {

// Reads bytes (rounded up to whole sectors) at sector; the buffer is zero-filled first, so an
// unreadable piece reads as zeros and fails the record checks.
std::vector<uint8_t> ReadBytesAt(IStorageDevice* device, int64_t sector, size_t bytes)
{
    if (!device || sector < 0) return {};
    uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize == 0) sectorSize = 512;
    // Rounding up can make the buffer longer than asked: 1024 bytes on a device with 4096-byte
    // sectors gives one sector and a 4096-byte buffer. Callers that need an exact length cut it
    // themselves.
    const size_t sectors = (bytes + sectorSize - 1) / sectorSize;
    std::vector<uint8_t> buffer(sectors * sectorSize, 0);
    device->ReadSectors(buffer.data(), sector, sectors);
    return buffer;
}

}  // namespace

CNTFSRecordReader::CNTFSRecordReader(std::span<const uint8_t> record, uint64_t sector, IStorageDevice* device,
                                     const NTFSExtensionRecordRefs* refs)
    : m_sector(sector), m_device(device)
{
    if (m_base.Load(record)) TakeReferences(refs);
}

CNTFSRecordReader::CNTFSRecordReader(CNTFSFileRecord&& loaded, uint64_t sector, IStorageDevice* device,
                                     const NTFSExtensionRecordRefs* refs)
    : m_base(std::move(loaded)), m_sector(sector), m_device(device)
{
    if (m_base.IsLoaded()) TakeReferences(refs);
}

void CNTFSRecordReader::TakeReferences(const NTFSExtensionRecordRefs* refs)
{
    if (!refs) return;
    // Sector and number are copied, so the reader does not depend on the caller's list after
    // construction.
    for (const NTFSExtensionRecordRef& ref : *refs) {
        Extension extension;
        extension.sector = ref.sector;
        extension.recordNumber = ref.recordNumber;
        m_extensions.push_back(std::move(extension));
    }
}

bool CNTFSRecordReader::LoadExtension(Extension* extension)
{
    if (extension->tried) return extension->record.IsLoaded();
    // Set before anything can fail, so a bad extension record costs one read and not one for every
    // later lookup.
    extension->tried = true;
    if (extension->sector < 0) return false;
    // Extension records have the size of their base record.
    const size_t size = CNTFSFileRecord::RecordExtent(m_base.Bytes());
    const std::vector<uint8_t> bytes = ReadBytesAt(m_device, extension->sector, size);
    // Also the way out when there is no device, since the read then gives an empty buffer.
    if (bytes.size() < size) return false;
    return extension->record.Load(std::span<const uint8_t>(bytes.data(), size));
}

std::span<const uint8_t> CNTFSRecordReader::GetAttribute(uint32_t type, uint32_t index, uint32_t* offset,
                                                         uint64_t* sector)
{
    if (!HasRecord()) return {};
    uint32_t at = 0;
    std::span<const uint8_t> found = m_base.Attribute(type, index, &at);
    if (!found.empty()) {
        if (offset) *offset = at;
        if (sector) *sector = m_sector;
        return found;
    }
    if (m_extensions.empty()) return {};
    // Indexes run on from one record to the next. With one match in the base record and two in the
    // first extension, index 2 arrives here with counted = 1; 1 + 2 > 2, so the extension is asked
    // for its own index 1. The sum is 64-bit so that it cannot wrap.
    uint64_t counted = m_base.AttributeCount(type);
    for (Extension& extension : m_extensions) {
        // An extension that does not load adds nothing to the count, so the attributes of later
        // extensions move down to lower indexes.
        if (!LoadExtension(&extension)) continue;
        const uint32_t n = extension.record.AttributeCount(type);
        if (counted + n > index) {
            found = extension.record.Attribute(type, static_cast<uint32_t>(index - counted), &at);
            if (!found.empty()) {
                if (offset) *offset = at;
                if (sector) *sector = static_cast<uint64_t>(extension.sector);
            }
            return found;
        }
        counted += n;
    }
    return {};
}

bool ReadRunsToBuffer(std::span<const uint8_t> pairs, std::span<uint8_t> buffer, uint64_t startSector,
                      uint32_t sectorsPerCluster, IStorageDevice* device)
{
    if (!device || sectorsPerCluster == 0) return true;
    uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize == 0) sectorSize = 512;
    NTFSRunEntryList runs;
    DecodeNTFSDataRuns(pairs, &runs);
    // Position in the buffer, counted in sectors; sparse runs advance it too, which keeps later
    // runs at their proper offsets.
    uint64_t done = 0;  // sectors
    for (const NTFSRunEntry& run : runs) {
        uint64_t k = 0, end = 0, bytes = 0;
        // The end of the run is checked against the buffer before anything is read, so a run is
        // read whole or not at all. Runs already read stay in the buffer when a later one stops
        // the loop.
        if (!CheckedMul<uint64_t>(run.length, sectorsPerCluster, &k) || !CheckedAdd(done, k, &end) ||
            !CheckedMul<uint64_t>(end, sectorSize, &bytes) || bytes > buffer.size())
            break;
        // A negative cluster marks a sparse run: nothing is read and the buffer keeps what the
        // caller put there, hence the zero-filling by the caller.
        if (run.lcn >= 0) {
            uint64_t first = 0;
            // Run clusters count from the volume's start, so startSector is added to get a device
            // sector, which must fit the signed argument of the read.
            if (!CheckedMul<uint64_t>(static_cast<uint64_t>(run.lcn), sectorsPerCluster, &first) ||
                !CheckedAdd(first, startSector, &first) || first > INT64_MAX)
                break;
            device->ReadSectors(buffer.data() + done * sectorSize, static_cast<int64_t>(first), k);
        }
        done = end;
    }
    return true;
}

NTFSExtensionRecordRefs CollectAttributeListReferences(std::span<const uint8_t> record, uint64_t startSector,
                                                       uint32_t sectorsPerCluster, IStorageDevice* device)
{
    NTFSExtensionRecordRefs refs;
    CNTFSFileRecord holder;
    if (!holder.Load(record)) return refs;
    const std::span<const uint8_t> attribute =
        CNTFSFileRecord::FindAttribute(holder.Bytes(), kNTFSAttrAttributeList, 0);
    NTFSAttributeHeader h;
    if (attribute.empty() || ParseAttributeHeader(attribute, &h) != ParseResult::kValid) return refs;
    std::vector<uint8_t> nonResident;
    std::span<const uint8_t> list;
    if (h.IsResident()) {
        list = ResidentValue(attribute);
    } else {
        const std::span<const uint8_t> pairs = MappingPairs(attribute);
        if (pairs.empty()) return refs;
        const uint64_t n = h.initializedSize, a = h.allocatedSize;
        // The size limit bounds the allocation below, and n <= a keeps the list span inside that
        // buffer.
        if (n == 0 || n > a || a > kNTFSMaxAttributeListBytes) return refs;
        // Sized by the allocated length, not the initialized one, because a run that does not fit
        // is refused whole. A 600-byte list in one 4096-byte cluster would not be read into a
        // 600-byte buffer.
        nonResident.assign(static_cast<size_t>(a), 0);
        ReadRunsToBuffer(pairs, nonResident, startSector, sectorsPerCluster, device);
        list = std::span<const uint8_t>(nonResident.data(), static_cast<size_t>(n));
    }
    size_t p = 0;
    while (p + 26 <= list.size()) {
        const uint32_t type = LoadLE32(list.data() + p);
        const uint16_t length = LoadLE16(list.data() + p + 4);
        // A zero length would keep the walk on the same entry forever; a zero type also stops it
        // in parts of the list that were left as zeros.
        if (type == 0 || length == 0) break;
        // The low 48 bits are the record number, the upper 16 its sequence number:
        // 0x0003000000000040 gives record 64.
        const uint64_t number = LoadLE64(list.data() + p + 16) & 0xFFFFFFFFFFFFull;
        // Several entries can name the same record. Keeping only the first mention avoids counting
        // its attributes twice, and the order of first mention becomes the order in which the
        // reader searches extensions.
        const bool known = std::any_of(refs.begin(), refs.end(), [&](const NTFSExtensionRecordRef& r) {
            return r.recordNumber == number;
        });
        if (!known) refs.push_back(NTFSExtensionRecordRef{-1, number});
        p += length;
    }
    return refs;
}

// Works in sectors, so records smaller than a cluster are placed too. Record 10 with 2 sectors per
// record and 8 per cluster gives v = 20, which is cluster 2 of the $MFT, remainder 4. If that
// cluster lies at 100 and the volume starts at 2048, the result is 800 + 2048 + 4 = 2852.
int64_t MapRecordNumberToSector(uint64_t recordNumber, uint32_t sectorsPerCluster, uint64_t startSector,
                                const NTFSRunEntryList& mftRuns, uint32_t sectorsPerRecord)
{
    if (sectorsPerCluster == 0) return -1;
    uint64_t v = 0;
    if (!CheckedMul<uint64_t>(recordNumber, sectorsPerRecord, &v)) return -1;
    const int64_t lcn = NTFSRunEntryVcnToLcn(mftRuns, v / sectorsPerCluster);
    if (lcn < 0) return -1;
    uint64_t sector = 0;
    if (!CheckedMul<uint64_t>(static_cast<uint64_t>(lcn), sectorsPerCluster, &sector) ||
        !CheckedAdd(sector, startSector, &sector) ||
        !CheckedAdd<uint64_t>(sector, v % sectorsPerCluster, &sector) || sector > INT64_MAX)
        return -1;
    return static_cast<int64_t>(sector);
}

void MapExtensionRecordSectors(NTFSExtensionRecordRefs* refs, uint32_t sectorsPerCluster,
                               uint64_t startSector, const NTFSRunEntryList& mftRuns,
                               uint32_t sectorsPerRecord)
{
    if (!refs) return;
    for (NTFSExtensionRecordRef& ref : *refs)
        ref.sector = MapRecordNumberToSector(ref.recordNumber, sectorsPerCluster, startSector, mftRuns,
                                             sectorsPerRecord);
}

void DropUnusableReferences(NTFSExtensionRecordRefs* refs, int64_t ownSector)
{
    if (!refs) return;
    // The attribute list can name the base record itself; left in, its attributes would be found a
    // second time as those of an extension.
    std::erase_if(*refs,
                  [&](const NTFSExtensionRecordRef& r) { return r.sector == ownSector || r.sector < 0; });
}

NTFSExtensionRecordRefs BuildExtensionRecordList(std::span<const uint8_t> record, uint64_t ownSector,
                                                 uint32_t sectorsPerCluster, uint64_t startSector,
                                                 IStorageDevice* device, const NTFSRunEntryList& mftRuns,
                                                 uint32_t sectorsPerRecord)
{
    NTFSExtensionRecordRefs refs =
        CollectAttributeListReferences(record, startSector, sectorsPerCluster, device);
    if (refs.empty()) return refs;
    // Mapping must come before dropping: collected references still have sector -1 and would all
    // be erased.
    MapExtensionRecordSectors(&refs, sectorsPerCluster, startSector, mftRuns, sectorsPerRecord);
    DropUnusableReferences(&refs, static_cast<int64_t>(ownSector));
    return refs;
}

CNTFSRecordReader* LoadNTFSRecordReaderAt(uint64_t sector, IStorageDevice* device,
                                          const NTFSExtensionRecordRefs* refs)
{
    if (!device || sector > INT64_MAX) return nullptr;
    // The record's real size is not known until its header is read, so the largest supported size
    // is fetched.
    const std::vector<uint8_t> bytes = ReadBytesAt(device, static_cast<int64_t>(sector), kNTFSMaxRecordSize);
    // A record whose chain was mended when it was listed is mended again the same way, so its
    // resident value is read where it lies.
    CNTFSFileRecord holder;
    if (!holder.Load(bytes) && !holder.LoadMended(bytes)) return nullptr;
    // The caller owns the returned reader and must delete it.
    auto* reader = new (std::nothrow) CNTFSRecordReader(std::move(holder), sector, device, refs);
    if (reader && !reader->HasRecord()) {
        delete reader;
        return nullptr;
    }
    return reader;
}

CNTFSRecordReader* LoadNTFSRecordReaderForNode(IFileNode* node, IStorageDevice* device)
{
    auto* ntfsNode = dynamic_cast<CNTFSFileNode*>(node);
    CNTFSFileProperties* properties = ntfsNode ? ntfsNode->GetNTFSProperties() : nullptr;
    // 0x10 is the directory attribute.
    if (!properties || (properties->GetAttributes() & 0x10) != 0) return nullptr;
    return LoadNTFSRecordReaderAt(properties->GetRecordSector(), device, properties->GetExtensionRecords());
}

std::span<const uint8_t> FindFirstUnnamedData(CNTFSRecordReader* reader)
{
    if (!reader) return {};
    for (uint32_t i = 0;; ++i) {
        const std::span<const uint8_t> attribute = reader->GetAttribute(kNTFSAttrData, i);
        if (attribute.empty()) return {};
        NTFSAttributeHeader h;
        // Named streams and attributes that do not parse are passed over; the loop ends at the
        // first index that gives nothing.
        if (ParseAttributeHeader(attribute, &h) == ParseResult::kValid && !h.IsNamed()) return attribute;
    }
}

bool CopyResidentValue(std::span<const uint8_t> attribute, uint8_t* buffer, uint64_t bufferSize,
                       uint64_t* outLength)
{
    NTFSAttributeHeader h;
    if (!buffer || ParseAttributeHeader(attribute, &h) != ParseResult::kValid || !h.IsResident())
        return false;
    const std::span<const uint8_t> value = ResidentValue(attribute);
    // Checked before copying, so a value that is too large leaves both buffer and outLength
    // untouched. An empty value succeeds with length 0.
    if (value.size() > bufferSize) return false;
    std::copy(value.begin(), value.end(), buffer);
    if (outLength) *outLength = value.size();
    return true;
}

namespace {

// Takes ownership of the reader and accepts null, so the loaders' results can be passed in
// directly. Non-resident data gives false.
bool ReadResidentThrough(CNTFSRecordReader* reader, uint64_t* outLength, uint8_t* buffer, uint32_t bufferSize)
{
    if (!reader) return false;
    const std::span<const uint8_t> data = FindFirstUnnamedData(reader);
    NTFSAttributeHeader h;
    const bool ok = !data.empty() && ParseAttributeHeader(data, &h) == ParseResult::kValid &&
                    h.IsResident() && CopyResidentValue(data, buffer, bufferSize, outLength);
    // Only after the copy: data points into memory the reader holds.
    delete reader;
    return ok;
}

bool IsNTFSNode(IFileNode* node)
{
    return dynamic_cast<CNTFSFileNode*>(node) != nullptr;
}

}  // namespace

bool ReadResidentNTFSData(IFileNode* node, IStorageDevice* device, uint64_t* outLength, uint8_t* buffer,
                          uint32_t bufferSize)
{
    return ReadResidentThrough(LoadNTFSRecordReaderForNode(node, device), outLength, buffer, bufferSize);
}

bool ReadResidentNTFSDataAt(uint64_t sector, IStorageDevice* device, uint64_t* outLength, uint8_t* buffer,
                            uint32_t bufferSize)
{
    // No extension references are passed here, so only $DATA in the base record itself can be
    // found.
    return ReadResidentThrough(LoadNTFSRecordReaderAt(sector, device), outLength, buffer, bufferSize);
}

void RegisterNTFSResidentDataHooks()
{
    ResidentDataHooks hooks;
    hooks.isNTFSFileNode = IsNTFSNode;
    hooks.readResidentNTFSData = ReadResidentNTFSData;
    hooks.readResidentNTFSDataAt = ReadResidentNTFSDataAt;
    SetResidentDataHooks(hooks);
}
