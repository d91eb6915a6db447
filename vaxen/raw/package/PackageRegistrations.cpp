/*
 * Maps four-byte signatures to factories: "BZh1" makes a DMGAnalyser, while "xar!" and 0x7F "PKG"
 * both make a FilePKGAnalyser.
 */
#include "raw/package/PackageRegistrations.h"

#include "raw/package/PackageAnalysers.h"

namespace {

IRawFileAnalyser* CreateDmg()
{
    return new Tolvik::DMGAnalyser();
}
IRawFileAnalyser* CreatePkg()
{
    return new FilePKGAnalyser();
}

constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4('B', 'Z', 'h', '1'), 15, &CreateDmg},
    {RawLookup::kMagic4, RawKey4('x', 'a', 'r', '!'), 78, &CreatePkg},
    {RawLookup::kMagic4, RawKey4(0x7F, 'P', 'K', 'G'), 79, &CreatePkg},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetPackageRegistrations()
{
    // The span views a static table, so it stays valid after the return.
    return kRows;
}
