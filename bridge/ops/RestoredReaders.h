#pragma once
// How a restored compressed file is read, by the SearcherType of its tree: the one place a node kind
// whose files decode themselves (HFS+ 31 and NTFS 35 compressed files) joins the restore. Kinds
// without a row are read through their saved runs like every uncompressed file.

#include <cstdint>
#include <span>

class IFileNode;
class IFileReader;
class IPrivateData;

// A new reader for a compressed restored node (the caller owns it), or null.
using RestoredReaderFactory = IFileReader* (*)(IFileNode* node, IFileNode* treeRoot,
                                               IPrivateData* privateData);

struct RestoredReaderEntry {
    uint32_t searcherType;
    RestoredReaderFactory factory;
};

std::span<const RestoredReaderEntry> GetRestoredReaderTable();
// The reader of the row for the type, null without one.
IFileReader* CreateRestoredReader(uint32_t searcherType, IFileNode* node, IFileNode* treeRoot,
                                  IPrivateData* privateData);
