/*
 * Lists which analyser to build for which leading bytes, as rows of lookup kind, key, order number
 * and factory function. Formats with several signatures repeat their class under each key, as
 * FileCPTAnalyser does for three. A row's key can be the sole test of its bytes:
 * PNGAnalyser::MatchHeader looks at bytes 4 to 7 alone, so loosening that key would loosen the
 * match.
 */
#include "raw/raster/RasterRegistrations.h"

#include "raw/raster/CGifAnalyser.h"
#include "raw/raster/FileBMPAnalyser.h"
#include "raw/raster/FileCPTAnalyser.h"
#include "raw/raster/FileEMFAnalyser.h"
#include "raw/raster/FileICNSAnalyser.h"
#include "raw/raster/FileICOAnalyser.h"
#include "raw/raster/FileWMFAnalyser.h"
#include "raw/raster/PNGAnalyser.h"
#include "raw/raster/PSDAnalyser.h"
#include "raw/raster/PSPAnalyser.h"
#include "raw/raster/WpgAnalyser.h"

namespace {

// Gives each analyser class a plain function of one signature, so that the constexpr rows can hold
// its address. T needs a default constructor, and the caller receives a new object to own.
template <class T>
IRawFileAnalyser* Create()
{
    return new T();
}

// Order numbers are the rows' places in their lookup across all families.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4('G', 'I', 'F', '8'), 32, &Create<BruteForce::CGifAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x89, 'P', 'N', 'G'), 34, &Create<RawSpeed::PNGAnalyser>},
    {RawLookup::kMagic4, RawKey4('8', 'B', 'P', 'S'), 35, &Create<RawSpeed::PSDAnalyser>},
    {RawLookup::kMagic4, RawKey4('P', 'a', 'i', 'n'), 37, &Create<RawSpeed::PSPAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x77, 0x70, 0x67, 0x00), 40, &Create<RawSpeed::WpgAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x01, 0x00, 0x09, 0x00), 56, &Create<FileWMFAnalyser>},
    {RawLookup::kMagic4, RawKey4(0xD7, 0xCD, 0xC6, 0x9A), 57, &Create<FileWMFAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x00, 0x00, 0x01, 0x00), 64, &Create<FileICOAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x00, 0x00, 0x02, 0x00), 65, &Create<FileICOAnalyser>},
    {RawLookup::kMagic4, RawKey4('C', 'P', 'T', '7'), 67, &Create<FileCPTAnalyser>},
    {RawLookup::kMagic4, RawKey4('C', 'P', 'T', '8'), 68, &Create<FileCPTAnalyser>},
    {RawLookup::kMagic4, RawKey4('C', 'P', 'T', '9'), 69, &Create<FileCPTAnalyser>},
    {RawLookup::kMagic4, RawKey4('i', 'c', 'n', 's'), 80, &Create<FileICNSAnalyser>},
    {RawLookup::kMagic2, RawKey2('B', 'M'), 37, &Create<FileBMPAnalyser>},
    {RawLookup::kKeyless, 0, 2, &Create<FileEMFAnalyser>},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetRasterRegistrations()
{
    // The span views a static array, so it stays valid for the whole run.
    return kRows;
}
