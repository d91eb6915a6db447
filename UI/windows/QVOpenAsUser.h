#pragma once
// Opens a folder in the file manager or an https address in the browser through xdg-open, started as
// the user the application runs for (PKEXEC_UID, SUDO_UID or SUDO_USER) when it runs as root: a root process
// never starts a browser or file manager with its own rights. The program runs from an argument vector, never
// through a shell; only absolute local folders and https addresses are accepted.

#include <QString>

// The argument vector for the target, or empty when the target is refused (relative path, another
// scheme, control characters).
QStringList OpenAsUserArguments(const QString& target);
// Starts the opener without waiting for it; false when refused or when it could not be started.
bool OpenAsInvokingUser(const QString& target);
// The same for any program (absolute path) and its arguments; tests use it to see who runs it.
bool SpawnAsInvokingUser(const QString& program, const QStringList& arguments);
