// A FILE record (1024 or 4096 bytes, by the first input byte) through every reader of records: the
// checks, the holder (and its mended load), attribute walks and views, attribute lists, the record reader
// with extension records read from the input, the record-to-properties builder, and the deep scan's
// folder-index and metafile-stream summaries; the $Bitmap reader over the record and through an MFT in the
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nodes/IDataRunList.h"
#include "ntfs/CCommonFileRecordInfo.h"
#include "ntfs/CNTFSAttributeStream.h"
#include "ntfs/CNTFSFileProperties.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/CNTFSIndexReader.h"
#include "ntfs/CNTFSRecordReader.h"
#include "ntfs/NTFSAttributes.h"
#include "ntfs/NTFSFileNodeBuilder.h"
#include "ntfs/NTFSVolumeBitmap.h"
#include "support/MemoryDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const size_t recordSize = (data[0] & 1) ? 4096 : 1024;
    std::vector<uint8_t> record(data + 1, data + size);
    record.resize(recordSize, 0);
    (void)CNTFSFileRecord::IsValid(record);
    (void)IsNTFSMetafileRecord(record);
    (void)IsNTFSMetafileRecordNamed(record, u"$MFT");
    CCommonFileRecordInfo info;
    (void)info.Load(record, 0);
    {
        // A record mended where its attributes fail their checks passes them after, and the
        // lookups find only attributes that pass.
        CNTFSFileRecord mended;
        if (mended.LoadMended(record)) {
            if (!CNTFSFileRecord::CheckAttributes(mended.Bytes())) std::abort();
            (void)CNTFSFileRecord::HoldsNameAndData(mended.Bytes());
            for (uint32_t type : {0x10u, 0x30u, 0x80u})
                for (uint32_t i = 0; i < mended.AttributeCount(type); ++i)
                    if (!CheckAttributeHeader(mended.Attribute(type, i))) std::abort();
        }
    }
    CNTFSFileRecord holder;
    if (holder.Load(record)) {
        const auto bytes = holder.Bytes();
        for (uint32_t type : {0x10u, 0x20u, 0x30u, 0x80u, 0x90u, 0xA0u}) {
            for (uint32_t i = 0; i < CNTFSFileRecord::CountAttributes(bytes, type); ++i) {
                const auto a = CNTFSFileRecord::FindAttribute(bytes, type, i);
                (void)CheckAttributeHeader(a);
                (void)ResidentValue(a);
                (void)MappingPairs(a);
                (void)AttributeName(a);
                (void)GetIndexRootOwner(a);
                (void)CNTFSFileRecordFileNameAttribute::GetNamespace(a);
                NTFSRunEntryList runs;
                (void)DecodeAttributeDataRuns(a, &runs);
                (void)EstimateSectorsPerCluster(a, 512);
            }
        }
        // The holder's lookups answer as the walks over its bytes.
        for (uint32_t type : {0x10u, 0x20u, 0x30u, 0x40u, 0x80u, 0x90u, 0xA0u}) {
            if (holder.AttributeCount(type) != CNTFSFileRecord::CountAttributes(bytes, type)) std::abort();
            for (uint32_t i = 0; i <= holder.AttributeCount(type); ++i) {
                uint32_t at = 0, walked = 0;
                const auto got = holder.Attribute(type, i, &at);
                const auto want = CNTFSFileRecord::FindAttribute(bytes, type, i, &walked);
                if (got.data() != want.data() || got.size() != want.size() || (!want.empty() && at != walked))
                    std::abort();
            }
        }
        if (IsNTFSMetafileAttributes(holder.Attribute(0x10, 0), holder.Attribute(0x30, 0)) !=
            (!CNTFSFileRecord::IsExtensionRecord(bytes) && IsNTFSMetafileFixedRecord(bytes)))
            std::abort();
        (void)HasNonResidentIndexAllocation(bytes);
        (void)IsNTFSMetafileName(bytes);
        // The deep scan's summaries of folder and metafile records.
        CNTFSIndexReader reader;
        if (reader.Load(record, 100, 512)) {
            for (uint64_t vcn : {0ull, 1ull, 7ull, 1ull << 40}) (void)reader.VcnToSector(vcn);
        }
        CNTFSAttributeStream stream;
        if (stream.Load(bytes, 100, 512)) (void)stream.FirstCluster();
    }
    // The rest of the input is the device the extension records and lists are read from.
    std::vector<uint8_t> disk(data, data + size);
    disk.resize(64 * 1024, 0);
    kvtest::MemoryDevice device(disk);
    const NTFSRunEntryList mft = {{0, 0, 16}};
    NTFSExtensionRecordRefs refs = BuildExtensionRecordList(record, 2, 8, 0, &device, mft, 2);
    CNTFSRecordReader reader(record, 2, &device, &refs);
    int64_t parent = -1;
    // The $Bitmap: from the record itself, and from record 6 of an MFT at the input's start; a loaded
    // bitmap answers for every cluster without reading past itself.
    for (const bool throughMft : {false, true}) {
        CNTFSVolumeBitmap bitmap;
        const uint64_t clusters = 1 + data[0] % 200;
        const bool loaded = throughMft ? bitmap.LoadFromMft(&device, 0, mft, 1, 2, clusters)
                                       : bitmap.Load(&device, 0, record, 1, clusters);
        if (loaded != bitmap.IsLoaded()) std::abort();
        for (uint64_t c = 0; c < clusters + 8; ++c) (void)bitmap.IsInUse(c);
    }
    CNTFSFileProperties* properties = BuildNTFSFileNode(2, &reader, 4096, &parent, 16);
    if (properties) {
        FixSizeFromRuns(properties, 8);
        if (IDataRunList* list = properties->GetDataRunList()) list->Release();
        delete properties->Clone();
        delete properties;
    }
    return 0;
}
