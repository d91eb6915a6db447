// The runs of zero sectors the carver notes as it scans: adjacent sectors join, a sector that comes
// out of order counts as data, and the queries find the first zero sector of a range and the start
// of the run holding a sector.
#include <gtest/gtest.h>

#include "carver/CZeroSectorRuns.h"

TEST(CZeroSectorRuns, RunsJoinAndAnswerQueries)
{
    CZeroSectorRuns runs;
    for (int64_t s : {10, 11, 12, 20, 30, 31, 5}) runs.Note(s);  // 5 comes after 31: counted as data
    EXPECT_EQ(runs.RunCount(), 3u);
    struct Case {
        int64_t from, end, first;
    } const firsts[] = {
        {0, 100, 10}, {11, 100, 11},  {13, 100, 20}, {13, 20, 20}, {13, 21, 20},
        {21, 30, 30}, {32, 100, 100}, {0, 5, 5},     {4, 8, 8},
    };
    for (const Case& c : firsts)
        EXPECT_EQ(runs.FirstZeroIn(c.from, c.end), c.first) << c.from << " " << c.end;
    EXPECT_EQ(runs.RunStartOf(12), 10);
    EXPECT_EQ(runs.RunStartOf(10), 10);
    EXPECT_EQ(runs.RunStartOf(31), 30);
    EXPECT_EQ(runs.RunStartOf(13), -1);
    EXPECT_EQ(runs.RunStartOf(5), -1);
    runs.Clear();
    EXPECT_EQ(runs.RunCount(), 0u);
    EXPECT_EQ(runs.RunStartOf(12), -1);
}
