#include "platform/videotoolbox/frame_threads.h"

#include <algorithm>
#include <cmath>

namespace halvex::vt {

namespace {

// More than one frame in 25 given way, or one frame thread busier than the
// frame interval: the rate is not kept.
constexpr int kReplacedOneIn = 25;
// A failed trial of one frame thread doubles the wait before the next, up to
// about eight minutes at two seconds a window.
constexpr int kFirstTrialAfter = 15;
constexpr int kLastTrialAfter = 240;

void startWindow(FrameThreadRule& rule) {
  rule.frames = rule.coded = rule.replaced = 0;
  rule.encodeSeconds = 0;
}

// After a start x265's first frames cost several times a later one; the
// frames that pass meanwhile, coded or given way, are not judged.
void restart(FrameThreadRule& rule, int threads) {
  rule.threads = threads;
  rule.settle = std::max(5, static_cast<int>(std::lround(rule.fps / 2)));
  rule.calmWindows = 0;
  startWindow(rule);
}

}  // namespace

FrameThreadRule newFrameThreadRule(double fps, int most) {
  FrameThreadRule rule;
  rule.fps = fps > 0 ? fps : 30.0;
  rule.most = std::clamp(most, 1, 2);
  rule.window = std::max(10, static_cast<int>(std::lround(2 * rule.fps)));
  rule.trialAfter = kFirstTrialAfter;
  restart(rule, 1);
  return rule;
}

void frameReplaced(FrameThreadRule& rule) {
  if (rule.settle > 0) {
    --rule.settle;
    return;
  }
  ++rule.frames;
  ++rule.replaced;
}

int frameThreadsAfterCoded(FrameThreadRule& rule, double seconds) {
  if (rule.settle > 0) {
    --rule.settle;
    return rule.threads;
  }
  ++rule.frames;
  ++rule.coded;
  rule.encodeSeconds += std::max(0.0, seconds);
  if (rule.frames < rule.window) return rule.threads;

  // With two frame threads a call's time is not a frame's: only what was
  // given way tells.
  const bool oneThread = rule.threads == 1;
  double kept = rule.fps * rule.coded / rule.frames;
  if (oneThread && rule.encodeSeconds > 0) kept = std::min(kept, rule.coded / rule.encodeSeconds);
  const bool slow = rule.replaced * kReplacedOneIn > rule.frames ||
                    (oneThread && rule.encodeSeconds > rule.coded / rule.fps);
  startWindow(rule);
  rule.windowKept = kept;
  rule.slowAtMost = slow && rule.threads == rule.most;

  if (oneThread) {
    if (slow && rule.most > 1) {
      if (rule.trial) rule.trialAfter = std::min(2 * rule.trialAfter, kLastTrialAfter);
      rule.trial = false;
      rule.keptFps = kept;
      restart(rule, 2);
    } else if (!slow && rule.trial) {
      rule.trial = false;
      rule.trialAfter = kFirstTrialAfter;
      rule.keptFps = kept;
    }
    return rule.threads;
  }
  // Two frame threads: one is tried again after a calm stretch, since how
  // much it would have to spare cannot be seen from here.
  rule.calmWindows = slow ? 0 : rule.calmWindows + 1;
  if (rule.calmWindows >= rule.trialAfter) {
    rule.trial = true;
    rule.keptFps = kept;
    restart(rule, 1);
  }
  return rule.threads;
}

}  // namespace halvex::vt
