// Shared by every kernel file. Everything here has internal linkage: each
// file compiles its own copy with its own ISA flags, so no FMA instruction
// leaks into the baseline scalar path through a merged inline function.
#pragma once

#include "encoder/p010.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// NaN would pass the clamp and leave the video range; treat it as 0.
static inline float p010Clamp(float v) {
  if (v != v) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  if (v < 0.0f) v = 0.0f;
  return v;
}

static inline float p010Luma(const P010Params& p, float r, float g, float b) {
  float t = p.kg * g;
  t = std::fma(p.kr, r, t);
  return std::fma(p.kb, b, t);
}

static inline uint16_t p010LumaSample(float y) {
  float v = std::fma(876.0f, y, 64.0f);
  v = v + 0.5f;
  const int code = static_cast<int>(v);
  return static_cast<uint16_t>(code << 6);
}

static inline uint16_t p010ChromaSample(float c) {
  float v = std::fma(896.0f, c, 512.0f);
  v = v + 0.5f;
  int code = static_cast<int>(v);
  if (code < 64) code = 64;
  if (code > 960) code = 960;
  return static_cast<uint16_t>(code << 6);
}

static inline void p010LumaPixels(const P010Params& p, const float* row, uint16_t* out, int from, int to) {
  for (int x = from; x < to; ++x) {
    const float* px = row + 4 * static_cast<ptrdiff_t>(x);
    out[x] = p010LumaSample(p010Luma(p, p010Clamp(px[0]), p010Clamp(px[1]), p010Clamp(px[2])));
  }
}

// Pairs [from, to) of a chroma row; pair j covers columns 2j and 2j + 1.
static inline void p010ChromaPairs(const P010Params& p, const float* upper, const float* lower, uint16_t* out,
                                   int from, int to) {
  for (int j = from; j < to; ++j) {
    const ptrdiff_t x = 2 * static_cast<ptrdiff_t>(j);
    const ptrdiff_t xr = x + 1 < p.width ? x + 1 : x;
    const float* px[4] = {upper + 4 * x, upper + 4 * xr, lower + 4 * x, lower + 4 * xr};
    float cb = 0.0f, cr = 0.0f;
    for (const float* q : px) {
      const float r = p010Clamp(q[0]), g = p010Clamp(q[1]), b = p010Clamp(q[2]);
      const float y = p010Luma(p, r, g, b);
      const float d = b - y;
      cb = std::fma(d, p.sb, cb);
      const float e = r - y;
      cr = std::fma(e, p.sr, cr);
    }
    cb = cb * 0.25f;
    cr = cr * 0.25f;
    out[x] = p010ChromaSample(cb);
    out[x + 1] = p010ChromaSample(cr);
  }
}

// The rows of job i, turned upright. lumaLower is null for the last pair
// of an odd height, whose lower source row is its upper one again.
struct P010Rows {
  const float* upper;
  const float* lower;
  uint16_t* lumaUpper;
  uint16_t* lumaLower;
  uint16_t* chroma;
};

static inline bool p010Rows(const P010Params& p, size_t i, P010Rows& rows) {
  const ptrdiff_t y0 = 2 * static_cast<ptrdiff_t>(i);
  if (p.width < 1 || y0 >= p.height) return false;
  const bool two = y0 + 1 < p.height;
  rows.upper = p.src + (p.height - 1 - y0) * p.srcStride;
  rows.lower = two ? rows.upper - p.srcStride : rows.upper;
  rows.lumaUpper = p.luma + y0 * p.lumaStride;
  rows.lumaLower = two ? rows.lumaUpper + p.lumaStride : nullptr;
  rows.chroma = p.chroma + static_cast<ptrdiff_t>(i) * p.chromaStride;
  return true;
}

// One row of the pass-through. Streaming stores: nothing here reads the copy
// again, and they spare the memory bus the read of every line they write,
// which is most of what the copy costs when all cores share that bus.
static inline bool p010CopyRow(uint8_t* to, const float* from, int width) {
#if defined(__SSE2__)
  if ((reinterpret_cast<uintptr_t>(to) & 15) == 0) {
    float* out = reinterpret_cast<float*>(to);
    int x = 0;
    for (; x + 4 <= width; x += 4) {
      const __m128 a = _mm_loadu_ps(from + 4 * x), b = _mm_loadu_ps(from + 4 * x + 4);
      const __m128 c = _mm_loadu_ps(from + 4 * x + 8), d = _mm_loadu_ps(from + 4 * x + 12);
      _mm_stream_ps(out + 4 * x, a);
      _mm_stream_ps(out + 4 * x + 4, b);
      _mm_stream_ps(out + 4 * x + 8, c);
      _mm_stream_ps(out + 4 * x + 12, d);
    }
    for (; x < width; ++x) _mm_stream_ps(out + 4 * x, _mm_loadu_ps(from + 4 * x));
    return true;
  }
#endif
  std::memcpy(to, from, 16 * static_cast<size_t>(width));
  return false;
}

