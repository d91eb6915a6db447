// Every registered analyser, its trackers and walks: the input becomes a device of 512- or
// 4096-byte sectors (first byte chooses), scanned by the RAW search controller in blocks of 8
// sectors, so blocks, the ring of 20 blocks and the end-of-scan walks are all crossed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "carver/CRAWSearchController.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IFileNode.h"
#include "support/MemoryDevice.h"

namespace {

class KeepingBuilder : public IDirectoryTreeBuilder {
public:
    ~KeepingBuilder() override
    {
        for (IFileNode* node : m_nodes) node->Release();
    }
    bool Init(const char*, IDirectoryTree*, IRecoveryFilter*) override { return true; }
    bool AddNode(IFileNode* node, uint32_t) override
    {
        // Names and sizes are read as the tree would read them.
        volatile const char* name = node->GetName();
        (void)name;
        (void)node->GetSize();
        (void)node->GetModifyTime();
        m_nodes.push_back(node);
        return true;
    }
    bool AddRootNode(uint32_t, uint64_t) override { return true; }
    void FlashBuild(uint32_t) override {}
    void Release() override {}
    void SetUserData(CSearchedPartitionInfo*, IStorageDevice*) override {}

private:
    std::vector<IFileNode*> m_nodes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (4u << 20)) return 0;
    const uint32_t sectorSize = (data[0] & 1) ? 4096 : 512;
    std::vector<uint8_t> bytes(data + 1, data + size);
    bytes.resize((bytes.size() + sectorSize - 1) / sectorSize * sectorSize, 0);
    if (bytes.empty()) return 0;
    kvtest::MemoryDevice device(bytes, sectorSize);
    KeepingBuilder builder;
    CRAWSearchController controller;
    RawHitMap hits;
    constexpr uint32_t kBlockSectors = 8;
    controller.SetRawHitMap(&hits);
    controller.SetDevice(&device);
    controller.SetBlockSectors(kBlockSectors);
    controller.SetTreeBuilder(&builder);
    controller.BeginSearch();
    const int64_t count = static_cast<int64_t>(device.GetSectorCount());
    for (int64_t first = 0; first < count; first += kBlockSectors)
        controller.AnalyzeBlock(first, count - first < kBlockSectors ? count - first : kBlockSectors);
    controller.EndSearch(1);
    return 0;
}
