/*
 * Ties the four-byte keys that open a file to the factories of the family's two analysers; the
 * returned span views a constant static table, so it stays valid throughout the run.
 */
#include "raw/ole/OleRegistrations.h"

#include "raw/ole/FileLowDocAnalyser.h"
#include "raw/ole/FileOLEAnalyser.h"

namespace {

IRawFileAnalyser* CreateOle()
{
    return new FileOLEAnalyser();
}

IRawFileAnalyser* CreateLowDoc()
{
    return new FileLowDocAnalyser();
}

constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4(0xD0, 0xCF, 0x11, 0xE0), 61, &CreateOle},
    {RawLookup::kMagic4, RawKey4(0xDB, 0xA5, 0x2D, 0x00), 62, &CreateLowDoc},
    {RawLookup::kMagic4, RawKey4(0x94, 0xA6, 0x2E, 0x00), 63, &CreateLowDoc},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetOleRegistrations()
{
    return kRows;
}
