/*
 * Lists the media stream analysers for the registry: each constant row pairs a lookup kind and key
 * with two-step creation through a Create instance, so an analyser is built only when its function
 * is called.
 */
#include "raw/stream/StreamRegistrations.h"

#include "raw/stream/StreamAnalysers.h"

namespace {

template <class T>
IRawFileAnalyser* Create()
{
    return new T();
}

constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4(0x00, 0x00, 0x01, 0xB3), 17, &Create<Tolvik::MPGAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x00, 0x00, 0x01, 0xBA), 18, &Create<Tolvik::MPGAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x30, 0x26, 0xB2, 0x75), 26, &Create<BruteForce::CAsfAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x1A, 0x45, 0xDF, 0xA3), 73, &Create<FileMKVAnalyser>},
    {RawLookup::kMagic2, RawKey2('F', 'L'), 30, &Create<Tolvik::FLVAnalyser>},
    {RawLookup::kMagic2, RawKey2('F', 'W'), 40, &Create<FileSWFAnalyser>},
    {RawLookup::kMagic2, RawKey2('C', 'W'), 41, &Create<FileSWFAnalyser>},
    {RawLookup::kKeyless, 0, 7, &Create<BruteForce::CM2TSAnalyser>},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetStreamRegistrations()
{
    // The span refers to kRows, whose static storage keeps it valid after the return.
    return kRows;
}
