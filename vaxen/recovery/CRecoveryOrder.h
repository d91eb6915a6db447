#pragma once
// The order one recovery writes its files in, the same for the application and the test driver:
// every file once, in the caller's order, except a carved file that a file-system file of the same
// recovery duplicates (CFoundTwice): that one waits until the file-system files are written, and is
// written only when its twin could not be written whole. A deleted file-system file that starts where a
// carved file marked as not whole starts is marked too before it is written.
//
// The caller lists the files (twice: once to note the file-system files, once to write), copies one
// file, and says what it does with a carved file left out; the order and the twin bookkeeping are
// here. Every call comes on the caller's thread.

#include <functional>

class IDataRecovery;
class IFileNode;

class CRecoveryOrder {
public:
    // A file the recovery writes: its node, the data recovery that reads it (null when none does:
    // the copy reports it) and whether it is a carved file.
    struct File {
        IFileNode* node = nullptr;
        IDataRecovery* recovery = nullptr;
        bool carved = false;
    };
    // Calls take(file) for each file of the recovery in the caller's order; stops when take returns
    // false.
    using FileList = std::function<void(const std::function<bool(const File&)>& take)>;

    struct Steps {
        FileList files;
        // Copies one file; true when every byte of it was written.
        std::function<bool(const File&)> recover;
        // A put-off carved file left out: twin is the file-system file written whole in its place.
        std::function<void(const File& carved, IFileNode* twin)> writtenOnce;
        // Asked before each file is written; false stops the recovery there (null: never stops).
        std::function<bool()> keepGoing;
        // Runs a look at the nodes (their start, size, marks) under the lock that keeps them from
        // changing meanwhile (null: runs it directly).
        std::function<void(const std::function<void()>&)> guarded;
        // Runs a change of a node (a file marked as not whole) under the lock that lets nodes change
        // (null: runs it directly).
        std::function<void(const std::function<void()>&)> changing;
    };

    // Writes the files; false when keepGoing stopped it before the last one.
    static bool Run(const Steps& steps);
};
