#pragma once
// The key-store family's rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetKeyStoreRegistrations();
