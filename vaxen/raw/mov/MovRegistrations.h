#pragma once
// The QuickTime and MP4 family's rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetMovRegistrations();
