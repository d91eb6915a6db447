#include "ops/RestoredReaders.h"

#include <new>

#include "nodes/EngineTypes.h"
#include "ntfs/CCompressFileReader.h"

namespace {

// NTFS compresses by units of its saved runs: a new, unopened reader (CDataRecovery::SetRecoverNode
// opens it over the node's runs and the restored partition), as for a node of a fresh scan.
IFileReader* NewNTFSCompressedReader(IFileNode*, IFileNode*, IPrivateData*)
{
    return new (std::nothrow) CCompressFileReader();
}

constexpr RestoredReaderEntry kRestoredReaders[] = {
    {kSearcherNTFS, &NewNTFSCompressedReader},
};

}  // namespace

std::span<const RestoredReaderEntry> GetRestoredReaderTable()
{
    return kRestoredReaders;
}

IFileReader* CreateRestoredReader(uint32_t searcherType, IFileNode* node, IFileNode* treeRoot,
                                  IPrivateData* privateData)
{
    for (const RestoredReaderEntry& entry : GetRestoredReaderTable()) {
        if (entry.searcherType == searcherType && entry.factory) return entry.factory(node, treeRoot, privateData);
    }
    return nullptr;
}
