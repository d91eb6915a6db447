#pragma once
// Feeds a JPEG file's bytes to a JpegScanDecoder as the trackers do: each marker segment whole,
// the scan data between markers in pieces of at most `piece` bytes, a stuffed FF 00 as the one
// FF byte, restart markers and the end marker as they come. Input of any kind is fed safely: a
// length past the end stops the feed, bytes where a marker must stand break the structure.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "raw/jpeg/JpegScanDecoder.h"

namespace kvtest {

inline void FeedJpeg(std::span<const uint8_t> f, JpegScanDecoder& decoder, size_t piece)
{
    size_t i = 2;  // past the start marker
    bool scan = false;
    while (i < f.size() && !decoder.Decided()) {
        if (scan) {
            const auto* ff = static_cast<const uint8_t*>(std::memchr(f.data() + i, 0xFF, f.size() - i));
            const size_t stop = ff ? static_cast<size_t>(ff - f.data()) : f.size();
            for (size_t at = i; at < stop; at += piece) {
                // Each piece in a buffer of its own size: a read past it is caught by the address
                // sanitizer.
                const std::span<const uint8_t> part = f.subspan(at, stop - at < piece ? stop - at : piece);
                const std::vector<uint8_t> own(part.begin(), part.end());
                decoder.Data(own);
            }
            if (stop + 1 >= f.size()) return;
            const uint8_t c = f[stop + 1];
            i = stop + 2;
            if (c == 0x00) {
                static constexpr uint8_t kStuffed[1] = {0xFF};
                decoder.Data(kStuffed);
            } else if (c >= 0xD0 && c <= 0xD7) {
                decoder.Restart(c & 7);
            } else if (c == 0xFF) {
                i = stop + 1;  // a fill byte
            } else if (c == 0xD9) {
                decoder.EndOfImage();
                return;
            } else if (c < 0xC0 || c == 0xD8) {
                decoder.StructureBroken();
                return;
            } else {
                decoder.EndOfScan();
                scan = false;
                i = stop;
            }
            continue;
        }
        if (f[i] != 0xFF) {
            decoder.StructureBroken();
            return;
        }
        if (i + 1 >= f.size()) return;
        const uint8_t c = f[i + 1];
        if (c == 0xFF) {
            ++i;
        } else if (c == 0xD9) {
            decoder.EndOfImage();
            return;
        } else if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) {
            i += 2;
        } else if (c < 0xC0 || c == 0xD8) {
            decoder.StructureBroken();
            return;
        } else {
            if (i + 4 > f.size()) return;
            const size_t length = size_t{f[i + 2]} << 8 | f[i + 3];
            if (length < 2) {
                decoder.StructureBroken();
                return;
            }
            if (i + 2 + length > f.size()) return;
            decoder.Segment(c, f.subspan(i + 4, length - 2));
            i += 2 + length;
            scan = c == 0xDA;
        }
    }
}

}  // namespace kvtest
