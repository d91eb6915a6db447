// The operation base: state changes, pause and stop from another thread, the save operation's end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <future>
#include <thread>

#include "devices/CDiskDevice.h"
#include "devices/CVolumeDevice.h"
#include "devices/DeviceRecords.h"
#include "devices/IStorageDeviceData.h"
#include "enum/MountInfo.h"
#include "ops/QVSaveAndRestoreNodeOperate.h"
#include "ops/QVUIOperation.h"
#include "ops/QVUIScan.h"

namespace {

// The smallest concrete operation: it ignores progress records, so the state moves only through
// the calls a test makes.
class TestOperation : public QVUIOperation {
public:
    int UpdateProgress(const ProgressRecord*) override { return 0; }
};

}  // namespace

TEST(Operation, PauseResumeAndStopOnlyWhereTheyApply)
{
    // Pausing toggles between running and paused and leaves other states alone. A stop turns every
    // state but idle into a stop request, also one that has stopped already.
    struct Case {
        QVOperationState from;
        QVOperationState afterPause;
        QVOperationState afterStop;
    } cases[] = {
        {kOperationIdle, kOperationIdle, kOperationIdle},
        {kOperationStopRequested, kOperationStopRequested, kOperationStopRequested},
        {kOperationRunning, kOperationPaused, kOperationStopRequested},
        {kOperationPaused, kOperationRunning, kOperationStopRequested},
        {kOperationStopped, kOperationStopped, kOperationStopRequested},
    };
    for (const Case& c : cases) {
        TestOperation op;
        op.SetState(c.from);
        op.PauseOrResume();
        EXPECT_EQ(op.GetState(), c.afterPause) << c.from;
        // The pause may have moved the state, so it is set back before the stop is tried. The
        // changed mark is cleared last, so that it shows the effect of the stop and not of the
        // set-up.
        op.SetState(c.from);
        op.SetChanged(0);
        op.StopOperation(0);
        EXPECT_EQ(op.GetState(), c.afterStop) << c.from;
        EXPECT_EQ(op.IsChanged(), 1u) << c.from;
        // A requested stop is not yet a stopped operation: only idle and stopped count as ended,
        // so a caller must still wait after StopOperation.
        EXPECT_EQ(op.IsOperationStopped(), c.afterStop == kOperationIdle || c.afterStop == kOperationStopped);
    }
    // Every stop builds what was found, also one for a device that went away.
    TestOperation op;
    // Cleared first, so that a set flag afterwards can only come from the stop.
    op.SetBuildResults(0);
    op.SetState(kOperationRunning);
    op.StopOperation(1);
    EXPECT_TRUE(op.IsBuildResults());
    op.SetBuildResults(0);
    op.SetState(kOperationIdle);
    op.StopOperation(0);
    EXPECT_FALSE(op.IsBuildResults()) << "a stop of an idle operation changes nothing";
}

