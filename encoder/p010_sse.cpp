// 4-lane path: SSE4.1 with FMA (compiled with -msse4.1 -mfma).
#if defined(__x86_64__) || defined(__i386__)

#include "encoder/p010_x86.h"

// Runs the shared 4-lane steps along each row and hands the remaining pixels to the scalar
// helpers, with p010Job choosing the rows.
static void lumaRow(const P010Params& p, const float* row, uint16_t* out) {
  const P010Vec4 k = p010Vec4(p);
  int x = 0;
  for (; x + 4 < p.width; x += 4) p010Luma4Step(k, row + 4 * static_cast<ptrdiff_t>(x), out + x);
  p010LumaPixels(p, row, out, x, p.width);
}

static void chromaRow(const P010Params& p, const float* upper, const float* lower, uint16_t* out) {
  const P010Vec4 k = p010Vec4(p);
  const int pairs = (p.width + 1) / 2;
  int j = 0;
  // Always leaves one to four pairs to p010ChromaPairs, which repeats the last column when the
  // width is odd.
  for (; j + 4 < pairs; j += 4) {
    const ptrdiff_t at = 8 * static_cast<ptrdiff_t>(j);
    p010Chroma4Step(k, upper + at, lower + at, out + 2 * j);
  }
  p010ChromaPairs(p, upper, lower, out, j, pairs);
}

static void rowPair(const P010Params& p, size_t i) { p010Job(p, i, lumaRow, chromaRow); }

void p010RowPairSse4Fma(const P010Params& p, size_t i) {
  // rowPair sees only scale 1 here, on rows already shrunk.
  if (p.scale > 1) return p010ScaledJob(p, i, p010BoxPixels, rowPair);
  rowPair(p, i);
}

#endif
