// The frame-thread rule driven with figures alone: encode times against the
// frame interval and frames that gave way to newer ones.
#include <gtest/gtest.h>

#include <vector>

#include "platform/videotoolbox/frame_threads.h"

namespace {

using halvex::vt::FrameThreadRule;
using halvex::vt::frameReplaced;
using halvex::vt::frameThreadsAfterCoded;
using halvex::vt::newFrameThreadRule;

struct Change {
  int frame, threads;
};

// n frames at the rule's rate, each taking `load` frame intervals to code;
// every replacedEvery-th one (0: none) gives way instead. The changes seen.
std::vector<Change> play(FrameThreadRule& rule, int n, double load, int replacedEvery = 0, int from = 0) {
  std::vector<Change> changes;
  for (int i = from; i < from + n; ++i) {
    if (replacedEvery && i % replacedEvery == 0) {
      frameReplaced(rule);
      continue;
    }
    const int before = rule.threads;
    const int after = frameThreadsAfterCoded(rule, load / rule.fps);
    if (after != before) changes.push_back({i, after});
  }
  return changes;
}

TEST(FrameThreadRule, OneFrameThreadUntilOneCannotKeepTheRateForAWholeWindow) {
  const struct Case {
    const char* what;
    double load;
    int replacedEvery;
    bool movesToTwo;
  } cases[] = {
      {"a third of the interval", 0.33, 0, false},
      {"just inside the interval", 0.97, 0, false},
      {"a fifth over the interval", 1.2, 0, true},
      {"fast, but one frame in ten given way", 0.5, 10, true},
      {"fast, one frame in thirty given way", 0.5, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameThreadRule rule = newFrameThreadRule(25, 2);
    EXPECT_EQ(1, rule.threads);
    const std::vector<Change> changes = play(rule, 25 * 20, c.load, c.replacedEvery);
    if (!c.movesToTwo) {
      EXPECT_TRUE(changes.empty());
      continue;
    }
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(2, changes[0].threads);
    // Not before the settling frames and one whole window (2 s) have passed.
    EXPECT_GE(changes[0].frame, rule.window + 12 - 1);
    EXPECT_LE(changes[0].frame, 2 * rule.window + 13);
  }
}

TEST(FrameThreadRule, SlowFramesAloneOrWhileX265WarmsUpDoNotMoveIt) {
  FrameThreadRule rule = newFrameThreadRule(25, 2);
  // The first frames after a start cost several times a later one.
  EXPECT_TRUE(play(rule, 12, 6.0).empty());
  // A keyframe of three intervals every 2 s among quick frames.
  for (int second = 0; second < 20; second += 2) {
    EXPECT_EQ(1, frameThreadsAfterCoded(rule, 3.0 / 25));
    EXPECT_TRUE(play(rule, 49, 0.4).empty());
  }
}

TEST(FrameThreadRule, TheKeptRateIsWhatOneFrameThreadManaged) {
  FrameThreadRule rule = newFrameThreadRule(25, 2);
  play(rule, 200, 25.0 / 21.3);
  ASSERT_EQ(2, rule.threads);
  EXPECT_NEAR(21.3, rule.keptFps, 0.05);
}

// Frames at `load` until the rule changes the frame threads (then stops) or
// n frames have passed; the frames played.
int playUntilChange(FrameThreadRule& rule, int n, double load, int replacedEvery = 0) {
  const int before = rule.threads;
  for (int i = 0; i < n; ++i) {
    if (replacedEvery && i % replacedEvery == 0)
      frameReplaced(rule);
    else if (frameThreadsAfterCoded(rule, load / rule.fps) != before)
      return i + 1;
  }
  return n;
}

// At two frame threads a call's time says nothing of one's: one is tried
// again after a calm stretch; a failed trial doubles the wait, a good one
// stays and resets it.
TEST(FrameThreadRule, TwoTriesOneAgainWithBackOffAndNoFlapping) {
  FrameThreadRule rule = newFrameThreadRule(25, 2);
  playUntilChange(rule, 200, 1.2);
  ASSERT_EQ(2, rule.threads);
  const int firstWait = rule.trialAfter;
  const int settle = 13;

  // Frames still given way at two: never calm, no trial.
  EXPECT_TRUE(play(rule, rule.window * (firstWait + 5), 0.1, 10).empty());
  EXPECT_EQ(2, rule.threads);
  EXPECT_TRUE(rule.slowAtMost);

  // Calm: a trial of one after firstWait whole windows.
  const int calm = playUntilChange(rule, rule.window * (firstWait + 3), 0.1);
  EXPECT_EQ(1, rule.threads);
  EXPECT_TRUE(rule.trial);
  EXPECT_GE(calm, rule.window * firstWait);
  EXPECT_LE(calm, rule.window * (firstWait + 1) + settle);

  // One is still too slow: back to two after one window, and the next trial
  // waits twice as long.
  EXPECT_LE(playUntilChange(rule, 200, 1.2), rule.window + settle);
  EXPECT_EQ(2, rule.threads);
  EXPECT_EQ(2 * firstWait, rule.trialAfter);
  const int second = playUntilChange(rule, rule.window * (2 * firstWait + 3), 0.1);
  EXPECT_EQ(1, rule.threads);
  EXPECT_GE(second, rule.window * 2 * firstWait);

  // This time one keeps the rate: it stays, and the wait starts over.
  EXPECT_TRUE(play(rule, 25 * 60, 0.6).empty());
  EXPECT_EQ(1, rule.threads);
  EXPECT_FALSE(rule.trial);
  EXPECT_EQ(firstWait, rule.trialAfter);
}

TEST(FrameThreadRule, WhereOnlyOneCanRunItStaysAndSaysTheRateIsNotKept) {
  FrameThreadRule rule = newFrameThreadRule(50, 1);
  EXPECT_TRUE(play(rule, 50 * 10, 1.5).empty());
  EXPECT_EQ(1, rule.threads);
  EXPECT_TRUE(rule.slowAtMost);
  EXPECT_NEAR(50 / 1.5, rule.windowKept, 0.1);
  play(rule, 50 * 4, 0.5);
  EXPECT_FALSE(rule.slowAtMost);
}

}  // namespace
