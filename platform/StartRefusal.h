#pragma once
// What the person who started Kestrova Data Recovery is told when it refuses to start because another
// copy runs: the launcher says it in its window when the application it started refused, and the
// application says it in a window of its own when started directly.

#include <string>

// The title of the window of any refusal to start.
std::string StartRefusalTitle();
// Another copy holds the instance lock (one still quitting included).
std::string AlreadyRunningText();
