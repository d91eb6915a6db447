#pragma once
// What a progress sink that can pause its operation is told when the device stops answering: the
// deep scan read nothing for a long stretch. A sink without it lets the operation go on.

#include <cstdint>

class IDeviceSilenceSink {
public:
    virtual ~IDeviceSilenceSink() = default;
    // No sector could be read since since (seconds since the epoch), bytes of the device in all. The
    // sink pauses the operation (IProgress::IsContinue then waits for a resume or a stop).
    virtual void NoteDeviceSilent(int64_t since, uint64_t bytes) = 0;
    // Whether NoteDeviceSilent pauses the operation. A sink that only reports it (a program without a
    // user to resume) lets the operation go on with what the device still gives.
    virtual bool PausesForSilence() const { return true; }
    // Reads of the device fail: nothing could be read of it since since (seconds since the epoch), from
    // sector firstSector on, for long enough that the disk is taken to have failed; the operation goes
    // on past it. since 0: the device gives readable sectors again. Called on the operation's thread or
    // on a thread that watches it, never on two at once.
    virtual void NoteDeviceFailing(int64_t /*since*/, int64_t /*firstSector*/) {}
};
