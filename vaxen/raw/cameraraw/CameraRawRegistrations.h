#pragma once
// The family of camera raws outside the TIFF structure: rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetCameraRawRegistrations();
