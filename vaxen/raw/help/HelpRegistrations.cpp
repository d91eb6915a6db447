/*
 * Pairs the first four bytes of a file with a function that makes a new heap-allocated analyser,
 * and hands out a view of the constant table.
 */
#include "raw/help/HelpRegistrations.h"

#include "raw/help/HelpAnalysers.h"

namespace {

IRawFileAnalyser* CreateWpd()
{
    return new FileWPDAnalyser();
}
IRawFileAnalyser* CreateHlp()
{
    return new FileHLPAnalyser();
}
IRawFileAnalyser* CreateChm()
{
    return new FileCHMAnalyser();
}
IRawFileAnalyser* CreateMbox()
{
    return new FileMboxAnalyser();
}

// A key covers four bytes, so the space after "From" is checked only in MatchHeader.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4(0xFF, 0x57, 0x50, 0x43), 55, &CreateWpd},
    {RawLookup::kMagic4, RawKey4(0x3F, 0x5F, 0x03, 0x00), 66, &CreateHlp},
    {RawLookup::kMagic4, RawKey4('I', 'T', 'S', 'F'), 74, &CreateChm},
    {RawLookup::kMagic4, RawKey4('F', 'r', 'o', 'm'), 81, &CreateMbox},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetHelpRegistrations()
{
    return kRows;
}
