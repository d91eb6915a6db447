/*
 * Ties four JPEG openings to one factory and hands the table out as a span.
 */
#include "raw/jpeg/JpegRegistrations.h"

#include "raw/jpeg/JpegAnalyzer.h"

namespace {

IRawFileAnalyser* CreateJpeg()
{
    return new BruteForce::JpegAnalyzer();
}

// The rows differ in the fourth byte: a picture opening with FF D8 FF E2 has none here.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4(0xFF, 0xD8, 0xFF, 0xE0), 1, &CreateJpeg},
    {RawLookup::kMagic4, RawKey4(0xFF, 0xD8, 0xFF, 0xE1), 2, &CreateJpeg},
    {RawLookup::kMagic4, RawKey4(0xFF, 0xD8, 0xFF, 0xDB), 3, &CreateJpeg},
    {RawLookup::kMagic4, RawKey4(0xFF, 0xD8, 0xFF, 0xEE), 4, &CreateJpeg},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetJpegRegistrations()
{
    // The array has static storage, so the span outlives the call.
    return kRows;
}
