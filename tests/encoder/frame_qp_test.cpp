// The quantiser rule driven with figures alone: a model coder whose frames
// take `bestBits` at the finest quantiser and halve every `halving` steps
// above it (x265 halves about every 6; the rule must not rely on that).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "platform/videotoolbox/frame_qp.h"

namespace {

using halvex::vt::kBestQp;
using halvex::vt::kWorstQp;
using halvex::vt::newQpRule;
using halvex::vt::QpRule;
using halvex::vt::qpForFrame;
using halvex::vt::qpRuleCoded;
using halvex::vt::setQpRuleRate;

struct Content {
  double pBits;    // an other frame at kBestQp
  double keyBits;  // a keyframe at kBestQp
  double halving;  // quantiser steps that halve a frame
};

struct Coded {
  bool key;
  int qp;
  double bits;
};

double bitsAt(const Content& c, bool key, int qp) {
  return (key ? c.keyBits : c.pBits) * std::exp2((kBestQp - qp) / c.halving);
}

// n frames, a keyframe every keyEvery; what each took. Every cutEvery-th
// other frame (0: none) is a cut, costing what a keyframe does.
std::vector<Coded> play(QpRule& rule, const Content& c, int n, int keyEvery = 50, int cutEvery = 0) {
  std::vector<Coded> out;
  for (int i = 0; i < n; ++i) {
    const bool key = i % keyEvery == 0;
    const bool cut = !key && cutEvery && i % cutEvery == 0;
    const int qp = qpForFrame(rule, key);
    const double bits = cut ? bitsAt(c, true, qp) : bitsAt(c, key, qp);
    qpRuleCoded(rule, key, qp, bits);
    out.push_back({key, qp, bits});
  }
  return out;
}

double rateOf(const std::vector<Coded>& frames, size_t from, size_t to, double fps) {
  double bits = 0;
  for (size_t i = from; i < to; ++i) bits += frames[i].bits;
  return bits * fps / double(to - from);
}

// The most any half second of frames sent beyond what the rate drained.
double mostAheadOfRate(const std::vector<Coded>& frames, double bitrate, double fps) {
  const size_t window = size_t(fps / 2);
  double most = 0;
  for (size_t i = 0; i + window <= frames.size(); ++i) {
    double bits = 0;
    for (size_t k = i; k < i + window; ++k) bits += frames[k].bits;
    most = std::max(most, bits - bitrate * 0.5);
  }
  return most;
}

constexpr double kFps = 25;
constexpr double kRate = 20e6;
constexpr double kInterval = kRate / kFps;  // 800 kbit

TEST(QpRule, WhatFitsUnderTheRateIsCodedAtTheFinestQuantiser) {
  const Content cases[] = {
      {0.1 * kInterval, 4 * kInterval, 6},  // the usual: cheap P frames, a keyframe of a few intervals
      {0.9 * kInterval, 5 * kInterval, 6},  // just inside the rate, a keyframe within half the bucket
      {0.01 * kInterval, 0.01 * kInterval, 6},  // a still grey picture
  };
  for (const Content& c : cases) {
    SCOPED_TRACE(c.pBits);
    QpRule rule = newQpRule(kRate, kFps, 1920, 1080);
    const std::vector<Coded> frames = play(rule, c, 250);
    // The first other frame is guessed from the keyframe, and keyframes
    // come down from the first one's guess half the way at a time; from then
    // on all are at the finest.
    for (size_t i = 2; i < frames.size(); ++i) {
      if (frames[i].key && i < 100) continue;
      EXPECT_EQ(kBestQp, frames[i].qp) << "frame " << i;
    }
  }
}

TEST(QpRule, PicturesBeyondTheRateAreHeldToItWhateverTheirCodingCurve) {
  const struct Case {
    const char* what;
    Content content;
  } cases[] = {
      {"twice the rate, x265's curve", {2 * kInterval, 8 * kInterval, 6}},
      {"ten times the rate, steep curve", {10 * kInterval, 40 * kInterval, 4}},
      {"ten times the rate, shallow curve", {10 * kInterval, 40 * kInterval, 9}},
      {"noise: keyframes no dearer than other frames", {30 * kInterval, 30 * kInterval, 6}},
      {"texture panning: keyframes thirty times the rest", {1.5 * kInterval, 45 * kInterval, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QpRule rule = newQpRule(kRate, kFps, 1920, 1080);
    const std::vector<Coded> frames = play(rule, c.content, 25 * 20);
    // The rate over the last 10 s, keyframes and all.
    EXPECT_NEAR(rateOf(frames, frames.size() - 250, frames.size(), kFps), kRate, 0.05 * kRate);
    // Past the first keyframe's guess, no half second runs ahead of the rate
    // by more than the buffer and one interval's overshoot.
    const std::vector<Coded> settled(frames.begin() + 50, frames.end());
    EXPECT_LE(mostAheadOfRate(settled, kRate, kFps), 0.5 * kRate + kInterval);
    // A keyframe's debt is paid over several frames, not by one thrown away.
    if (c.content.pBits <= 2 * kInterval) {
      for (size_t i = 50; i < frames.size(); ++i) EXPECT_LT(frames[i].qp, kWorstQp) << "frame " << i;
    }
  }
}

// Cuts every 1.8 s, as an edited timeline has: the rate is kept, and the
// frames after a cut are not thrown coarse for the one cut frame.
TEST(QpRule, ACutCostsItsOwnFrameNotTheHalfSecondAfterIt) {
  // A cut of moving detail: its first frame fifteen times the next ones.
  const Content c{3 * kInterval, 45 * kInterval, 6};
  QpRule rule = newQpRule(kRate, kFps, 1920, 1080);
  const std::vector<Coded> frames = play(rule, c, 25 * 20, 50, 45);
  EXPECT_NEAR(rateOf(frames, 250, frames.size(), kFps), kRate, 0.1 * kRate);
  // The steady quantiser between cuts, and the worst just after one.
  int steady = 0, worstAfter = 0;
  for (size_t i = 250; i < frames.size(); ++i) {
    const size_t sinceCut = i % 45;
    if (frames[i].key || i % 50 < 3) continue;  // keyframes and their payback
    if (sinceCut >= 30) steady = std::max(steady, frames[i].qp);
    if (sinceCut >= 1 && sinceCut <= 12) worstAfter = std::max(worstAfter, frames[i].qp);
  }
  // The cut frame's own bits still fill the bucket and are paid back (about
  // 12 steps for a few frames); the expectation must not add to that.
  EXPECT_LE(worstAfter, steady + 14);
}

TEST(QpRule, QuantiserSettlesOnASteadyPictureInsteadOfSwinging) {
  QpRule rule = newQpRule(kRate, kFps, 1920, 1080);
  const Content c{3 * kInterval, 3 * kInterval, 6};
  const std::vector<Coded> frames = play(rule, c, 25 * 10, 1 << 30);  // one keyframe
  int swing = 0;
  for (size_t i = 100; i < frames.size(); ++i) swing = std::max(swing, std::abs(frames[i].qp - frames[i - 1].qp));
  EXPECT_LE(swing, 1);
}

TEST(QpRule, ANewRateRulesWithinASecond) {
  const Content c{5 * kInterval, 20 * kInterval, 6};
  for (double next : {5e6, 50e6}) {
    SCOPED_TRACE(next);
    QpRule rule = newQpRule(kRate, kFps, 1920, 1080);
    play(rule, c, 250);
    setQpRuleRate(rule, next);
    const std::vector<Coded> after = play(rule, c, 75);
    EXPECT_NEAR(rateOf(after, 25, 75, kFps), next, 0.1 * next);
  }
}

TEST(QpRule, FirstKeyframeIsGuessedFromTheSizeAndRate) {
  // Nothing coded yet: a dense 1080p keyframe fits 20 Mb/s at the finest
  // quantiser, not 2 Mb/s; a small picture fits 2 Mb/s.
  EXPECT_EQ(kBestQp, qpForFrame(newQpRule(20e6, 25, 1920, 1080), true));
  EXPECT_GT(qpForFrame(newQpRule(2e6, 25, 1920, 1080), true), kBestQp + 6);
  EXPECT_EQ(kBestQp, qpForFrame(newQpRule(2e6, 25, 320, 180), true));
  // A tiny rate at 2160p asks for the coarsest, and no more than that.
  EXPECT_EQ(kWorstQp, qpForFrame(newQpRule(1000, 25, 3840, 2160), true));
}

}  // namespace
