/*
 * Lists the camera raw formats as a constant table of four-byte keys and factories, returned as a
 * span over static storage. The two CRW rows differ only in key and order number.
 */
#include "raw/cameraraw/CameraRawRegistrations.h"

#include "raw/cameraraw/CRWAnalyser.h"
#include "raw/cameraraw/FileMRWAnalyser.h"
#include "raw/cameraraw/NGRRAnalyser.h"
#include "raw/cameraraw/X3FAnalyser.h"

namespace {

// Gives each analyser a factory of the same function type, as the rows require; T must derive from
// IRawFileAnalyser and be default constructible.
template <class T>
IRawFileAnalyser* Create()
{
    return new T();
}

// Order numbers are the rows' places in their lookup across all families.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4(0x49, 0x49, 0x1A, 0x00), 13, &Create<Tolvik::CRWAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x4D, 0x4D, 0x1A, 0x00), 14, &Create<Tolvik::CRWAnalyser>},
    {RawLookup::kMagic4, RawKey4('F', 'O', 'V', 'b'), 16, &Create<Tolvik::X3FAnalyser>},
    {RawLookup::kMagic4, RawKey4('-', 'i', 'n', '-'), 49, &Create<RawSpeed::NGRRAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x00, 'M', 'R', 'M'), 75, &Create<FileMRWAnalyser>},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetCameraRawRegistrations()
{
    return kRows;
}
