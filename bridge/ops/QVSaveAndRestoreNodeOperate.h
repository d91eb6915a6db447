#pragma once
// The operation that saves (or reads back) a scan result: stores every record it is sent and goes
// idle on the end record. It never pauses or stops its engine work by itself.

#include "ops/QVUIOperation.h"

class QVSaveAndRestoreNodeOperate : public QVUIOperation {
public:
    QVSaveAndRestoreNodeOperate() = default;
    // Waits (briefly) for the bridge's threads, which may still read it at exit.
    ~QVSaveAndRestoreNodeOperate() override;
    // Null is ignored. Stores the record; kProgressEnd makes the state idle and prints
    // "=====Scan Progress finished!=====". Sets the changed flag. Always 0.
    int UpdateProgress(const ProgressRecord* record) override;
    bool IsContinue() override { return true; }
};

// The process-wide instance, made on first use and destroyed at exit.
QVSaveAndRestoreNodeOperate& SharedSaveAndRestoreOperate();
