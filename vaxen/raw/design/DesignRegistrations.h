#pragma once
// The design, font, note and e-book family's rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetDesignRegistrations();
