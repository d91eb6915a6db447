// A walk's wait for a device that holds reads unanswered: an answer the device gives after the walk
// held a folder ends the wait, however close to the hold it came; one given before does not. A last
// hold waits past the silence window for as long as the device's held read is young.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "devices/DeviceIo.h"
#include "nodes/UnansweredReads.h"
#include "support/MemoryDevice.h"

namespace {

// A device that holds a read unanswered and last answered one at `answered`.
class HeldDevice : public kvtest::MemoryDevice {
public:
    HeldDevice() : kvtest::MemoryDevice(std::vector<uint8_t>(4096)) {}
    int64_t LongestUnansweredReadMs(int64_t* /*lastAnswer*/) const override { return 1000; }
    bool AnsweredSince(std::chrono::steady_clock::time_point since) const override
    {
        return answered > since;
    }
    std::chrono::steady_clock::time_point answered{};
};

TEST(UnansweredReadsTest, AnAnswerRightAfterTheHoldEndsTheWait)
{
    SetDeviceSilenceWindow(std::chrono::milliseconds(300));
    HeldDevice device;
    UnansweredHold hold;
    hold.Note();
    device.answered = hold.at - std::chrono::milliseconds(1);
    EXPECT_EQ(AwaitDeviceAnswer(&device, nullptr, hold), DeviceAnswer::kSilent);
    hold.Note();
    device.answered = hold.at + std::chrono::milliseconds(1);
    EXPECT_EQ(AwaitDeviceAnswer(&device, nullptr, hold), DeviceAnswer::kAnswers);
    SetDeviceSilenceWindow(std::chrono::milliseconds(0));
}

// A device that holds a read from `heldSince` on and answers at `answerAt` (on the clock as it runs).
class LateDevice : public kvtest::MemoryDevice {
public:
    LateDevice() : kvtest::MemoryDevice(std::vector<uint8_t>(4096)) {}
    int64_t LongestUnansweredReadMs(int64_t* /*lastAnswer*/) const override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     heldSince)
            .count();
    }
    bool AnsweredSince(std::chrono::steady_clock::time_point since) const override
    {
        return std::chrono::steady_clock::now() >= answerAt && answerAt > since;
    }
    std::chrono::steady_clock::time_point heldSince{};
    std::chrono::steady_clock::time_point answerAt{};
};

// The device answers 1.6 s after the hold, past the silence window (0.2 s) and its second: a walk of
// folders has stopped waiting by then; a last hold waits until the read the device holds has waited
// ten windows (2 s), so it sees the answer.
TEST(UnansweredReadsTest, ALastHoldWaitsUntilTheHeldReadHasWaitedItsWindows)
{
    SetDeviceSilenceWindow(std::chrono::milliseconds(200));
    for (const int heldWindows : {0, 10}) {
        SCOPED_TRACE(heldWindows);
        LateDevice device;
        UnansweredHold hold;
        hold.Note();
        device.heldSince = hold.at - std::chrono::milliseconds(10);
        device.answerAt = hold.at + std::chrono::milliseconds(1600);
        EXPECT_EQ(AwaitDeviceAnswer(&device, nullptr, hold, heldWindows),
                  heldWindows == 0 ? DeviceAnswer::kSilent : DeviceAnswer::kAnswers);
    }
    SetDeviceSilenceWindow(std::chrono::milliseconds(0));
}

}  // namespace
