#pragma once
// Icon (type 34) and cursor (type 20) files: the image directory in the header sector sizes
// the file: 6 bytes plus, per image, its 16-byte entry and its data.

#include "raw/IRawFileAnalyser.h"
#include "raw/ProofBudget.h"
#include "raw/raster/FileBMPAnalyser.h"

class CSectorWindowReader;

class FileICOAnalyser final : public IRawFileAnalyser {
public:
    FileICOAnalyser() : IRawFileAnalyser(kRawTypeICO) {}

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    // The images of 1, 4 and 8 bits are looked at along their rows as a bitmap's are: a small icon
    // cut after its first sector, other data after it, ends there, marked.
    void ProveExtent(CRawFileInfo* info, IStorageDevice* device) override;

private:
    // A 32-bit image whose picture turns to zeros a row or more before its end, its mask zero too,
    // where every pixel of the rows before is opaque: a copy cut short before space never written.
    // Marked, with its zeros. (A palette picture's zero rows are its first colour's, which a picture
    // may take in stretches anywhere: they tell nothing.)
    bool EndsInZerosAfterCut(CRawFileInfo* info, CSectorWindowReader& reader,
                             const FileBMPAnalyser::PalettePicture& picture, uint64_t imageEnd);

    // An icon's mask tells, for each pixel, whether the picture shows there: a writer derives it from
    // the picture's alpha (32 bits: set where it is 0) or sets it where it left the picture black
    // (1, 4 and 8 bits: the screen shows through unchanged). Where the two disagree over more than a
    // few pixels (the mask set over wholly opaque pixels, or clear over wholly transparent ones while
    // both mask and alpha are in use; set over a palette picture's colours), old data took the place
    // of the rows or of the mask: a copy cut short. Its stated size is kept, marked.
    bool MaskDisagrees(CRawFileInfo* info, CSectorWindowReader& reader,
                       const FileBMPAnalyser::PalettePicture& picture, uint64_t imageEnd);

    // A 32-bit image whose first rows are wholly opaque and whose alpha, from the first row that is
    // not, jumps from pixel to pixel as no picture's does (other data's bytes in the alpha lane): a
    // copy cut short. The first such row; 0 where there is none.
    uint64_t AlphaTurnsToOldData(CRawFileInfo* info, CSectorWindowReader& reader,
                                 const FileBMPAnalyser::PalettePicture& picture);

    // A 4- or 8-bit image whose bytes from somewhere along a row to the end of its mask are zero, the rows
    // before them holding its first colour (index 0) earlier but not in the last few (a sharp edge along a
    // row), none of them index 0 throughout: a copy cut short before space never written. (A picture's own
    // band of its first colour at its top is drawn in a colour of its own, found nowhere else, or shades into
    // it.)
    bool ZeroRowsAfterAnEdge(CRawFileInfo* info, CSectorWindowReader& reader,
                             const FileBMPAnalyser::PalettePicture& picture, uint64_t imageEnd);

    FileBMPAnalyser m_rows;  // the looks, and what they have cost this scan
    CProofBudget m_budget;   // the images' bytes read back for their zeros
};
