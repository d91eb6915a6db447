#pragma once
// Tells the person who started the launcher why the application could not start: on the error output
// always, and in a window when there is a display (started from the desktop menu, nobody reads the
// error output).

#include <string>

void ShowLaunchProblem(const std::string& title, const std::string& text);
