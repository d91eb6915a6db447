#pragma once
// The CAD and 3D family's rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetCadRegistrations();
