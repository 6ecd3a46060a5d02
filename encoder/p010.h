// Float RGBA (bottom-up) to 10-bit 4:2:0 biplanar video range ("x420"),
// one job per pair of luma rows so the caller can run the jobs in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Filled once per conversion, only read by the jobs.
struct P010Params {
  const float* src;        // bottom-left pixel; row r starts r * srcStride floats after it
  ptrdiff_t srcStride;     // row distance in floats (rowBytes / 4), may be negative
  uint16_t* luma;          // plane 0, row 0 is the top of the picture
  ptrdiff_t lumaStride;    // in samples
  uint16_t* chroma;        // plane 1, Cb Cr pairs
  ptrdiff_t chromaStride;  // in samples
  int height;  // of the planes: the picture streamed
  int width;
  float kr, kg, kb, sb, sr;
  // Above 1 (2 or 4), the planes are the source shrunk by this: each pixel
  // the average of a scale x scale block of clamped source pixels, the last
  // blocks of an odd size filled out by repeating the edge. The source is
  // then srcWidth x srcHeight; height and width are the shrunk sizes
  // (p010ScaledSide). Job i reads the source rows of its two picture rows,
  // once, and shrinks them in a small buffer on its stack.
  int scale = 1;
  int srcWidth = 0, srcHeight = 0;
  // When set, each job first copies the source rows it reads to here (row r
  // at r * copyRowBytes, which may be negative): the host's pass-through,
  // done while the rows are in cache. Must not overlap the source.
  uint8_t* copy = nullptr;
  ptrdiff_t copyRowBytes = 0;
};

// A side of the picture shrunk by scale (1, 2 or 4): a partial last block counts.
constexpr int p010ScaledSide(int side, int scale) { return scale > 1 ? (side + scale - 1) / scale : side; }

// Derives kg, sb and sr from kr and kb in single precision.
void p010SetCoefficients(P010Params& params, float kr, float kb);

// Job i (0 <= i < (height + 1) / 2): luma rows 2i and 2i + 1 and chroma
// row i (and their copy, when asked), on the fastest path this CPU supports.
void p010RowPair(const P010Params& params, size_t i);

// The kernels; every one gives the same codes as scalar.
enum class P010Path { scalar, sse4Fma, avx2Fma, neon };

const char* p010PathName(P010Path path);
// Paths this build and this CPU can run, scalar first.
std::vector<P010Path> p010Paths();
// The path p010RowPair uses.
P010Path p010BestPath();
// A path that is not in p010Paths() runs as scalar.
void p010RowPairWith(P010Path path, const P010Params& params, size_t i);
