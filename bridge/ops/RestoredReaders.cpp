#include "ops/RestoredReaders.h"

#include <new>

#include "HFSPlusLib/CHFSPlusCompressFileReader.h"
#include "HFSPlusLib/CHFSPlusPrivateData.h"
#include "HFSPlusLib/CHFSPlusVolume.h"
#include "base/ByteOrder.h"
#include "nodes/CFileNode.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDataRunList.h"
#include "ntfs/CCompressFileReader.h"

namespace {

// NTFS compresses by units of its saved runs: a new, unopened reader (CDataRecovery::SetRecoverNode
// opens it over the node's runs and the restored partition), as for a node of a fresh scan.
IFileReader* NewNTFSCompressedReader(IFileNode*, IFileNode*, IPrivateData*)
{
    return new (std::nothrow) CCompressFileReader();
}

// HFS+ decompresses from the file's decmpfs attribute and resource fork: a reader over the volume the
// data recovery opened for the restored partition (privateData), reading the fork through the saved
// runs, whole blocks (a restored node does not know the fork's exact length; its chunk table does).
IFileReader* NewHFSPlusCompressedReader(IFileNode* node, IFileNode*, IPrivateData* privateData)
{
    auto* data = dynamic_cast<CHFSPlusPrivateData*>(privateData);
    CHFSPlusVolume* volume = data ? data->GetVolume() : nullptr;
    if (!volume || !volume->HasHeader()) return nullptr;
    uint64_t blocks = 0;
    CFileNode* fileNode = CFileNode::FromNode(node);
    for (const DataRun run : EachRun(fileNode ? fileNode->GetDataRunList() : nullptr)) {
        if (!CheckedAdd<uint64_t>(blocks, run.length, &blocks)) return nullptr;
    }
    uint64_t forkSize = 0;
    if (!CheckedMul<uint64_t>(blocks, volume->GetBlockSize(), &forkSize)) return nullptr;
    return new (std::nothrow) CHFSPlusCompressFileReader(volume, node, forkSize);
}

constexpr RestoredReaderEntry kRestoredReaders[] = {
    {kSearcherHFSPlus, &NewHFSPlusCompressedReader},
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
        if (entry.searcherType == searcherType && entry.factory)
            return entry.factory(node, treeRoot, privateData);
    }
    return nullptr;
}
