#pragma once
// A pause the scans' tree builders take after they announce a tree to the application
// (none, the builder's default, unless set). Benchmarks set one to compare with scans that
// paid a fixed pause there; the application never changes it.

#include <chrono>
#include <optional>

class IDirectoryTreeBuilder;

// Empty restores the builder's default.
void SetScanAnnounceDelay(std::optional<std::chrono::milliseconds> delay);
// Gives a builder made by a scan the delay set, if any.
void ApplyScanAnnounceDelay(IDirectoryTreeBuilder* builder);
