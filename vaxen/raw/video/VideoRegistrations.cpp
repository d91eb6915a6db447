/*
 * Ties three four-byte file openings to their video analysers; each row's function makes a new
 * analyser, and the rows are static, so the returned span stays valid.
 */
#include "raw/video/VideoRegistrations.h"

#include "raw/video/VideoContainerAnalysers.h"

namespace {

template <class T>
IRawFileAnalyser* Create()
{
    return new T();
}

constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4('.', 'R', 'M', 'F'), 20, &Create<Tolvik::RM_RMVBAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x06, 0x0E, 0x2B, 0x34), 50, &Create<RawSpeed::MxfAnalyser>},
    {RawLookup::kMagic4, RawKey4('M', 'L', 'V', 'I'), 52, &Create<RawSpeed::MLvAnalyser>},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetVideoRegistrations()
{
    return kRows;
}
