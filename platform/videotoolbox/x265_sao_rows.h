// x265 3.5 gives a frame thread's SAO rows back at close only when the last
// frame that thread coded used SAO, so with SAO off every close loses them
// (about 0.4 MiB a frame thread at 1080p). Where x265 is linked into the
// bundle, its SAO set-up and tear-down are wrapped (--wrap): the blocks each
// SAO object allocates are written down while it is made and crossed out when
// x265 destroys it, and what a close leaves behind is freed here.
#pragma once

namespace halvex::vt {

// Whether this build tracks the rows, so that SAO may be off.
bool x265SaoRowsTracked();

// For the life of one x265_encoder_open on this thread: the SAO objects it
// makes belong to owner.
class SaoRowsOwner {
 public:
  explicit SaoRowsOwner(const void* owner);
  ~SaoRowsOwner();
  SaoRowsOwner(const SaoRowsOwner&) = delete;
  SaoRowsOwner& operator=(const SaoRowsOwner&) = delete;

 private:
  const void* previous_;
};

// After x265_encoder_close: frees what owner's SAO objects still hold.
void releaseSaoRows(const void* owner);

}  // namespace halvex::vt
