#pragma once
// The archive family's rows of the analyser registry: RAR, cabinet, tar and gzip.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetArchiveRegistrations();
