// The operation base: state changes, pause and stop from another thread, the save operation's end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ops/QVSaveAndRestoreNodeOperate.h"
#include "ops/QVUIOperation.h"

namespace {

class TestOperation : public QVUIOperation {
public:
    int UpdateProgress(const ProgressRecord*) override { return 0; }
};

}  // namespace

TEST(Operation, PauseResumeAndStopOnlyWhereTheyApply)
{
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
        op.SetState(c.from);
        op.SetChanged(0);
        op.StopOperation(0);
        EXPECT_EQ(op.GetState(), c.afterStop) << c.from;
        EXPECT_EQ(op.IsChanged(), 1u) << c.from;
        EXPECT_EQ(op.IsOperationStopped(), c.afterStop == kOperationIdle || c.afterStop == kOperationStopped);
    }
    // Every stop builds what was found, also one for a device that went away.
    TestOperation op;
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
    auto waiting = std::async(std::launch::async, [&] { return op.IsContinue(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(250)), std::future_status::timeout);
    op.PauseOrResume();  // resumed: the engine goes on
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(waiting.get());

    op.PauseOrResume();
    auto stopped = std::async(std::launch::async, [&] { return op.IsContinue(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    op.StopOperation(0);  // a stop while paused ends the wait with false
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
}

TEST(Operation, SaveOperationGoesIdleOnTheEndRecordOnly)
{
    QVSaveAndRestoreNodeOperate& op = SharedSaveAndRestoreOperate();
    EXPECT_EQ(&op, &SharedSaveAndRestoreOperate());
    op.SetState(kOperationRunning);
    EXPECT_EQ(op.UpdateProgress(nullptr), 0);
    for (uint32_t kind : {0u, 1u, 2u}) {
        ProgressRecord record{};
        record.kind = kind;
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
    op.UpdateProgress(&end);
    EXPECT_TRUE(op.IsOperationStopped());
    EXPECT_EQ(op.GetProgressRecord().code, 6u);
}
