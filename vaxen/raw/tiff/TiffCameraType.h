#pragma once
// The camera-raw type a TIFF-structured file gets from its maker and model texts (both the
// tracker and the older walk use it).

#include <cstdint>
#include <string>

// The type id the first matching rule gives (DNG flag first, then the maker names), or
// `unchanged` when no rule holds.
uint32_t TiffCameraType(const std::string& maker, const std::string& model, bool dng, bool iiu,
                        uint32_t unchanged);
