// The EXIF directory parser over the input as an APP1 segment (from its "Exif" identifier).
#include <cstddef>
#include <cstdint>
#include <span>

#include "raw/jpeg/ExifIfdParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ExifImageRecord record;
    ExifIfdParser parser;
    parser.Parse(std::span<const uint8_t>(data, size), &record);
    return 0;
}
