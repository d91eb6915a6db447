// Runs every recogniser, through the volume-analysis controller, over a device
// made from the input: the first byte picks the sector size, the rest is the
// device's first bytes, repeated so that blocks the structures point to hold
// input too. The name handed to enumeration must be terminated, valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/UnicodeConvert.h"
#include "fat/CFATBootSector.h"
#include "support/MemoryDevice.h"
#include "volumes/CVolumeAnalyzeController.h"

namespace {

constexpr uint32_t kSectorSizes[] = {512, 1024, 2048, 4096};
constexpr size_t kDeviceBytes = 64 * 1024;

void CheckName(IVolumeAnalyze* analyze)
{
    char name[100] = {};
    analyze->GetVolumeName(name, sizeof name);
    if (memchr(name, 0, sizeof name) == nullptr) __builtin_trap();
    if (name[0] != 0 && !IsUtf8String(name)) __builtin_trap();
    char small[8];
    std::memset(small, 0x7E, sizeof small);
    analyze->GetVolumeName(small, 4);
    if (small[4] != 0x7E) __builtin_trap();  // never past the size given
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint32_t sectorSize = kSectorSizes[data[0] % 4];
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;
    std::vector<uint8_t> image(kDeviceBytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = bytes[i % length];

    CFATBootSector boot(std::span<const uint8_t>(image.data(), sectorSize), sectorSize);
    FATVolumeGeometry geometry;
    ComputeFATGeometry(boot, 0, &geometry);

    kvtest::MemoryDevice device(std::move(image), sectorSize);
    CheckFATVolume(std::span<const uint8_t>(data + 1, std::min<size_t>(length, sectorSize)), 0, &device);
    CVolumeAnalyzeController controller(&device, 0);
    for (IVolumeAnalyze* analyze : controller.GetVolumeAnalyzers()) CheckName(analyze);
    if (IVolumeAnalyze* reported = controller.GetVolumeAnalyze()) reported->GetSectorCount();
    return 0;
}
