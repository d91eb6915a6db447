/*
 * Builds a constant table that pairs lookup keys with factory functions, and hands it out as a
 * span over static storage, so the span stays valid after the call. An analyser reachable by two
 * keys has two rows sharing one factory; each factory call allocates a new object.
 */
#include "raw/cad/CadRegistrations.h"

#include "raw/cad/CDWGAnalyser.h"
#include "raw/cad/CDXFAnalyser.h"
#include "raw/cad/New3DSAnalyser.h"

namespace {

IRawFileAnalyser* CreateDxf()
{
    return new BruteForce::CDXFAnalyser();
}

IRawFileAnalyser* Create3ds()
{
    return new RawSpeed::New3DSAnalyser();
}

IRawFileAnalyser* CreateDwg()
{
    return new BruteForce::CDWGAnalyser();
}

// Order numbers are the rows' places in their lookup across all families.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4(' ', ' ', '0', '\r'), 27, &CreateDxf},
    {RawLookup::kMagic4, RawKey4('A', 'C', '1', '0'), 31, &CreateDwg},
    {RawLookup::kMagic2, RawKey2('9', '9'), 22, &CreateDxf},
    {RawLookup::kMagic2, RawKey2('M', 'M'), 35, &Create3ds},
    {RawLookup::kKeyless, 0, 5, &Create3ds},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetCadRegistrations()
{
    return kRows;
}
