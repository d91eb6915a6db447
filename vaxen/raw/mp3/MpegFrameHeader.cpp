/*
 * Decodes the four-byte header of an MPEG audio frame and works out the frame's length, which lets
 * a caller step from one frame to the next. Parse must succeed before FrameLength gives a
 * meaningful result.
 */
#include "raw/mp3/MpegFrameHeader.h"

namespace {

// kbit/s by bit-rate index: MPEG-1 Layers I, II, III (ISO/IEC 11172-3).
constexpr uint16_t kMpeg1Rates[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};
// Low sampling frequencies (ISO/IEC 13818-3): Layer I, and Layers II and III.
constexpr uint16_t kMpeg2Rates[2][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};
constexpr uint32_t kSamplingRates[4][3] = {
    {11025, 12000, 8000},   // MPEG-2.5
    {0, 0, 0},              // reserved
    {22050, 24000, 16000},  // MPEG-2
    {44100, 48000, 32000},  // MPEG-1
};

}  // namespace

// Needs four readable bytes and does not test the sync bits; the caller does that. Fields are
// written after the last check, so a refused header leaves the earlier values in place.
bool MpegFrameHeader::Parse(const uint8_t* header)
{
    const uint8_t b1 = header[1], b2 = header[2], b3 = header[3];
    const uint32_t ver = (b1 >> 3) & 3;
    if (ver == 1) return false;
    const uint32_t layerBits = (b1 >> 1) & 3;
    if (layerBits == 0) return false;
    // Turns the layer bits into a table row: 3 gives 0 (Layer I), 2 gives 1, 1 gives 2.
    const uint32_t lay = layerBits ^ 3;
    const uint32_t rateIndex = b2 >> 4;
    // Index 0 is free format, which states no rate to compute a length from; 15 is forbidden.
    if (rateIndex == 15 || rateIndex == 0) return false;
    const uint32_t srIndex = (b2 >> 2) & 3;
    if (srIndex == 3) return false;
    const uint32_t emph = b3 & 3;
    if (emph == 2) return false;
    const uint32_t mode = b3 >> 6;
    const uint32_t kbits = ver == 3 ? kMpeg1Rates[lay][rateIndex] : kMpeg2Rates[lay == 0 ? 0 : 1][rateIndex];
    // MPEG-1 Layer II allows some bit rates only for single channel and others only for two
    // channels.
    if (ver == 3 && lay == 1) {
        const bool single = mode == 3;
        if (!single && (kbits == 32 || kbits == 48 || kbits == 56 || kbits == 80)) return false;
        if (single && (kbits == 224 || kbits == 256 || kbits == 320 || kbits == 384)) return false;
    }
    version = ver;
    lowSamplingFrequency = ver < 3 ? 1 : 0;
    layer = lay;
    protection = (~b1) & 1;
    bitRate = kbits * 1000;
    samplingRate = kSamplingRates[ver][srIndex];
    samplesPerFrame = lay == 0 ? 384 : (lay == 1 || ver == 3) ? 1152 : 576;
    padding = (b2 >> 1) & 1;
    privateBit = b2 & 1;
    channelMode = mode;
    modeExtension = (b3 >> 4) & 3;
    intensityBound = mode == 1 ? static_cast<uint16_t>(modeExtension * 4 + 4) : 0;
    copyright = (b3 >> 3) & 1;
    home = (b3 >> 2) & 1;
    emphasis = emph;
    return true;
}

int32_t MpegFrameHeader::FrameLength() const
{
    if (samplingRate == 0) return 0;
    const uint32_t coefficient = layer == 0 ? 12 : (layer == 2 && lowSamplingFrequency) ? 72 : 144;
    const uint32_t slot = layer == 0 ? 4 : 1;
    return static_cast<int32_t>((coefficient * bitRate / samplingRate + padding) * slot);
}
