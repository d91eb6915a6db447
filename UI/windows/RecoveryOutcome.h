#pragma once
// What a recovery did, as both end windows tell it: how many checked files were taken, how many of
// their copies are incomplete or guessed, how many were the same file found twice (kept once), the
// folder that holds the copies, and the incomplete ones by path for whoever asks.

#include <QString>
#include <QStringList>

#include <cstdint>

class QBoxLayout;
class QWidget;

struct RecoveryOutcome {
    uint64_t files = 0;       // checked files taken, those found twice included
    uint64_t incomplete = 0;  // copies that are incomplete or whose content is a guess
    uint64_t foundTwice = 0;  // checked files that were the copy of another one found twice
    QStringList incompleteFiles;
    QString folder;  // the folder holding the copies (the destination when nothing was written)
    uint64_t unreadableSectors = 0;  // sectors of the disk whose reads failed (the scan's and the copies')
};

// "12 files recovered (2 incomplete or guessed, 5 were the same file found twice)"; the parts in
// brackets only when they are not 0. When copies are incomplete because reads of the disk failed, a
// second sentence says the disk failed and how many of its sectors could not be read.
QString RecoveryOutcomeSentence(const RecoveryOutcome& outcome);

// Adds, below the rest of an end window, a button that shows and hides the list of the incomplete
// files (objectNames "incompleteButton" and "incompleteList"); nothing when there are none.
void AddIncompleteFilesList(QWidget* window, QBoxLayout* layout, const QStringList& files);
