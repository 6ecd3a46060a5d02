// Linux-only parts of the VideoToolbox stand-in that tests and benchmarks
// share with it: the x265 set-up. Not part of VideoToolbox: system code never
// includes this header. The test knobs are in vt_knobs.h.
#pragma once

#include <x265.h>

#include "platform/videotoolbox/VideoToolbox.h"

namespace halvex::vt {

// How x265 is spread over the CPUs.
struct X265Tuning {
  int pool = 1;          // worker threads
  int ctu = 32;          // 16, 32 or 64
  int minCu = 0;         // the smallest CU; 0: the preset's (16)
  int slices = 1;        // more than 1 delays output by a frame
  int frameThreads = 1;  // F > 1: a frame comes out F frames later
};
// What a session picks for a size and rate on this many usable CPUs, for
// this many frame threads (a session starts on one; frame_threads.h).
X265Tuning chooseX265Tuning(int codedWidth, int codedHeight, double fps, int cpus, int frameThreads = 1);

// The x265 set-up a session uses, for comparisons against raw libx265.
// codedWidth and codedHeight are even; tags are H.273 codes (2 = unspecified).
struct X265Settings {
  int codedWidth = 0, codedHeight = 0;
  double fps = 30.0;
  int bitrate = 0;  // bits per second
  int colorPrimaries = 2, transferCharacteristics = 2, matrixCoeffs = 2;
  int chromaLocation = -1;  // H.273 chroma_sample_loc_type; -1 not signalled
  bool tuned = false;  // else chooseX265Tuning for the usable CPUs
  X265Tuning tuning;
};
// The Main 10 table of libx265 (x265_api_get(10)); null when missing.
const x265_api* x265Main10();
// A parameter set for an encoder opened with api->encoder_open; free it with
// api->param_free. Null on failure.
x265_param* newX265Param(const X265Settings& settings);

}  // namespace halvex::vt
