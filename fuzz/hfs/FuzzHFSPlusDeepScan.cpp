// The HFS+ deep searcher over a device made from the input: every sector test (volume headers,
// journal info blocks, journal headers, B-tree nodes), the candidates' volumes and the end of the
// scan with its partition records.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "HFSPlusSearch/CHFSPlusCompleteFileSystemSearchController.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IFileNode.h"
#include "support/MemoryDevice.h"

namespace {

class RefusingBuilder : public IDirectoryTreeBuilder {
public:
    bool Init(const char*, IDirectoryTree*, IRecoveryFilter*) override { return true; }
    bool AddNode(IFileNode*, uint32_t) override { return false; }  // the searcher releases it
    bool AddRootNode(uint32_t, uint64_t) override { return true; }
    void FlashBuild(uint32_t) override {}
    void Release() override {}
    void SetUserData(CSearchedPartitionInfo*, IStorageDevice*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 512 || size > (4 << 20)) return 0;
    const uint32_t sectorSize = (data[0] & 1) ? 4096 : 512;
    // One allocation of the device's size (a copy then a longer one cost a second allocation and a
    // move of the input).
    const size_t deviceBytes = (size + sectorSize - 1) / sectorSize * sectorSize;
    std::vector<uint8_t> bytes;
    bytes.reserve(deviceBytes);
    bytes.assign(data, data + size);
    bytes.resize(deviceBytes, 0);
    kvtest::MemoryDevice device(std::move(bytes), sectorSize, kStorageDeviceDisk);
    RefusingBuilder builder;
    CHFSPlusCompleteFileSystemSearchController searcher;
    searcher.SetDevice(&device);
    searcher.SetBlockSectors(16);
    searcher.SetTreeBuilder(&builder);
    searcher.BeginSearch();
    const int64_t sectors = static_cast<int64_t>(device.GetSectorCount());
    for (int64_t s = 0; s < sectors; s += 16) searcher.AnalyzeBlock(s, std::min<int64_t>(16, sectors - s));
    searcher.EndSearch(1);
    std::vector<CSearchedPartitionInfo*> records(searcher.GetPartitions(nullptr, 0));
    const uint64_t n = searcher.GetPartitions(records.data(), static_cast<int32_t>(records.size()));
    for (uint64_t i = 0; i < n; ++i) delete records[i];
    return 0;
}
