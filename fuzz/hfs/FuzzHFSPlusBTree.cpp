// One B-tree node of any HFS+ tree: the node test, the tree-kind guess, the records read as catalog,
// extents and attribute records, and the free-space scan of the catalog's stale records.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "HFSPlusLib/CHFSPlusAttribute.h"
#include "HFSPlusLib/CHFSPlusBTNode.h"
#include "HFSPlusLib/CHFSPlusCatalog.h"
#include "HFSPlusLib/CHFSPlusCatalogSlackScan.h"
#include "HFSPlusLib/CHFSPlusExtents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    IsValidBTreeNode(bytes);
    CHFSPlusBTNode node(bytes.data(), static_cast<uint32_t>(bytes.size()), false);
    node.TestNodeBelongToFile();
    // Tree kinds without a volume or file still read keys and data from a node.
    static CHFSPlusCatalog catalog(nullptr, nullptr);
    static CHFSPlusExtents extents(nullptr, nullptr);
    static CHFSPlusAttribute attributes(nullptr, nullptr);
    IHFSPlusBTreeOption* kinds[] = {&catalog, &extents, &attributes};
    for (uint16_t i = 0; i < node.GetRecordCount(); ++i) {
        for (IHFSPlusBTreeOption* kind : kinds) {
            HFSPlusBTreeKey key;
            HFSPlusBTreeData value;
            bool hasData = false;
            if (kind->ReadKey(&node, i, &key)) kind->CompareKey(key, key);
            kind->ReadData(&node, i, &value, &hasData);
            kind->GetChild(&node, i);
        }
    }
    size_t found = 0;
    CHFSPlusCatalogSlackScan::ScanBytes(
        std::span<const uint8_t>(bytes), 0, static_cast<uint32_t>(bytes.size()),
        [&](const HFSPlusCatalogKey&, const HFSPlusCatalogRecord&) { ++found; });
    return 0;
}
