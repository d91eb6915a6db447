/*
 * Registers the ZIP analyser, with its factory, under the four signature bytes that open a local
 * file header.
 */
#include "raw/zip/ZipRegistrations.h"

#include "raw/zip/FileZIPAnalyser.h"

namespace {

IRawFileAnalyser* CreateZip()
{
    return new FileZIPAnalyser();
}

constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4(0x50, 0x4B, 0x03, 0x04), 54, &CreateZip},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetZipRegistrations()
{
    return kRows;
}
