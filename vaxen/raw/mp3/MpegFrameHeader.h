#pragma once
// One four-byte MPEG audio frame header (MPEG-1, MPEG-2 and MPEG-2.5, Layers I to III) and
// the length of the frame it starts. The first byte (0xFF) is the caller's to check.

#include <cstdint>

class MpegFrameHeader {
public:
    // Fills the fields from the four bytes at header; false when they are no valid header
    // (reserved version, layer, bit rate, sampling rate or emphasis, free format, or an
    // MPEG-1 Layer II bit rate that the channel mode forbids).
    bool Parse(const uint8_t* header);
    // Bytes of the frame whose header was parsed last; never 0 after a successful Parse.
    int32_t FrameLength() const;

    uint8_t lowSamplingFrequency = 0;  // 1 for MPEG-2 and MPEG-2.5
    uint32_t version = 0;              // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
    uint32_t layer = 0;                // 0 Layer I, 1 Layer II, 2 Layer III
    uint32_t emphasis = 0;
    uint32_t channelMode = 0;  // 3 single channel
    uint32_t samplingRate = 0;
    uint32_t samplesPerFrame = 0;
    uint32_t bitRate = 0;
    uint32_t padding = 0;
    uint16_t intensityBound = 0;
    uint8_t copyright = 0;
    uint8_t privateBit = 0;
    uint8_t home = 0;
    uint8_t protection = 0;  // 1 when a CRC follows the header
    uint8_t modeExtension = 0;
};
