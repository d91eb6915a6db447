#pragma once
// What the thumbnail-grid items ask of the bridge about one found file (a file reference): whether a
// scan runs, the file's check state, name, deleted mark and thumbnail. Tests give their own answers.

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>

struct FileRefBridge {
    std::function<bool()> isScanRunning;
    std::function<bool()> isPause;
    std::function<int32_t(qint64)> fileState;
    std::function<void(qint64, int32_t)> setFileState;
    std::function<QString(qint64)> fileName;
    std::function<bool(qint64)> isDeleted;
    // The thumbnail of a reference taken under the given result-tree generation (none once it changed).
    std::function<QImage(qint64, uint64_t)> thumbnail;
    std::function<uint64_t()> treeGeneration;
};

// QVUIController and OpNodeData's answers.
FileRefBridge DefaultFileRefBridge();
