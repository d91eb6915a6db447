#pragma once
// The TIFF and camera-raw family's rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetTiffRegistrations();
