#include "raw/RawAnalyserFamilies.h"

#include "raw/jpeg/JpegRegistrations.h"
#include "raw/markup/MarkupRegistrations.h"
#include "raw/mp3/Mp3Registrations.h"

namespace {

constexpr RawRegistrationTable kFamilies[] = {
    &GetJpegRegistrations,
    &GetMarkupRegistrations,
    &GetMp3Registrations,
};

}  // namespace

std::span<const RawRegistrationTable> GetRawAnalyserFamilies()
{
    return kFamilies;
}
