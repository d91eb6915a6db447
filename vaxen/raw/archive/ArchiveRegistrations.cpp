/*
 * Maps archive signatures to factory functions, so that an analyser can be made from a row without
 * naming its class; cabinet and tar each share one factory between two rows.
 */
#include "raw/archive/ArchiveRegistrations.h"

#include "raw/archive/FileCABAnalyser.h"
#include "raw/archive/GZAnalyzer.h"
#include "raw/archive/RARAnalyser.h"
#include "raw/archive/TARAnalyser.h"

namespace {

IRawFileAnalyser* CreateRar()
{
    return new RawSpeed::RARAnalyser();
}
IRawFileAnalyser* CreateCab()
{
    return new FileCABAnalyser();
}
IRawFileAnalyser* CreateTar()
{
    return new RawSpeed::TARAnalyser();
}
IRawFileAnalyser* CreateGz()
{
    return new RawSpeed::GZAnalyzer();
}

constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4('R', 'a', 'r', '!'), 38, &CreateRar},
    {RawLookup::kMagic4, RawKey4('M', 'S', 'C', 'F'), 70, &CreateCab},
    {RawLookup::kMagic4, RawKey4('m', 's', 'c', 'f'), 71, &CreateCab},
    {RawLookup::kMagic2, RawKey2(0x1F, 0x8B), 28, &CreateGz},
    {RawLookup::kMagic2, RawKey2('u', 's'), 42, &CreateTar},
    {RawLookup::kKeyless, 0, 6, &CreateTar},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetArchiveRegistrations()
{
    // The span points into a constant with static storage, so it stays valid after the return.
    return kRows;
}
