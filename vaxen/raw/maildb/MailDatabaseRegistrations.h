#pragma once
// The mail and database family's rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetMailDatabaseRegistrations();
