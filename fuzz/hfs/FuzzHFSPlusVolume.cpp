// A whole HFS+ volume around the input: a valid header of a journaled volume whose journal buffer
// (32 KiB) and catalog file (up to 64 KiB) come from the input. Opens the volume and runs the quick
// search body: the journal scan, the catalog's free-space scan, the index of the blocks live files
// hold (built for the first deleted record found), the catalog walk, and a read of every file found.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "HFSPlusLib/CHFSPlusCompressFileReader.h"
#include "HFSPlusLib/CHFSPlusFileNode.h"
#include "HFSPlusLib/CHFSPlusProgress.h"
#include "HFSPlusLib/CHFSPlusVolume.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "support/MemoryDevice.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kJournalBlocks = 8;  // blocks 2..9
constexpr uint32_t kCatalogFirst = 10;
constexpr uint32_t kCatalogBlocks = 16;
constexpr uint32_t kTotalBlocks = 32;

void BE16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = x >> 8;
    v[at + 1] = x & 0xFF;
}
void BE32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + i] = x >> (24 - 8 * i);
}
void BE64(std::vector<uint8_t>& v, size_t at, uint64_t x)
{
    BE32(v, at, x >> 32);
    BE32(v, at + 4, x & 0xFFFFFFFF);
}
void LE32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + i] = x >> (8 * i);
}
void LE64(std::vector<uint8_t>& v, size_t at, uint64_t x)
{
    LE32(v, at, x & 0xFFFFFFFF);
    LE32(v, at + 4, x >> 32);
}

class ReadingBuilder : public IDirectoryTreeBuilder {
public:
    bool Init(const char*, IDirectoryTree*, IRecoveryFilter*) override { return true; }
    bool AddNode(IFileNode* node, uint32_t) override
    {
        if (auto* hfs = dynamic_cast<CHFSPlusFileNode*>(node); hfs && hfs->IsCompressed()) {
            CHFSPlusCompressFileReader reader(hfs->GetVolume(), hfs);
            uint8_t buffer[512];
            reader.Read(0, buffer, sizeof buffer, nullptr);
        }
        return false;  // the caller releases it
    }
    bool AddRootNode(uint32_t, uint64_t) override { return true; }
    void FlashBuild(uint32_t) override {}
    void Release() override {}
    void SetUserData(CSearchedPartitionInfo*, IStorageDevice*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 64 || size > kBlock * (kJournalBlocks + kCatalogBlocks)) return 0;
    // One buffer for every input, handed to each run's device and taken back: a fresh 128 KiB for
    // each input comes from the kernel under AddressSanitizer, and cost more than the walk over it.
    static std::vector<uint8_t> buffer;
    std::vector<uint8_t> image = std::move(buffer);
    image.assign(size_t{kTotalBlocks} * kBlock, 0);
    // Volume header: journaled, journal info block 1, catalog at kCatalogFirst.
    std::vector<uint8_t> h(512, 0);
    BE16(h, 0, 0x482B);
    BE16(h, 2, 4);
    BE32(h, 4, 0x2000);
    BE32(h, 12, 1);
    BE32(h, 40, kBlock);
    BE32(h, 44, kTotalBlocks);
    BE64(h, 272, uint64_t{kCatalogBlocks} * kBlock);
    BE32(h, 272 + 12, kCatalogBlocks);
    BE32(h, 272 + 16, kCatalogFirst);
    BE32(h, 272 + 20, kCatalogBlocks);
    std::memcpy(image.data() + 1024, h.data(), h.size());
    // Journal info block and the journal header; the buffer behind it is the input's.
    std::vector<uint8_t> jib(180, 0);
    BE32(jib, 0, 1);
    BE64(jib, 36, 2 * kBlock);
    BE64(jib, 44, uint64_t{kJournalBlocks} * kBlock);
    std::memcpy(image.data() + kBlock, jib.data(), jib.size());
    const size_t journalBytes = std::min<size_t>(size, size_t{kJournalBlocks} * kBlock);
    std::memcpy(image.data() + 2 * kBlock, data, journalBytes);
    std::vector<uint8_t> jh(44, 0);
    LE32(jh, 0, 0x4A4E4C78);
    LE32(jh, 4, 0x12345678);
    LE64(jh, 8, 512 + (data[0] % 60) * 512);   // start
    LE64(jh, 16, 512 + (data[1] % 60) * 512);  // end
    LE64(jh, 24, uint64_t{kJournalBlocks} * kBlock);
    LE32(jh, 32, 512u << (data[2] % 4));
    LE32(jh, 40, 512);
    std::memcpy(image.data() + 2 * kBlock, jh.data(), jh.size());
    // The catalog: the rest of the input, or the journal's bytes again when there is no rest.
    if (size > journalBytes) {
        std::memcpy(image.data() + size_t{kCatalogFirst} * kBlock, data + journalBytes, size - journalBytes);
    } else {
        std::memcpy(image.data() + size_t{kCatalogFirst} * kBlock, data, size);
    }
    kvtest::MemoryDevice device(std::move(image), 512);
    {
        CHFSPlusVolume volume(&device, false);
        ReadingBuilder builder;
        CHFSPlusProgress progress(nullptr, true);
        volume.SearchFiles(&builder, &progress);
    }
    buffer = device.TakeBytes();
    return 0;
}
