#pragma once
// PDF files (type 50) and Illustrator files (type 5): PDFs, and PostScript files that
// name "Adobe Illustrator" without being EPS. The tracker follows a candidate until a
// zero-tailed sector shows "%%EOF", reads the information dictionary on the way and
// names the file after it; a tracker that gives up leaves the walk to the owned
// FilePDFAnalyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

class FilePDFAnalyser;

namespace BruteForce {

// A PDF's last "startxref" gives the offset of its last cross-reference section from the file's
// start: where no section stands there (a table most of whose entries looked at give where their
// objects start, or a cross-reference stream's object), the trailer found is another document's
// (a copy cut short whose search ran on into the tail of another PDF left as old data), and the
// end is marked as guessed.
void ProvePdfExtent(CRawFileInfo* info, IStorageDevice* device);

class PdfAnalyzer final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypePDF;
    static constexpr uint32_t kAiTypeId = 5;

    class PdfRawFileInfo;

    PdfAnalyzer();
    ~PdfAnalyzer() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    void ProveExtent(CRawFileInfo* info, IStorageDevice* device) override { ProvePdfExtent(info, device); }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FilePDFAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FilePDFAnalyser> m_older;
};

// "%PDF-", or "%!PS-Adobe" whose first 512 bytes (up to a zero byte) hold "Adobe
// Illustrator" and no " EPSF-".
bool IsPdfOrAiHeader(std::span<const uint8_t> sector);
// Whether the bytes after an end-of-file line continue the document: an incremental update
// (its objects or cross-reference section) after blank space. Anything else, zero fill or old
// data alike, leaves the document ended at that line.
bool PdfUpdateFollows(std::span<const uint8_t> after);

}  // namespace BruteForce
