#include "raw/keystore/KeyStoreRegistrations.h"

#include "raw/keystore/KeyStoreAnalysers.h"

namespace {

IRawFileAnalyser* CreateJks()
{
    return new RawSpeed::JKSAnalyser();
}
IRawFileAnalyser* CreatePsafe3()
{
    return new RawSpeed::PSAFE3Analyser();
}

constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4(0xFE, 0xED, 0xFE, 0xED), 47, &CreateJks},
    {RawLookup::kMagic4, RawKey4('P', 'W', 'S', '3'), 48, &CreatePsafe3},
    {RawLookup::kKeyless, 0, 9, &CreatePsafe3},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetKeyStoreRegistrations()
{
    return kRows;
}
