/*
 * Pairs seven four-byte starts with one factory and hands them out as a span over a static table,
 * which therefore stays valid for the whole run.
 */
#include "raw/tiff/TiffRegistrations.h"

#include "raw/tiff/TiffAnalyzer.h"

namespace {

IRawFileAnalyser* CreateTiff()
{
    // A new analyser for each call, since each one owns its own older analyser.
    return new BruteForce::TiffAnalyzer();
}

constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4(0x4D, 0x4D, 0x00, 0x2A), 6, &CreateTiff},
    {RawLookup::kMagic4, RawKey4(0x49, 0x49, 0x2A, 0x00), 7, &CreateTiff},
    {RawLookup::kMagic4, RawKey4(0x49, 0x49, 0x55, 0x00), 8, &CreateTiff},
    {RawLookup::kMagic4, RawKey4('I', 'I', 'R', 'O'), 9, &CreateTiff},
    {RawLookup::kMagic4, RawKey4('I', 'I', 'R', 'S'), 10, &CreateTiff},
    {RawLookup::kMagic4, RawKey4('F', 'U', 'J', 'I'), 11, &CreateTiff},
    {RawLookup::kMagic4, RawKey4('M', 'M', 'O', 'R'), 12, &CreateTiff},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetTiffRegistrations()
{
    return kRows;
}
