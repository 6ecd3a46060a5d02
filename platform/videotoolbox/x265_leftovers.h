// What x265 3.5 loses at close, given back where x265 is linked into the
// bundle and its functions can be wrapped (--wrap):
// - a frame thread's SAO rows, given back at close only when the last frame
//   that thread coded used SAO, so with SAO off every close loses them (about
//   0.4 MiB a frame thread at 1080p). The blocks each SAO object allocates
//   are written down while it is made and crossed out when x265 destroys it;
// - one of the three parameter records x265_encoder_open allocates, which
//   nothing frees (1,168 bytes an encoder). The records an open allocates are
//   written down and crossed out as x265 frees them.
// What a close leaves behind is freed here.
#pragma once

#include <x265.h>

namespace halvex::vt {

// Whether this build tracks them, so that SAO may be off.
bool x265LeftoversTracked();

// api->encoder_open, with the SAO objects and parameter records it makes
// written down as owner's.
x265_encoder* openX265Encoder(const x265_api* api, x265_param* param, const void* owner);

// After x265_encoder_close, or an open that failed: frees what x265 still
// holds of owner's (SAO rows, parameter records).
void releaseX265Leftovers(const void* owner);

}  // namespace halvex::vt
