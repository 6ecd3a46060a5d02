// The quantiser of each frame the session gives x265, chosen from the sizes
// of the frames before it. x265's own rate control estimates every frame's
// cost on a half-size copy before coding it, on the calling thread while its
// pool waits: about 2 ms of a 1080p frame's 10. Here x265 codes at the
// quantiser it is told, the finest one unless the stream's rate would be
// overrun, and the rate is kept as a leaky bucket of half a second.
#pragma once

namespace halvex::vt {

// x265's scale. The finest gives the bench's panning texture 58.7 dB PSNR-Y
// at 1080p in 4.5 Mb/s, where x265's CRF 12 gave it 57.7 in 5.2.
constexpr int kBestQp = 4;
constexpr int kWorstQp = 51;

struct QpRule {
  double bitrate = 0;  // bits per second the stream keeps to
  double fps = 30;     // frames per second it drains at
  double pixels = 0;   // coded luma samples of a frame
  double fullness = 0; // bits sent ahead of the rate now
  // Of each kind, [0] other frames, [1] keyframes: what a frame is expected
  // to take at kBestQp (0: none coded yet), and the last one's quantiser.
  double bestBits[2] = {0, 0};
  int qp[2] = {kBestQp, kBestQp};
  int othersCoded = 0;  // the first is a guess from the keyframe
};

QpRule newQpRule(double bitrate, double fps, int codedWidth, int codedHeight);
// A new rate, from the next frame on; what was sent stays sent.
void setQpRuleRate(QpRule& rule, double bitrate);
// The quantiser for the next frame.
int qpForFrame(const QpRule& rule, bool keyframe);
// A frame came out of x265: its kind, its quantiser and its size in bits.
void qpRuleCoded(QpRule& rule, bool keyframe, int qp, double bits);

}  // namespace halvex::vt
