#pragma once
// The SQLite family's rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetSqliteRegistrations();
