#pragma once
// Windows bitmaps (type 11): "BM" sectors with zero reserved words and a 40-, 108- or 124-byte
// information header; the file size field of the header sizes the file, a guess where it does not
// agree with the rows of uncompressed pixels the header gives.

#include "raw/IRawFileAnalyser.h"

class CSectorWindowReader;

class FileBMPAnalyser final : public IRawFileAnalyser {
public:
    FileBMPAnalyser() : IRawFileAnalyser(kRawTypeBMP) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    // The rows of 24- and 32-bit pixels are looked at along the file: where they stop reading as a
    // picture and read as old data (a copy cut short), the file ends at that row's sector, marked.
    // Rows of another picture laid out at another width (each pixel close to the one before it, each
    // of a dozen rows far from the two before it) read as old data too. A file whose rows further on
    // are its own earlier bytes moved by a distance that splits pixels (old sectors of the same file
    // after a copy cut short) ends before that copy starts, marked. Where the rows turn flat all at
    // once (old data of a few rows after a cut, then a table's free entries or space never written
    // up to the stated end), the rows before the flat ones are each looked at.
    void ProveExtent(CRawFileInfo* info, IStorageDevice* device) override;
    // Bytes of a row compared with the row before it, at each look.
    static constexpr uint32_t kLookBytes = 512;
    // Bytes of the rows looked at one by one before rows that turn flat, in a file (a narrow row
    // counts as 64).
    static constexpr uint64_t kWalkBytes = 32 * 1024;
    // Bytes read back to find rows again earlier in the file, before any is charged to the bytes the
    // scan has passed (a disk of such headers would otherwise ask it at every sector).
    static constexpr uint64_t kRepeatSearchFloor = 16u << 20;

    // A palette picture (1, 4 or 8 bits, uncompressed) inside a file: where its palette and rows lie.
    struct PalettePicture {
        uint64_t palette = 0;  // offset of its palette in the file
        uint64_t entries = 0;  // its palette's entries
        uint64_t pixels = 0;   // offset of its first row
        uint32_t bits = 0;
        uint64_t across = 0;  // pixels of a row
        uint64_t stride = 0;  // bytes of a row
        uint64_t rows = 0;
        bool endsTheFile = true;  // nothing but old data may follow its rows in the file
    };
    // An icon's palette pictures are looked at along their rows as a bitmap's are (see below).
    void ProvePaletteRows(CRawFileInfo* info, IStorageDevice* device, const PalettePicture& picture);

    // An icon's 24- and 32-bit pictures (palette, entries unused) are looked at row by row: where a
    // row reads as old data, the file ends at the sector before it, marked.
    void ProveIconRows(CRawFileInfo* info, IStorageDevice* device, const PalettePicture& picture);

    // Where the zero bytes [from, to) of a file end in start: `to` when its last byte is not zero,
    // UINT64_MAX when a read fails.
    static uint64_t ZeroTailStart(CSectorWindowReader& reader, uint64_t from, uint64_t to);

private:
    // Palette pictures (1, 4 and 8 bits, any height): their rows of indices looked at along the
    // file, a few rows at a look; random, compressed bytes or text end the file there, marked.
    void ProvePaletteExtent(CRawFileInfo* info, CSectorWindowReader& reader, const PalettePicture& picture);
    // ZeroTailStart, its bytes counted against the rows walked this scan (UINT64_MAX past the
    // allowance); `last`, when given and a byte is not zero, takes the last such byte.
    uint64_t WalkedZeroTailStart(CSectorWindowReader& reader, uint64_t from, uint64_t to, uint64_t allowance,
                                 uint8_t* last = nullptr);
    // Whether the zeros the file ends in (an icon's rows: they end in) start inside the picture's
    // rows as a cut leaves them (see the source); false when they do not reach its rows or cannot be
    // read within the allowance.
    bool ZeroTailCutsARow(CRawFileInfo* info, CSectorWindowReader& reader, const PalettePicture& picture);
    // A dithered 1-bit picture's rows (64 spread over its first `row` rows, 32 at least): nine in ten
    // hold both colours.
    bool Dithered(CRawFileInfo* info, CSectorWindowReader& reader, const PalettePicture& picture,
                  uint64_t row);
    // Whether such zeros, starting at `zeros` in the file, end a dithered 1-bit picture's dots at a
    // sector's boundary as a cut leaves them (see the source).
    bool DotsStopAtASector(CRawFileInfo* info, CSectorWindowReader& reader, const PalettePicture& picture,
                           uint64_t zeros);
    // Whether the zeros a 24- or 32-bit picture's rows end in are its own black rows at its top, as a
    // cut cannot leave them (see the source); false when that cannot be told within the allowance.
    bool OwnBlackRowsAtTheTop(CRawFileInfo* info, CSectorWindowReader& reader, uint64_t pixels,
                              uint64_t stride, uint64_t rowBytes, uint64_t count);
    // Whether the last line of ink before a page's white rows (a 1-bit picture on white paper, its
    // zeros up to the stated end) stops part way up, where the lines below it run on (see the source).
    bool PageLineCutShort(CRawFileInfo* info, CSectorWindowReader& reader, const PalettePicture& picture);
    // An icon's row where such zeros start and run over the whole row after it, though other bytes
    // follow them (old data after a few zero bytes); 0 when none does.
    uint64_t IconRowCutAlongByZeros(CRawFileInfo* info, CSectorWindowReader& reader,
                                    const PalettePicture& picture);
    // Indices packed in runs (8 or 4 bits): the stream is walked to its end-of-bitmap mark; where it
    // breaks before the stated end (a run past its row, more rows than the picture has, no mark), the
    // file ends before the row it broke in, marked.
    void ProveRunLengthExtent(CRawFileInfo* info, IStorageDevice* device, uint64_t pixels, uint64_t width,
                              uint64_t height, uint32_t bits);
    // Rows found again earlier in the same file, moved by a distance no picture repeats at: the file
    // ends before where that copy starts.
    bool EndsInOwnEarlierBytes(CRawFileInfo* info, IStorageDevice* device, uint64_t pixels, uint64_t rowsEnd,
                               uint64_t stride, uint32_t pixelBytes);

    uint64_t m_searched = 0;  // bytes read back for it this scan
    uint64_t m_walked = 0;    // rows looked at one by one (a sector's worth each) and palette rows, this scan
    int64_t m_lastStart = -1;  // the last file's start sector: a lower one is a new scan
};
