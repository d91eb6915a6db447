#include "raw/markup/MarkupRegistrations.h"

#include "raw/markup/FileUnicodeHTMAnalyser.h"
#include "raw/markup/HTMLAnalyser.h"

namespace {

IRawFileAnalyser* CreateHtml()
{
    return new RawSpeed::HTMLAnalyser();
}

IRawFileAnalyser* CreateUnicodeHtm()
{
    return new FileUnicodeHTMAnalyser();
}

// Order numbers are the rows' places in the 2-byte lookup across all families: FF FE is
// offered to the MP3 analyser (row 15) first, then to these two.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic2, RawKey2('<', 'h'), 31, &CreateHtml},
    {RawLookup::kMagic2, RawKey2('<', 'H'), 32, &CreateHtml},
    {RawLookup::kMagic2, RawKey2('<', '!'), 33, &CreateHtml},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xFE), 34, &CreateHtml},
    {RawLookup::kMagic2, RawKey2(0xFF, 0xFE), 38, &CreateUnicodeHtm},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetMarkupRegistrations()
{
    return kRows;
}
