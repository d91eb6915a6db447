#pragma once
// The destination of a saved scan result: the save panel in a loop that repeats while the user asks
// to change a destination on the scanned device, and the proposed name made safe as a file name.

#include <QString>

#include <functional>

class QVResultDialogs;
class QWidget;

// The proposed name as one safe path component: "/", NUL and control characters become "_", leading
// dots go, at most 200 UTF-8 bytes; "scan" when nothing is left.
QString SanitizedSaveName(const QString& name);

// Runs the panel; a file whose folder lies on the scanned device gets the three-button question
// (change destination, do not save, save there). Answers the file to write (with ".rsf"), or empty
// when nothing is to be saved. With writable given, a folder it refuses (one that does not exist, or
// that the user the file is for cannot write) is said so and the panel comes again.
QString ChooseScanResultFile(QVResultDialogs& dialogs, QWidget* parent,
                             const std::function<bool(const QString&)>& sameDevice, const QString& folder,
                             const QString& proposedName,
                             const std::function<bool(const QString&)>& writable = {});
