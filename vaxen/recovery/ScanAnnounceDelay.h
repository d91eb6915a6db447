#pragma once
// The pause the scans' tree builders take before they announce a tree to the application
// (the builder's own default unless set). Tools and benchmarks set it to 0 to time the
// scan itself; the application never changes it.

#include <chrono>
#include <optional>

class IDirectoryTreeBuilder;

// Empty restores the builder's default.
void SetScanAnnounceDelay(std::optional<std::chrono::milliseconds> delay);
// Gives a builder made by a scan the delay set, if any.
void ApplyScanAnnounceDelay(IDirectoryTreeBuilder* builder);
