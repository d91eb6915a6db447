/*
 * Supplies the registry rows that tie leading bytes to the functions creating the analysers.
 */
#include "raw/lzh/LzhSitRegistrations.h"

#include "raw/lzh/LzhSitAnalysers.h"

namespace {

IRawFileAnalyser* CreateLzh()
{
    return new Tolvik::LZHAnalyser();
}
IRawFileAnalyser* CreateSit()
{
    return new RawSpeed::SITAnalyser();
}

// LZH is keyless because its first byte is a header length, not a fixed signature.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4('W', 'E', 'B', 'B'), 45, &CreateSit},
    {RawLookup::kMagic4, RawKey4('S', 't', 'u', 'f'), 46, &CreateSit},
    {RawLookup::kKeyless, 0, 1, &CreateLzh},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetLzhSitRegistrations()
{
    return kRows;
}
