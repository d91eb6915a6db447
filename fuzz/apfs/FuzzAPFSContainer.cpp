// The APFS container reader over a container made from the input: the whole walk (checkpoints,
// object maps, volume superblocks, file-system tree records), and every input block also offered
// as a stray file-system tree block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "apfs/APFSFileNode.h"
#include "apfs/CAPFSContainerParser.h"

namespace {

class BytesHost : public APFSParserHost {
public:
    BytesHost(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool IsContinue() override { return true; }
    void OnNode(APFSFileNode*) override {}
    bool ReadBlock(CAPFSContainerParser* parser, uint64_t block, uint32_t bytes, uint8_t* buffer) override
    {
        const uint64_t at = block * (parser ? parser->GetBlockSize() : 4096);
        std::memset(buffer, 0, bytes);
        if (at >= m_size) return at < (uint64_t{1} << 24);  // blocks past the input read as zeros
        std::memcpy(buffer, m_data + at, std::min<uint64_t>(bytes, m_size - at));
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20)) return 0;
    BytesHost host(data, size);
    CAPFSContainerParser parser(&host, size % 2, 0);
    parser.ParseContainer();
    std::vector<uint8_t> block(CAPFSContainerParser::kMaxBlockSize, 0);
    const uint32_t bs = parser.GetBlockSize();
    for (size_t at = 0; at + bs <= size; at += bs) {
        std::memcpy(block.data(), data + at, bs);
        parser.ScanFsTreeBlock(at / 512, at / bs, block.data());
    }
    parser.FlushPending(0);
    for (const auto& node : parser.Nodes()) parser.BorrowRuns(node.get());
    return 0;
}
