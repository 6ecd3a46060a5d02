// HEVC Main 10 encoder: float RGBA frames in, length-prefixed access units out
// through the output callable, on the platform's compression session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "policy/colorspace.h"
#include "policy/stream_policy.h"

// 4:2:0 codes even sizes only: an odd width or height is coded one larger,
// the padding repeating the last column or row, and that is what receivers
// decode.
constexpr int qzCodedSide(int side) { return side + (side & 1); }

// How much a frame of this size is shrunk for a Stream Size index (0 Full,
// 1 Half, 2 Quarter; others act as 0): 1, 2 or 4.
int qzStreamScale(int width, int height, int streamSize);

struct EncoderConfig {
  int width = 0;   // the host's frame
  int height = 0;
  int scale = 1;   // 1, 2 or 4: the stream is the frame shrunk by this (qzStreamScale)
  double fps = kQZDefaultFrameRate;  // rate-control hint
  Colorspace colorspace = Colorspace::Rec709;
  int bitrate = 16'000'000;     // bits per second
};

struct EncoderImpl;
typedef struct OpaqueVTCompressionSession* VTCompressionSessionRef;

// The settings every encoder gives its compression session, in order: real
// time, Main 10, no reordering, bitrate, frame rate, a keyframe at least every
// 2 s, the colour tags of config.colorspace. Benches share them.
void configureCompressionSession(VTCompressionSessionRef session, const EncoderConfig& config);

class Encoder {
public:
  // data is valid only during the call; it runs on an encoder thread.
  using Output = std::function<void(const uint8_t* data, size_t size, bool keyframe, uint64_t pts)>;

  // Read ok afterwards: false when the pool or the session could not be made.
  // With sessionNow false only the pool is made (ok tells whether it was):
  // frames are converted and kept as the last frame, but nothing is encoded
  // until openSession and then startSession have succeeded.
  // poolFrom: an encoder whose buffers, when of the same size, are shared.
  Encoder(const EncoderConfig& config, Output output, bool sessionNow = true, const Encoder* poolFrom = nullptr);
  // Delivers the frames still queued to output before it returns.
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The size of the stream: the frame shrunk by config.scale.
  int streamWidth() const;
  int streamHeight() const;

  // rgba: first row in memory is the bottom row; 16 bytes per pixel. Frames of
  // another size than config's, or wider than kQZMaxFrameWidth, are ignored. With copyTo set, the
  // conversion jobs also copy each source row r to copyTo + r * copyRowBytes
  // (which must not overlap the source). True when the frame was converted,
  // so copyTo has been written; false leaves copyTo untouched.
  bool submitFloatRGBA(const float* rgba, int rowBytes, int width, int height, void* copyTo = nullptr,
                       int copyRowBytes = 0);
  // Builds the compression session of an encoder made without one: the slow
  // part, for a thread other than the one that submits. Callable once; a
  // bitrate set meanwhile is applied. False when the session failed (logged).
  bool openSession();
  // Frames are encoded from now on; the owner calls it once receivers have
  // been told what they are about to get. False without an open session.
  bool startSession();
  // Encodes the last converted frame again with a new timestamp.
  void resubmitLast();
  // The next encoded frame is a keyframe.
  void forceKeyframe();
  bool hasLastFrame();
  void setBitrate(int bitsPerSecond);

private:
  std::unique_ptr<EncoderImpl> impl;

public:
  EncoderConfig config;
  bool ok = false;
};
