/*
 * Registers RTFAnalyser for sectors whose first four bytes are "{\rt", with a factory function
 * that builds it.
 */
#include "raw/rtf/RtfRegistrations.h"

#include "raw/rtf/RTFAnalyser.h"

namespace {

IRawFileAnalyser* CreateRtf()
{
    return new RawSpeed::RTFAnalyser();
}

constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4('{', '\\', 'r', 't'), 36, &CreateRtf},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetRtfRegistrations()
{
    return kRows;
}
