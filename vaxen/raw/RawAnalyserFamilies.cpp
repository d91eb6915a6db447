#include "raw/RawAnalyserFamilies.h"

#include "raw/jpeg/JpegRegistrations.h"
#include "raw/markup/MarkupRegistrations.h"

namespace {

constexpr RawRegistrationTable kFamilies[] = {
    &GetJpegRegistrations,
    &GetMarkupRegistrations,
};

}  // namespace

std::span<const RawRegistrationTable> GetRawAnalyserFamilies()
{
    return kFamilies;
}
