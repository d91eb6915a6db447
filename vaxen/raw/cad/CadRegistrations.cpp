#include "raw/cad/CadRegistrations.h"

#include "raw/cad/CDXFAnalyser.h"

namespace {

IRawFileAnalyser* CreateDxf()
{
    return new BruteForce::CDXFAnalyser();
}

// Order numbers are the rows' places in their lookup across all families.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4(' ', ' ', '0', '\r'), 27, &CreateDxf},
    {RawLookup::kMagic2, RawKey2('9', '9'), 22, &CreateDxf},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetCadRegistrations()
{
    return kRows;
}
