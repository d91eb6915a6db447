#pragma once
// The help, word-processor and mailbox family's rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetHelpRegistrations();
