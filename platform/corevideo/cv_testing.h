// Linux-only knobs of the CoreVideo stand-in for tests and fault injection.
// Not part of CoreVideo: system code never includes this header. They exist
// only in the stand-in's test variant (the halvex_cv_knobs objects, which
// programs that include this header link); the plug-in's pools have none.
// tests/plugin/check_no_knobs.sh checks the bundle for every function
// declared here.
#pragma once

#include <cstddef>

#include "platform/corevideo/CoreVideo.h"

namespace halvex::cv {

// Buffers a pool hands out at once when the caller gives no threshold.
inline constexpr size_t kDefaultPoolBufferCap = 16;

// Sets the cap of one pool (buffers out at once without a threshold).
void setPoolBufferCap(CVPixelBufferPoolRef pool, size_t cap);
// Buffers of the pool currently out / allocated in total (out + free).
size_t poolBuffersInUse(CVPixelBufferPoolRef pool);
size_t poolBuffersAllocated(CVPixelBufferPoolRef pool);

// Process-wide: the next n calls of CVPixelBufferPoolCreate fail with
// kCVReturnAllocationFailed; the next n pool buffer requests (any pool) fail
// with kCVReturnPoolAllocationFailed and a NULL buffer. 0 disarms.
void failNextPoolCreates(int n);
void failNextPoolAllocations(int n);
// Process-wide: no pool, existing or later, hands out more than cap buffers
// at once, whatever its own cap or the caller's threshold (requests beyond it
// fail as at the cap). 0 lifts the limit.
void limitPoolBuffers(size_t cap);

}  // namespace halvex::cv
