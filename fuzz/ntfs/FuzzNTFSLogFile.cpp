// The $LogFile reader fed a log made from the input: the input laid down from page 4 on (and its
// last 4096 bytes again as the log's last page, so records cut there wrap to page 4), walked, then
// asked to rebuild a deleted file whose $DATA was cleared and a record taken from the input itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ByteOrder.h"
#include "ntfs/CNTFSFileProperties.h"
#include "ntfs/CNTFSLogFile.h"
#include "vaxen/ntfs/NTFSTestRecords.h"

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kMaxPages = 24;

std::vector<uint8_t> DeletedRecord()
{
    ntfstest::RecordWriter w(1024, 0);
    w.StandardInformation(0x20).FileName({u"lost.bin", 30, 1, 0, 0}).NonResidentData({0, 0, 0, 0, 0}, 0, 0);
    std::vector<uint8_t> r = w.Bytes();
    StoreLE32(r.data() + 44, 40);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > kMaxPages * kPage) return 0;
    const size_t pages = 4 + std::max<size_t>(2, (size + kPage - 1) / kPage) + 1;
    std::vector<uint8_t> log(pages * kPage, 0xFF);
    std::memcpy(log.data() + 4 * kPage, data, size);
    const size_t tail = std::min(size, kPage);
    std::memcpy(log.data() + (pages - 1) * kPage, data + size - tail, tail);

    static const std::vector<uint8_t> deleted = DeletedRecord();
    // Cluster sizes of 512 bytes, 4 KiB and 64 KiB place the same undo data on different records.
    for (uint32_t spc : {1u, 8u, 128u}) {
        CNTFSLogFile reader;
        reader.ParseLog(log, spc, 512);
        for (const CNTFSLogFile::Entry& e : reader.GetEntries()) (void)reader.EntryBytes(e);
        std::unique_ptr<CNTFSFileProperties> p(CreateNTFSFileProperties());
        p->SetNameBytes("lost.bin");
        p->SetFlags(1);
        (void)reader.RebuildRecord(deleted, p.get(), 30, nullptr);
        (void)p->GetSize();
        if (size >= 1024) {
            std::unique_ptr<CNTFSFileProperties> q(CreateNTFSFileProperties());
            q->SetNameBytes("kept.bin");
            q->SetFlags(1);
            (void)reader.RebuildRecord(std::span<const uint8_t>(data, 1024), q.get(), -1, nullptr);
        }
        std::vector<uint8_t> image(deleted);
        reader.ApplyLogRecords(image);
    }
    return 0;
}
