#pragma once
// The LZH and StuffIt family's rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetLzhSitRegistrations();
