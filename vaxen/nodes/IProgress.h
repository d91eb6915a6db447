#pragma once
// Progress sink of every long engine operation.

#include <cstddef>
#include <cstdint>

enum ProgressKind : uint32_t {
    kProgressPlain = 0,  // plain progress
    kProgressMark = 1,   // a mark the recovery's sink treats apart; the engine never sends it
    kProgressStart = 2,  // start, and ordinary progress
    kProgressEnd = 3,    // the end, successful or not
};

// Built zeroed on the sender's stack and passed by pointer; 4128 bytes. The deep sector scan's first
// record is {kProgressPlain, number of blocks, 0}. Receivers treat every kind but kProgressEnd as
// progress.
struct ProgressRecord {
    uint32_t kind = 0;  // ProgressKind
    uint32_t reserved = 0;
    uint64_t total = 0;    // units of work of the operation
    uint64_t done = 0;     // units done so far
    uint64_t code = 0;     // a ResultCode or a small error number, 0 when none
    char text[4096] = {};  // zero-terminated; the engine's senders leave it empty
};
static_assert(sizeof(ProgressRecord) == 4128, "progress record keeps its size");
static_assert(offsetof(ProgressRecord, text) == 32, "progress text follows the numbers");

class IProgress {
public:
    virtual ~IProgress() = default;
    // The sink copies what it needs before returning; senders ignore the result.
    virtual int UpdateProgress(const ProgressRecord* record) = 0;
    // May block while the user has paused; false once a stop was asked for. Every loop over blocks,
    // sectors, records or file chunks asks at least once per unit and ends early on false.
    virtual bool IsContinue() = 0;
    // False only after a stop that must not build results (a medium came or went).
    virtual bool IsBuildResults() = 0;
};
