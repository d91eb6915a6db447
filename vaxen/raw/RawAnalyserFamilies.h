#pragma once
// The analyser families whose registration tables the registry reads. A family
// joins with one row in RawAnalyserFamilies.cpp.

#include <span>

#include "raw/RawAnalyserRegistration.h"

std::span<const RawRegistrationTable> GetRawAnalyserFamilies();
