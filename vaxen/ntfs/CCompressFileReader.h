#pragma once
// The content of a compressed NTFS file. Compression units are 16 clusters: a unit whose last cluster
// is allocated is stored plainly, one that ends in sparse clusters after allocated ones holds LZNT1
// chunks, one without allocated clusters is zeros. The reader produces the decompressed content unit
// by unit through fixed scratch buffers (at most 64 KiB, so clusters larger than 4 KiB - which NTFS
// never compresses - are refused), into a file descriptor, a file, or memory.
//
// Read delivers decompressed bytes too (from the file's start up to the asked range on each call);
// a whole-file copy goes through CopyToFile / CopyToDescriptor, which walk the file once.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "nodes/CFileReader.h"

class IProgress;
class IDataRunList;

struct NTFSCompressionPiece {
    int64_t cluster = -1;  // -1: no clusters
    uint32_t clusters = 0;
    uint32_t kind = 0;  // 0 raw, 1 part of a compressed unit, 2 a sparse unit
};
constexpr uint32_t kPieceRaw = 0;
constexpr uint32_t kPieceCompressed = 1;
constexpr uint32_t kPieceSparse = 2;
constexpr uint32_t kNTFSCompressionUnitClusters = 16;

// Splits a run list into pieces per unit, in order; maxPieces bounds the result (a run list from a
// disk may describe far more clusters than any file has).
std::vector<NTFSCompressionPiece> BuildCompressionPieces(IDataRunList* runs, size_t maxPieces = SIZE_MAX);

class CCompressFileReader : public CFileReader {
public:
    CCompressFileReader() = default;
    ~CCompressFileReader() override = default;

    // The decompressed bytes of [offset, offset + length); 0 at or past the end. Falls back to the
    // stored bytes when the content cannot be produced.
    uint32_t Read(int64_t offset, void* buffer, uint32_t length, uint32_t* readError) override;
    IFileReader* Clone() override;
    void Release() override { delete this; }

    // The first size bytes of the content into buffer. False for a null buffer or without a run list.
    bool ReadToBuffer(uint8_t* buffer, int32_t size, IProgress* progress);
    // Writes the whole content (file size bytes) to path, created or emptied, never through a
    // symbolic link. A resident run list: outResident 1, nothing written (the caller copies resident
    // content through Read). False when the file cannot be opened or there is no run list, or the
    // copy stopped or failed to write.
    bool CopyToFile(const char* path, IProgress* progress, uint32_t* outResident);
    // The same into an open descriptor at its current position.
    bool CopyToDescriptor(int fd, IProgress* progress, uint32_t* outResident);
    // min(length, size - offset) decompressed bytes from offset; 0 at or past the end.
    uint32_t ReadDecompressed(int64_t offset, void* buffer, uint32_t length);

private:
    using Sink = std::function<bool(const uint8_t* data, size_t n)>;
    // Produces up to wanted bytes of content into sink, unit by unit; false when the sink refuses,
    // the progress sink stops it, or the cluster size is not one NTFS compresses.
    bool WriteCompressionPieces(uint64_t wanted, IProgress* progress, const Sink& sink);

    IProgress* m_progress = nullptr;
};
