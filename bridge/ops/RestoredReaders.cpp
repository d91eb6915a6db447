#include "ops/RestoredReaders.h"

namespace {

// Rows join with their file systems:
//   {31, HFS+: a CHFSPlusCompressFileReader over the volume restored for the root}
//   {35, NTFS: a new, unopened CCompressFileReader (CDataRecovery::SetRecoverNode opens it)}
constexpr RestoredReaderEntry kRestoredReaders[] = {
    {0, nullptr},  // placeholder: no kind in this build decodes its files itself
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
