#pragma once
// The nominal progress of saving and restoring a scan result: one process-wide record shared by the
// save and the restore (one runs at a time).

#include <cstdint>

class IProgress;

// start: the record becomes {kProgressStart, total 100, done 5} and is sent. done: kProgressEnd with
// done = total and the code of an error sent since the start, sent. Otherwise at most every 100 ms: done + 1
// while done + 2 < total (so it stops at 98), sent.
void SaveRestoreProgress(IProgress* sink, bool done, bool start);
// Sends {kProgressEnd, total 100, done 100, code}; the next done record keeps the code.
void SaveRestoreError(IProgress* sink, uint32_t code);
