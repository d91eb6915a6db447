#pragma once
// The disk-image and installer-package family's rows of the analyser registry.

#include "raw/RawAnalyserRegistration.h"

std::span<const RawAnalyserRegistration> GetPackageRegistrations();
