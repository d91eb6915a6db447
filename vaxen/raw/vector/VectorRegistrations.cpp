#include "raw/vector/VectorRegistrations.h"

#include "raw/vector/CEPSAnalyser.h"
#include "raw/vector/CFH11Analyser.h"
#include "raw/vector/SVGAnalyser.h"

namespace {

template <class T>
IRawFileAnalyser* Create()
{
    return new T();
}

// Order numbers are the rows' places in their lookup across all families: "%!" is offered to
// the PDF analyser (row 1) first, then to the EPS one.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4('<', '?', 'x', 'm'), 21, &Create<Tolvik::SVGAnalyser>},
    {RawLookup::kMagic4, RawKey4(0xEF, 0xBB, 0xBF, '<'), 22, &Create<Tolvik::SVGAnalyser>},
    {RawLookup::kMagic4, RawKey4(0xCD, 0x01, 0x00, 0x00), 23, &Create<Tolvik::SVGAnalyser>},
    {RawLookup::kMagic4, RawKey4('<', 's', 'v', 'g'), 24, &Create<Tolvik::SVGAnalyser>},
    {RawLookup::kMagic4, RawKey4('B', 'C', 'F', 'Z'), 25, &Create<Tolvik::SVGAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x1C, 0x01, 0x00, 0x00), 29, &Create<BruteForce::CFH11Analyser>},
    {RawLookup::kMagic4, RawKey4(0xC5, 0xD0, 0xD3, 0xC6), 30, &Create<BruteForce::CEPSAnalyser>},
    {RawLookup::kMagic2, RawKey2('%', '!'), 2, &Create<BruteForce::CEPSAnalyser>},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetVectorRegistrations()
{
    return kRows;
}
