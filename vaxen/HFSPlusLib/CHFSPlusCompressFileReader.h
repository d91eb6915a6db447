#pragma once
// The reader of a file HFS+ stores compressed (decmpfs): finds the file's "com.apple.decmpfs"
// attribute, takes the compressed data from it or from the resource fork, decompresses them (zlib,
// or LZVN through LzvnDecode) and serves byte ranges of the result.
//
// Formats: type 3 zlib and type 7 LZVN inside the attribute; type 8 LZVN chunks in the resource fork
// (a table of 32-bit offsets at its start); type 4 and every other type zlib chunks in the resource
// fork (resource header, then a chunk table). Data stored uncompressed inside either kind is taken
// as it is: a zlib stream whose first byte has the low nibble 0x0F, an LZVN stream starting with
// 0x06. Every size and offset from the disk is checked; output a damaged chunk does not produce
// holds zeros, the failure is logged, and Read fails for those bytes as for unreadable sectors (so
// the copy is marked as recovered with holes).

#include <cstdint>
#include <utility>
#include <vector>

#include "nodes/IFileReader.h"

class CHFSPlusVolume;
class CHFSPlusFileNode;
class IFileNode;

// Uncompressed files decoded in memory up to this size; larger ones read nothing.
constexpr uint64_t kHFSMaxDecompressed = uint64_t{1} << 30;
// Resource forks read whole up to this size.
constexpr uint64_t kHFSMaxResourceFork = uint64_t{1} << 30;

class CHFSPlusCompressFileReader : public IFileReader {
public:
    CHFSPlusCompressFileReader(CHFSPlusVolume* volume, CHFSPlusFileNode* node);
    // A node that is not a catalog record (a file of a restored scan): its catalog ID (low 32 bits of
    // its ID), its runs (the resource fork's, in blocks from the volume start) and forkSize, the
    // fork's bytes those runs are read for.
    CHFSPlusCompressFileReader(CHFSPlusVolume* volume, IFileNode* node, uint64_t forkSize);
    ~CHFSPlusCompressFileReader() override = default;

    uint32_t Read(int64_t offset, void* buffer, uint32_t length, uint32_t* readError) override;
    // Bytes copied from offset of the uncompressed data, 0 on failure.
    uint32_t ReadData(uint64_t offset, void* buffer, uint32_t length);
    IFileReader* Clone() override { return nullptr; }
    uint64_t GetSize() override;
    uint32_t IsCompressed() override;
    void Release() override { delete this; }

    // The decompression of one file's data, exposed for tests and the fuzz target: the decmpfs
    // attribute data and, for the resource-fork kinds, the fork's bytes. Returns false when nothing
    // could be produced; out holds the uncompressed size, zeros where a chunk failed. damaged (when
    // given) receives the [from, to) byte ranges of out that no chunk produced, in order; a chunk
    // that meets forkLost (byte ranges of the fork that could not be read) counts as damaged.
    using DamagedRanges = std::vector<std::pair<uint64_t, uint64_t>>;
    static bool Decompress(const std::vector<uint8_t>& attribute, const std::vector<uint8_t>& fork,
                           std::vector<uint8_t>* out, DamagedRanges* damaged = nullptr,
                           const DamagedRanges* forkLost = nullptr);

private:
    bool Load();
    bool ReadResourceFork(std::vector<uint8_t>* fork, DamagedRanges* lost);

    CHFSPlusVolume* m_volume;
    IFileNode* m_node;
    uint64_t m_forkSize = 0;
    bool m_loaded = false;
    bool m_ok = false;
    std::vector<uint8_t> m_data;  // the whole uncompressed file, made on the first read
    DamagedRanges m_damaged;      // bytes of m_data no chunk produced
};
