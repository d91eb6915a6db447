// The MPEG audio frame header, ID3v2 size and tag-text readers over the input: every 4-byte
// window as a header, the input as one Layer III frame (its side information and the bits after its
// audio), as one ID3v2 text frame (each encoding), as an APEv2 tag's header, as an APE tag without a
// header (its items and footer) and as an ID3v1 tag.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "raw/mp3/FileMP3Analyser.h"
#include "raw/mp3/Id3TagText.h"
#include "raw/mp3/MpegFrameHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MpegFrameHeader header;
    for (size_t i = 0; i + 4 <= size && i < 64; ++i)
        if (header.Parse(data + i)) (void)header.FrameLength();
    int32_t frameLength = 0;
    if (size >= 4 && Mp3FrameHeaderAt(data, &frameLength) && static_cast<size_t>(frameLength) <= size) {
        (void)Mp3LendsToNextFrame(data, static_cast<size_t>(frameLength));
        (void)Mp3EndsInLameNameAndZeros(data, static_cast<size_t>(frameLength));
    }
    uint32_t tagSize = 0;
    if (size >= 4) (void)ReadId3TagSize(data, &tagSize);
    if (size >= 24) (void)Mp3ApeTagBytes(data);
    uint64_t apeBytes = 0;
    (void)Mp3HeaderlessApeTag(std::span<const uint8_t>(data, size), &apeBytes);
    if (size >= 1 && size < 0x10000) {
        std::string remembered;
        std::vector<uint8_t> frame(data, data + size);
        (void)DecodeId3Text(frame.data(), static_cast<int32_t>(frame.size()), true, &remembered);
        char out[1024] = {};
        DecodeId3Text(frame.data(), static_cast<int32_t>(frame.size()), out, sizeof out, false, &remembered);
        std::vector<char> text(data, data + size);
        text.push_back(0);
        (void)CleanUtf8Text(text.data(), static_cast<int32_t>(size));
    }
    uint8_t tag[128] = {};
    std::memcpy(tag, data, size < sizeof tag ? size : sizeof tag);
    std::string title, artist;
    Mp3DecodeId3v1(tag, &title, &artist);
    return 0;
}
