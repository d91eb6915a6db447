#include "raw/design/DesignRegistrations.h"

#include "raw/design/FileTTFAnalyser.h"

namespace {

IRawFileAnalyser* CreateTtf()
{
    return new FileTTFAnalyser();
}

// Order numbers are the rows' places in their lookup across all families.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4(0x00, 0x01, 0x00, 0x00), 58, &CreateTtf},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetDesignRegistrations()
{
    return kRows;
}
