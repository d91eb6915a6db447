/*
 * Routes both "%PDF" and the broader "%!" to PdfAnalyzer, whose MatchHeader then turns away
 * PostScript that does not name Illustrator.
 */
#include "raw/pdf/PdfRegistrations.h"

#include "raw/pdf/PdfAnalyzer.h"

namespace {

IRawFileAnalyser* CreatePdf()
{
    return new BruteForce::PdfAnalyzer();
}

constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4('%', 'P', 'D', 'F'), 5, &CreatePdf},
    {RawLookup::kMagic2, RawKey2('%', '!'), 1, &CreatePdf},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetPdfRegistrations()
{
    return kRows;
}
