#pragma once
// The vector drawing family's rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetVectorRegistrations();
