#include "raw/mov/MovRegistrations.h"

#include "raw/mov/MovAnalyzer.h"
#include "raw/mov/Mp4Analyzer.h"

namespace {

template <class T>
IRawFileAnalyser* Create()
{
    return new T();
}

// A box size's high bytes are zero: the ftyp box's sector starts 00 00, offered to the
// QuickTime, MP4 and 3GP checks in this order; the QuickTime check also sees sectors whose
// first four bytes are zero (no key).
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic2, RawKey2(0x00, 0x00), 23, &Create<BruteForce::MovAnalyzer>},
    {RawLookup::kMagic2, RawKey2(0x00, 0x00), 24, &Create<BruteForce::Mp4Analyzer>},
    {RawLookup::kMagic2, RawKey2(0x00, 0x00), 25, &Create<BruteForce::C3GPAnalyser>},
    {RawLookup::kKeyless, 0, 3, &Create<BruteForce::MovAnalyzer>},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetMovRegistrations()
{
    return kRows;
}