// The pass-through of job i's source rows, just before they are converted.
static inline void p010CopyRows(const P010Params& p, size_t i, const P010Rows& rows) {
  if (!p.copy) return;
  const ptrdiff_t upper = p.height - 1 - 2 * static_cast<ptrdiff_t>(i);
  bool streamed = p010CopyRow(p.copy + upper * p.copyRowBytes, rows.upper, p.width);
  if (rows.lumaLower) streamed |= p010CopyRow(p.copy + (upper - 1) * p.copyRowBytes, rows.lower, p.width);
#if defined(__SSE2__)
  // Streamed lines are ordered only by a fence: the job's end must publish them.
  if (streamed) _mm_sfence();
#else
  (void)streamed;
#endif
}

template <class LumaRow, class ChromaRow>
static inline void p010Job(const P010Params& p, size_t i, LumaRow lumaRow, ChromaRow chromaRow) {
  P010Rows rows;
  if (!p010Rows(p, i, rows)) return;
  p010CopyRows(p, i, rows);
  lumaRow(p, rows.upper, rows.lumaUpper);
  if (rows.lumaLower) lumaRow(p, rows.lower, rows.lumaLower);
  chromaRow(p, rows.upper, rows.lower, rows.chroma);
}

// Pixels [ox0, ox0 + count) of one shrunk row into out (RGBA floats), from
// the source rows of its block (rows[0] the top one, already clamped to the
// picture). Each component is summed along each row, then the rows, then
// scaled: the order every path keeps.
static inline void p010BoxPixels(const P010Params& p, const float* const* rows, float* out, int ox0, int count) {
  const int s = p.scale;
  const float k = s == 2 ? 0.25f : 0.0625f;
  for (int o = 0; o < count; ++o) {
    const int ox = ox0 + o;
    for (int c = 0; c < 4; ++c) {
      float v = 0.0f;
      for (int r = 0; r < s; ++r) {
        float h = 0.0f;
        for (int d = 0; d < s; ++d) {
          const int x = std::min(ox * s + d, p.srcWidth - 1);
          const float q = p010Clamp(rows[r][4 * static_cast<ptrdiff_t>(x) + c]);
          h = d ? h + q : q;
        }
        v = r ? v + h : h;
      }
      out[4 * o + c] = v * k;
    }
  }
}

// Job i of a shrinking conversion: the pass-through of the source rows it
// reads, then chunk by chunk the two shrunk rows on the stack, converted by
// the path's own job.
template <class Box, class Job>
static inline void p010ScaledJob(const P010Params& p, size_t i, Box box, Job job) {
  const int s = p.scale;
  const int y0 = 2 * static_cast<int>(i);
  if (p.width < 1 || y0 >= p.height) return;
  const bool two = y0 + 1 < p.height;
  auto sourceRow = [&](int pictureRow) {
    return p.src + (p.srcHeight - 1 - std::min(pictureRow, p.srcHeight - 1)) * p.srcStride;
  };
  if (p.copy) {
    bool streamed = false;
    for (int y = y0 * s; y < std::min((y0 + 2) * s, p.srcHeight); ++y)
      streamed |= p010CopyRow(p.copy + (p.srcHeight - 1 - y) * p.copyRowBytes, sourceRow(y), p.srcWidth);
#if defined(__SSE2__)
    if (streamed) _mm_sfence();
#else
    (void)streamed;
#endif
  }
  const float* upper[4];
  const float* lower[4];
  for (int k = 0; k < s; ++k) {
    upper[k] = sourceRow(y0 * s + k);
    lower[k] = sourceRow((y0 + 1) * s + k);
  }
  constexpr int kChunk = 128;  // even: no chroma pair is split
  alignas(32) float rows[2][4 * kChunk];
  for (int x0 = 0; x0 < p.width; x0 += kChunk) {
    const int n = std::min(kChunk, p.width - x0);
    box(p, upper, rows[0], x0, n);
    if (two) box(p, lower, rows[1], x0, n);
    P010Params q = p;
    q.scale = 1;
    q.copy = nullptr;
    q.width = n;
    q.height = two ? 2 : 1;
    // Bottom-up like any source: row 0 is the lower picture row.
    q.src = two ? rows[1] : rows[0];
    q.srcStride = rows[0] - rows[1];
    q.luma = p.luma + y0 * p.lumaStride + x0;
    q.chroma = p.chroma + static_cast<ptrdiff_t>(i) * p.chromaStride + x0;
    job(q, 0);
  }
}

void p010RowPairScalar(const P010Params& p, size_t i);
#if defined(HALVEX_P010_X86)
void p010RowPairSse4Fma(const P010Params& p, size_t i);
void p010RowPairAvx2Fma(const P010Params& p, size_t i);
#endif
#if defined(__aarch64__)
void p010RowPairNeon(const P010Params& p, size_t i);
#endif
