/*
 * Run goes over the caller's list twice and then over the files it put off. The first pass fills
 * CFoundTwice, the second writes or puts off, and the last settles each carved file by how its
 * twin's copy went. The steps files and recover must be set, as they are called without a test.
 */
#include "recovery/CRecoveryOrder.h"

#include <vector>

#include "nodes/CFileNode.h"
#include "recovery/CFoundTwice.h"

bool CRecoveryOrder::Run(const Steps& steps)
{
    auto guarded = [&](const std::function<void()>& look) {
        if (steps.guarded) {
            steps.guarded(look);
        } else {
            look();
        }
    };
    auto keepGoing = [&] { return !steps.keepGoing || steps.keepGoing(); };

    // Every file-system file is noted before any copy, so a carved file early in the list finds its
    // twin listed later.
    CFoundTwice twins;
    steps.files([&](const File& file) {
        guarded([&] {
            if (file.carved)
                twins.AddCarvedFile(file.node, file.recovery);
            else
                twins.AddFileSystemFile(file.node, file.recovery);
        });
        return true;
    });
    auto recover = [&](const File& file) {
        bool mark = false;
        // The look has ended before the change begins, so the lock of guarded is not still held
        // when changing takes its own.
        if (!file.carved) guarded([&] { mark = twins.HasMarkedCarvedTwin(file.node, file.recovery); });
        if (mark) {
            auto setMark = [&] {
                if (CFileNode* node = CFileNode::FromNode(file.node)) node->SetContentGuessed(true);
            };
            if (steps.changing) {
                steps.changing(setMark);
            } else {
                setMark();
            }
        }
        // The mark is set by now, so the copy already sees it.
        const bool whole = steps.recover(file);
        if (!file.carved) twins.SetWritten(file.node, whole);
    };
    std::vector<File> putOff;
    bool stopped = false;
    steps.files([&](const File& file) {
        if (!keepGoing()) {
            // Returning false only ends the listing; this flag keeps the files put off from being
            // written afterwards.
            stopped = true;
            return false;
        }
        bool twin = false;
        if (file.carved) guarded([&] { twin = twins.HasTwin(file.node, file.recovery); });
        if (twin) {
            putOff.push_back(file);
        } else {
            recover(file);
        }
        return true;
    });
    if (stopped) return false;
    for (const File& file : putOff) {
        if (!keepGoing()) return false;
        IFileNode* twin = nullptr;
        // Asked again because HasTwin knew nothing of results: if the twin's copy failed, this
        // gives null and the carved file is written after all.
        guarded([&] { twin = twins.WrittenTwin(file.node, file.recovery); });
        if (!twin) {
            recover(file);
        } else if (steps.writtenOnce) {
            steps.writtenOnce(file, twin);
        }
    }
    return true;
}
