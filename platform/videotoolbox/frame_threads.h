// How many frame threads a session's x265 runs, from what the session sees
// it do rather than from a model of the machine. One frame thread gives each
// frame back in the call that takes it; two overlap frames and give each back
// two calls later, which only pays where one cannot keep the rate.
#pragma once

namespace halvex::vt {

// The rule's figures and state, fed frame by frame by the session's worker.
struct FrameThreadRule {
  double fps = 25;  // the rate frames are expected at
  int most = 2;     // 1 where the CPUs cannot carry two
  int threads = 1;  // what runs now
  // The window being filled: frames taken or given way, and the coded ones' time.
  int window = 50;  // frames in a window, about 2 s of them
  int frames = 0, coded = 0, replaced = 0;
  double encodeSeconds = 0;
  int settle = 0;  // frames still not judged after a start (x265 warms up)
  // Back at one after two, on trial: a slow window sends it back to two and
  // doubles the wait before the next trial.
  bool trial = false;
  int calmWindows = 0;   // at two: windows in a row without a replaced frame
  int trialAfter = 15;   // calm windows before a trial of one
  double keptFps = 0;    // what the window behind the last change kept
  double windowKept = 0; // what the last whole window kept
  bool slowAtMost = false;  // the last window at the most threads could not keep the rate
};

FrameThreadRule newFrameThreadRule(double fps, int most);

// One frame coded; seconds is the wall time of its encode call, which with
// one frame thread is the frame's whole encode. Returns the frame threads to
// run from the next frame on; a change restarts x265 (one keyframe).
int frameThreadsAfterCoded(FrameThreadRule& rule, double seconds);
// A waiting frame that gave way to a newer one.
void frameReplaced(FrameThreadRule& rule);

}  // namespace halvex::vt
