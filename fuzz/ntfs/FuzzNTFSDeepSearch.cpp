// The NTFS deep-scan searcher fed a small device made from the input, block by block as the deep
// controller feeds it, then asked for its partitions and trees. The input's first 512 bytes become
// sector 0 (a boot sector in the seeds) and the rest is laid down where that boot sector puts the
// $MFT, and again at an odd sector further on; so boot sectors, runs of metafile records, ordinary
// FILE records, INDX blocks and $LogFile pages (RSTR/RCRD) all reach the searcher whole and mutated.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IFileNode.h"
#include "ntfs/CNTFSSearchController.h"
#include "support/MemoryDevice.h"

namespace {

constexpr uint32_t kSectorSize = 512;
// 1 MiB: the boot sector, two copies of the input and the backup boot sector fit, and a run stays
// cheap enough for hundreds a second.
constexpr uint64_t kSectors = 2048;
// Blocks of 128 sectors: with the searcher's look-ahead its buffer stays under 128 KiB, which
// AddressSanitizer serves from its pools; a larger one came from the kernel and went back to it in
// every run (zeroing, page faults and unmapping were nearly half of each run).
constexpr uint32_t kBlockSectors = 128;

class KeepingBuilder : public IDirectoryTreeBuilder {
public:
    ~KeepingBuilder() override
    {
        for (IFileNode* node : nodes) node->Release();
    }
    bool Init(const char*, IDirectoryTree*, IRecoveryFilter*) override { return true; }
    bool AddNode(IFileNode* node, uint32_t) override
    {
        // Refuse some, as a builder may; the searcher releases what is refused.
        if ((nodes.size() % 7) == 6) return false;
        // Touch what a builder reads.
        (void)node->GetName();
        (void)node->GetSize();
        nodes.push_back(node);
        return true;
    }
    bool AddRootNode(uint32_t, uint64_t) override { return true; }
    void FlashBuild(uint32_t) override {}
    void Release() override {}
    void SetUserData(CSearchedPartitionInfo*, IStorageDevice*) override {}
    std::vector<IFileNode*> nodes;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > kSectors * kSectorSize) return 0;
    // One buffer for every input, handed to each run's device and taken back: a fresh megabyte
    // for each input cost more than the search over it.
    static std::vector<uint8_t> buffer;
    std::vector<uint8_t> bytes = std::move(buffer);
    bytes.assign(kSectors * kSectorSize, 0);
    std::memcpy(bytes.data(), data, std::min<size_t>(size, kSectorSize));
    if (size > kSectorSize) {
        const uint8_t* rest = data + kSectorSize;
        const size_t restSize = size - kSectorSize;
        uint64_t at = 16;
        if (size >= 64)
            at = std::clamp<uint64_t>(LoadLE64(data + 48) * std::max<uint8_t>(data[13], 1), 1, kSectors / 2);
        for (uint64_t where : {at, at + kSectors / 4 + 1}) {
            if (where >= kSectors) continue;
            const size_t n = std::min<size_t>(restSize, (kSectors - where) * kSectorSize);
            std::memcpy(bytes.data() + where * kSectorSize, rest, n);
        }
        // The boot sector again as the backup copy, when it fits.
        if (size >= 48) {
            const uint64_t total = LoadLE64(data + 40);
            if (total > 0 && total < kSectors)
                std::memcpy(bytes.data() + total * kSectorSize, data, kSectorSize);
        }
    }
    kvtest::MemoryDevice device(std::move(bytes), kSectorSize);
    {
        KeepingBuilder builder;
        CNTFSSearchController searcher;
        searcher.SetDevice(&device);
        searcher.SetBlockSectors(kBlockSectors);
        searcher.SetTreeBuilder(&builder);
        searcher.BeginSearch();
        // Blocks of changing length, as the last block of a device is shorter.
        for (uint64_t first = 0; first < kSectors;) {
            const uint64_t n =
                std::min<uint64_t>(kBlockSectors - (first / kBlockSectors) % 3, kSectors - first);
            searcher.AnalyzeBlock(static_cast<int64_t>(first), static_cast<int64_t>(n));
            first += n;
        }
        searcher.EndSearch(1);
        CSearchedPartitionInfo* records[8] = {};
        const uint64_t n = searcher.GetPartitions(records, 8);
        for (uint64_t i = 0; i < n && i < 8; ++i) delete records[i];
    }
    buffer = device.TakeBytes();
    return 0;
}
