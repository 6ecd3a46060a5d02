#include "platform/videotoolbox/frame_qp.h"

#include <algorithm>
#include <cmath>

namespace halvex::vt {

namespace {

// What may be sent ahead of the rate.
constexpr double kBufferSeconds = 0.5;
// Other frames keep the bucket this full at most, the rest being a
// keyframe's room, and pay back what they are past it over half a second.
constexpr double kOtherFill = 0.4;
constexpr double kKeyFill = 0.9;
constexpr double kPaybackSeconds = 0.5;
// A keyframe whose last one does not fit its room at that quantiser is
// guessed from it at a coarser one, where a wrong curve errs the most: it
// aims at half the room, so that twice the guess still fits.
constexpr double kKeyShareOfRoom = 0.5;
// No frame gets less than this share of an interval's bits: a keyframe's
// debt is paid over several frames, not by one ruined one.
constexpr double kLeastShare = 0.3;
// Guesses before a frame of the kind is coded: a keyframe of dense detail,
// and an other frame a quarter of the keyframe.
constexpr double kKeyBitsPerPixel = 4.0;  // at kBestQp
constexpr double kOtherOfKey = 0.25;
// Other frames' expectation follows each coded one halfway, and by at most
// twice itself: a noisy picture does not throw the quantiser from frame to
// frame, and a cut, whose first frame costs what a keyframe does and whose
// next ones do not, does not throw away the half second after it.
constexpr double kFollow = 0.5;
constexpr double kMostRise = 2.0;
// The most an other frame's quantiser falls from the last one's: a finer
// frame after a coarse one codes its reference's errors as well. A keyframe
// falls half the way to what its guess allows.
constexpr int kMostFall = 2;

// x265's coded size about halves for every 6 steps of quantiser.
constexpr double kStepsPerHalving = 6.0;
double qpStepsFor(double ratio) { return kStepsPerHalving * std::log2(ratio); }
double ratioForQpSteps(double steps) { return std::exp2(steps / kStepsPerHalving); }

double budget(const QpRule& rule, bool keyframe) {
  const double drain = rule.bitrate / rule.fps;
  const double buffer = rule.bitrate * kBufferSeconds;
  const double least = kLeastShare * drain;
  if (keyframe) return std::max(kKeyFill * buffer - rule.fullness + drain, least);
  const double ahead = rule.fullness - kOtherFill * buffer;
  double bits = drain - ahead / (kPaybackSeconds * rule.fps);
  bits = std::min(bits, buffer - rule.fullness + drain);  // never past the brim
  return std::max(bits, least);
}

}  // namespace

QpRule newQpRule(double bitrate, double fps, int codedWidth, int codedHeight) {
  QpRule rule;
  rule.fps = fps > 0 ? fps : 30.0;
  rule.pixels = std::max(1.0, double(codedWidth) * double(codedHeight));
  setQpRuleRate(rule, bitrate);
  return rule;
}

void setQpRuleRate(QpRule& rule, double bitrate) { rule.bitrate = std::max(1.0, bitrate); }

int qpForFrame(const QpRule& rule, bool keyframe) {
  const int kind = keyframe ? 1 : 0;
  double expected = rule.bestBits[kind];
  if (expected <= 0)
    expected = rule.bestBits[1] > 0 ? rule.bestBits[1] * kOtherOfKey
                                    : rule.pixels * kKeyBitsPerPixel * (keyframe ? 1.0 : kOtherOfKey);
  // Just under an integer is that integer: the next step up is not needed.
  auto qpFor = [&](double bits) { return kBestQp + int(std::ceil(qpStepsFor(expected / bits) - 1e-6)); };
  int qp = qpFor(budget(rule, keyframe));
  if (!keyframe && rule.othersCoded > 1) qp = std::max(qp, rule.qp[0] - kMostFall);
  if (keyframe && rule.bestBits[1] > 0) {
    if (qp <= rule.qp[1])
      qp = rule.qp[1] - (rule.qp[1] - qp + 1) / 2;
    else
      qp = qpFor(kKeyShareOfRoom * budget(rule, true));
  }
  return std::clamp(qp, kBestQp, kWorstQp);
}

void qpRuleCoded(QpRule& rule, bool keyframe, int qp, double bits) {
  const int kind = keyframe ? 1 : 0;
  const double best = std::max(bits, 1.0) * ratioForQpSteps(qp - kBestQp);
  double& expected = rule.bestBits[kind];
  expected = keyframe || expected <= 0 ? best : expected + kFollow * (std::min(best, kMostRise * expected) - expected);
  rule.qp[kind] = qp;
  if (!keyframe) ++rule.othersCoded;
  rule.fullness = std::max(0.0, rule.fullness + bits - rule.bitrate / rule.fps);
}

}  // namespace halvex::vt
