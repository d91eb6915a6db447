#include "raw/RawAnalyserFamilies.h"

#include "raw/cad/CadRegistrations.h"
#include "raw/cameraraw/CameraRawRegistrations.h"
#include "raw/design/DesignRegistrations.h"
#include "raw/jpeg/JpegRegistrations.h"
#include "raw/markup/MarkupRegistrations.h"
#include "raw/raster/RasterRegistrations.h"
#include "raw/rtf/RtfRegistrations.h"
#include "raw/tiff/TiffRegistrations.h"
#include "raw/vector/VectorRegistrations.h"

namespace {

constexpr RawRegistrationTable kFamilies[] = {
    &GetJpegRegistrations,
    &GetMarkupRegistrations,
    &GetRasterRegistrations,
    &GetRtfRegistrations,
    &GetTiffRegistrations,
    &GetCameraRawRegistrations,
    &GetVectorRegistrations,
    &GetCadRegistrations,
    &GetDesignRegistrations,
};

}  // namespace

std::span<const RawRegistrationTable> GetRawAnalyserFamilies()
{
    return kFamilies;
}
