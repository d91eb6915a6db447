// A walk's wait for a device that holds reads unanswered: an answer the device gives after the walk
// held a folder ends the wait, however close to the hold it came; one given before does not.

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

}  // namespace
