#pragma once
// The compound-document family's rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetOleRegistrations();
