// Linux-only test knobs of the VideoToolbox stand-in. They exist only in its
// test variant (the halvex_vt_knobs objects, which programs that include this
// header link); the plug-in's session has none. tests/plugin/check_no_knobs.sh
// checks the bundle for every function declared here.
#pragma once

#include <cstdint>

#include "platform/videotoolbox/vt_testing.h"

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

// x265 encoders opened so far by all sessions of the process.
uint64_t x265OpensMade();

// Frames that wait in the session's queue (not started, not dropped).
int framesWaiting(VTCompressionSessionRef session);
// The same, summed over every session of the process.
int framesWaitingInAllSessions();

// Process-wide: sessions created from now on use this; null restores the choice.
void overrideX265Tuning(const X265Tuning* tuning);

}  // namespace halvex::vt
