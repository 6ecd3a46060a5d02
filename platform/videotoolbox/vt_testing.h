// Linux-only knobs of the VideoToolbox stand-in for tests and benchmarks.
// Not part of VideoToolbox: system code never includes this header.
#pragma once

#include <x265.h>

#include "platform/videotoolbox/VideoToolbox.h"

namespace halvex::vt {

// Process-wide: the next n frames that any session delivers come out in this
// shape instead of the normal one. 0 disarms.
enum class OutputShape {
  noAttachments,             // sample without an attachments array
  invalidTime,               // sample whose presentation time is kCMTimeInvalid
  uncountableParameterSets,  // format description refusing the count query
  noDataBuffer,              // sample without a data buffer
  encoderError,              // status kVTVideoEncoderMalfunctionErr, no sample
};
void shapeNextOutputs(OutputShape shape, int n);

// Process-wide: the next n VTCompressionSessionEncodeFrame calls queue nothing
// and return status. 0 disarms.
void failNextEncodes(int n, OSStatus status);

// Process-wide: the next n VTCompressionSessionCreate calls with valid
// arguments create nothing and return status. 0 disarms.
void failNextSessionCreates(int n, OSStatus status);

// Output callbacks made so far by all sessions of the process (each frame
// has one: coded, failed or dropped).
uint64_t callbacksMade();

// Frames that wait in the session's queue (not started, not dropped).
int framesWaiting(VTCompressionSessionRef session);
// The same, summed over every session of the process.
int framesWaitingInAllSessions();

// How x265 is spread over the CPUs.
struct X265Tuning {
  int pool = 1;          // worker threads
  int ctu = 32;          // 16, 32 or 64
  int slices = 1;        // more than 1 delays output by a frame
  int frameThreads = 1;  // F > 1: a frame comes out F frames later
};
// What a session picks for a size and rate on this many usable CPUs, for
// this many frame threads (a session starts on one; frame_threads.h).
X265Tuning chooseX265Tuning(int codedWidth, int codedHeight, double fps, int cpus, int frameThreads = 1);
// Process-wide: sessions created from now on use this; null restores the choice.
void overrideX265Tuning(const X265Tuning* tuning);

// The x265 set-up a session uses, for comparisons against raw libx265.
// codedWidth and codedHeight are even; tags are H.273 codes (2 = unspecified).
struct X265Settings {
  int codedWidth = 0, codedHeight = 0;
  double fps = 30.0;
  int bitrate = 0;  // bits per second
  int colorPrimaries = 2, transferCharacteristics = 2, matrixCoeffs = 2;
  bool tuned = false;  // else chooseX265Tuning for the usable CPUs
  X265Tuning tuning;
};
// The Main 10 table of libx265 (x265_api_get(10)); null when missing.
const x265_api* x265Main10();
// A parameter set for an encoder opened with api->encoder_open; free it with
// api->param_free. Null on failure.
x265_param* newX265Param(const X265Settings& settings);
// The rate control for a target; also what a live bitrate change applies.
void setX265Rate(x265_param* param, int bitrate);

}  // namespace halvex::vt