TEST(Operation, IsContinueWaitsWhilePausedAndEndsOnStop)
{
    TestOperation op;
    op.SetState(kOperationRunning);
    EXPECT_TRUE(op.IsContinue());
    op.PauseOrResume();
    // The async policy forces a real thread. A deferred call would run only in get(), and wait_for
    // would report it as deferred instead of timing out.
    auto waiting = std::async(std::launch::async, [&] { return op.IsContinue(); });
    // A timeout is the expected result here: the call is still blocked inside IsContinue because
    // the operation is paused.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(250)), std::future_status::timeout);
    op.PauseOrResume();  // resumed: the engine goes on
    // The wait is bounded and checked before get(), which has no time limit of its own.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(waiting.get());

    // The operation is running again after the first half, so this toggle pauses it for the second
    // wait.
    op.PauseOrResume();
    auto stopped = std::async(std::launch::async, [&] { return op.IsContinue(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    op.StopOperation(0);  // a stop while paused ends the wait with false
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
}

TEST(Operation, SaveOperationGoesIdleOnTheEndRecordOnly)
{
    // One object is shared by the whole program, so its state outlives this test; the state is
    // therefore set here and not assumed.
    QVSaveAndRestoreNodeOperate& op = SharedSaveAndRestoreOperate();
    EXPECT_EQ(&op, &SharedSaveAndRestoreOperate());
    op.SetState(kOperationRunning);
    // A null record is accepted and answered with 0.
    EXPECT_EQ(op.UpdateProgress(nullptr), 0);
    for (uint32_t kind : {0u, 1u, 2u}) {
        ProgressRecord record{};
        record.kind = kind;
        // A different value for each kind, 40 to 42, proves that the stored record was replaced
        // and is not the one of the round before.
        record.done = 40 + kind;
        op.SetChanged(0);
        EXPECT_EQ(op.UpdateProgress(&record), 0);
        EXPECT_FALSE(op.IsOperationStopped()) << kind;
        EXPECT_EQ(op.IsChanged(), 1u);
        EXPECT_EQ(op.GetProgressRecord().done, 40u + kind);
    }
    op.PauseOrResume();
    EXPECT_TRUE(op.IsContinue()) << "saving never waits";
    ProgressRecord end{};
    end.kind = kProgressEnd;
    end.code = 6;
    // The end record ends the operation even after the pause call above, and its code stays
    // readable afterwards.
    op.UpdateProgress(&end);
    EXPECT_TRUE(op.IsOperationStopped());
    EXPECT_EQ(op.GetProgressRecord().code, 6u);
}

// A quick scan leaves out the present files of a mounted volume only: mounted as the mount table says
// when the scan starts, not as it said when the lists were built (a stick unmounted since).
TEST(Operation, AVolumeIsMountedAsTheMountTableSaysNow)
{
    // The root directory is certain to be mounted, so its device number serves as the mounted
    // example.
    struct stat root {};
    ASSERT_EQ(stat("/", &root), 0);
    const std::vector<MountInfoEntry> table = ReadMountInfo();
    // The cases below need the device number of the root in the mount table; where stat and the
    // table disagree the test stops here.
    ASSERT_NE(FindMountOfDevice(table, major(root.st_dev), minor(root.st_dev)), nullptr);
    // Counts up from minor 200 of major 7 until the table has no such device, so the unmounted
    // example holds on any machine.
    uint32_t unmountedMinor = 200;
    while (FindMountOfDevice(table, 7, unmountedMinor)) ++unmountedMinor;
    // Packed as the records hold it, major part from bit 24 up: 7 and 200 give 117440712.
    const uint32_t mountedNumber = major(root.st_dev) << 24 | minor(root.st_dev);
    const uint32_t unmountedNumber = 7u << 24 | unmountedMinor;
    struct Case {
        uint32_t deviceNumber;
        uint32_t listedMounted;
        uint32_t expected;
    } cases[] = {
        {unmountedNumber, 1, 0},  // unmounted since it was listed
        {mountedNumber, 0, 1},    // mounted since
        {mountedNumber, 1, 1},
        {0, 1, 1},  // no device number: as listed
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        // Handed over to the device data below and not deleted here; each case needs a new one.
        auto* record = new VolumeDeviceRecord;
        record->deviceNumber = c.deviceNumber;
        record->mounted = c.listedMounted;
        // The path is the same in every case, so a differing answer can only come from the record
        // and the mount table.
        CVolumeDevice volume("/dev/null");
        volume.SetDeviceData(CreateVolumeDeviceData(record));
        EXPECT_EQ(QVUIScan::IsMountedOrDisk(&volume), c.expected)
            << "device " << (c.deviceNumber >> 24) << ":" << (c.deviceNumber & 0xFFFFFF) << ", listed "
            << c.listedMounted;
    }
    // A disk answers 1 without any record attached, and a null device answers 0.
    CDiskDevice disk("/dev/null");
    EXPECT_EQ(QVUIScan::IsMountedOrDisk(&disk), 1u);
    EXPECT_EQ(QVUIScan::IsMountedOrDisk(nullptr), 0u);
}
