// The JPEG tracker and the deferred JPEG walk over the input as a picture at the start of a device
// of 512-byte sectors: both follow its segments and decode its scan data. Then the scan-data
// decoder alone: its fast walk (with its group tables from the first byte) must give the careful
// walk's verdict at the same unit, the careful one fed in small pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "raw/CRawFileInfo.h"
#include "raw/jpeg/FileJPGAnalyser.h"
#include "raw/jpeg/JpegRawFileInfo.h"
#include "raw/jpeg/JpegScanDecoder.h"
#include "support/JpegScanFeed.h"
#include "support/MemoryDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr uint32_t kSectorSize = 512;
    if (size < 4 || size > (1u << 20)) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    bytes.resize((bytes.size() + kSectorSize - 1) / kSectorSize * kSectorSize + kSectorSize, 0);

    BruteForce::JpegAnalyzer::JpegRawFileInfo tracker;
    tracker.startSector = 0;
    const std::span<const uint8_t> all(bytes);
    for (size_t n = 0; n * kSectorSize < all.size(); ++n) {
        if (tracker.FeedSector(all.subspan(n * kSectorSize, kSectorSize), static_cast<int64_t>(n), nullptr) !=
            2)
            break;
    }

    kvtest::MemoryDevice device(bytes, kSectorSize);
    CRawFileInfo info;
    info.startSector = 0;
    FileJPGAnalyser walk;
    walk.FindFileEnd(&info, &device);

    const std::span<const uint8_t> input(data, size);
    JpegScanDecoder fast(JpegScanDecoder::Walk::kFast, 0);
    JpegScanDecoder careful(JpegScanDecoder::Walk::kCareful);
    kvtest::FeedJpeg(input, fast, size);
    kvtest::FeedJpeg(input, careful, 1 + data[size - 1] % 16);
    if (fast.GetVerdict() != careful.GetVerdict() || fast.DecodedUnits() != careful.DecodedUnits()) abort();
    return 0;
}
