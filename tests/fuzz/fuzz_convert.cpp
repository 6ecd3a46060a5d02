// Conversion kernels over arbitrary sizes, strides and float bit patterns:
// every path must match scalar bit for bit, stay in the legal code range,
// read only the picture (the source sits in an exact-size allocation so
// ASan sees any stray read) and leave the bytes after each row alone.
#include "encoder/p010.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr uint16_t kSentinel = 0xA5A5;  // low six bits set: never a legal sample

// Once the bytes run out each read gives 0, so a short input still decodes to a complete,
// repeatable test case.
struct Input {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  uint8_t byte() { return at < n ? p[at++] : 0; }
  uint16_t u16() { return uint16_t(byte() | byte() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
};

float bitsToFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// The last three undo the luma scaling: (502.5 - 64) / 876 leads back to about 502.5, where a
// single different rounding changes the code.
const float kSpecials[] = {
    0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f,
    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
    bitsToFloat(0x7f800001u),  // signalling NaN
    bitsToFloat(0xffa00000u),  // negative signalling NaN
    std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
    std::numeric_limits<float>::min(), std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
    std::nextafter(1.0f, 2.0f), std::nextafter(1.0f, 0.0f), std::nextafter(0.0f, 1.0f),
    // Values whose codes sit right at a rounding edge.
    (502.5f - 64.0f) / 876.0f, (64.5f - 64.0f) / 876.0f, (939.5f - 64.0f) / 876.0f,
};
constexpr size_t kSpecialCount = sizeof kSpecials / sizeof kSpecials[0];

// One float drawn from the input in the chosen mode.
float nextFloat(Input& in, int mode) {
  // Mode 3 draws a fresh choice for each float, so one picture mixes raw bit patterns, plain
  // values and specials.
  if (mode == 3) mode = in.byte() % 3;
  switch (mode) {
    case 0:
      return bitsToFloat(in.u32());
    // The 16 bits map 0 to -0.25 and 65535 to 1.25, so both clamps get work as well.
    case 1:
      // Mostly inside the signal range, where rounding differences show.
      return float(in.u16()) * (1.5f / 65535.0f) - 0.25f;
    default: {
      // One byte gives the entry and, in its top bit, a step of one float towards zero: 140 % 23
      // is 2, so 1.0f becomes the largest float below 1.
      const uint8_t b = in.byte();
      const float base = kSpecials[b % kSpecialCount];
      return (b & 0x80) ? std::nextafter(base, 0.0f) : base;
    }
  }
}

// A kept copy of one path's output, padding included, for the comparisons once all paths have run.
// Strides count uint16_t samples, not bytes.
struct Planes {
  ptrdiff_t lumaStride, chromaStride;
  std::vector<uint16_t> luma, chroma;
};

// Exact-size heap block, so ASan flags any access outside it.
template <class T>
struct Block {
  T* p;
  size_t n;
  explicit Block(size_t count) : p(static_cast<T*>(std::malloc(count ? count * sizeof(T) : 1))), n(count) {}
  ~Block() { std::free(p); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

// The formulas written out once more, independent of the kernels; NaN
// counts as 0 as the kernels document.
float clampUnit(float v) {
  // Comparisons with NaN are false, so without this test a NaN would pass both limits below and
  // reach the int conversion in quantise.
  if (v != v) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  if (v < 0.0f) v = 0.0f;
  return v;
}

float lumaOf(const P010Params& p, const float* px) {
  const float r = clampUnit(px[0]), g = clampUnit(px[1]), b = clampUnit(px[2]);
  // Green comes first, then red and blue are added with one rounding each. Results are compared
  // bit for bit, so another order, or a separate multiply and add, could change the code.
  float t = p.kg * g;
  t = std::fma(p.kr, r, t);
  return std::fma(p.kb, b, t);
}

unsigned quantise(float c, float scale, float offset, int lo, int hi) {
  // Adding 0.5 and truncating rounds to nearest, as the values passed in are not negative. Luma
  // 0.5 gives 876 * 0.5 + 64 = 502, then 502.5, code 502 and, shifted into the top ten bits,
  // 0x7d80.
  float v = std::fma(scale, c, offset);
  v = v + 0.5f;
  int code = int(v);
  if (code < lo) code = lo;
  if (code > hi) code = hi;
  return unsigned(code) << 6;
}

const float* pixelAt(const P010Params& p, int x, int row) {
  return p.src + row * p.srcStride + 4 * ptrdiff_t(x);
}

[[noreturn]] void fail(const char* what, P010Path path, int w, int h, long long x, long long y, unsigned got,
                       unsigned want) {
  std::fprintf(stderr, "conversion: %s on path %s, %dx%d at (%lld, %lld): 0x%04x, expected 0x%04x\n", what,
               p010PathName(path), w, h, x, y, got, want);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const int width = 1 + in.u16() % 300;
  const int height = 1 + in.byte() % 64;
  const uint8_t flags = in.byte();
  const int srcPad = in.byte() % 41;  // floats, so rows need not be 16-byte aligned
  const int lumaPad = in.byte() % 9;
  const int chromaPad = in.byte() % 9;
  const bool negative = flags & 1;
  const bool rec2100 = flags & 2;
  const int mode = (flags >> 2) & 3;

  // Bottom row at src; with a negative stride the rows run downwards in memory.
  const ptrdiff_t rowFloats = 4 * ptrdiff_t(width) + srcPad;
  // The last row in memory has no padding, so reading past its pixels leaves the block. Width 3,
  // height 2 and padding 5 give 17 + 12 = 29 floats.
  const size_t total = size_t(height - 1) * rowFloats + 4 * size_t(width);
  Block<float> source(total);
  for (size_t k = 0; k < total; ++k) source.p[k] = 0.0f;
  // The rest of the input fills the pixels in memory order, cycling if short.
  const size_t pixelStart = in.at;
  for (size_t k = 0; k < total; ++k) {
    // Start again at the first pixel byte. If the header used up the whole input there is none,
    // and the picture stays at the zeros set above.
    if (in.at >= in.n) in.at = pixelStart;
    if (in.at >= in.n) break;
    source.p[k] = nextFloat(in, mode);
  }
  const float* src = negative ? source.p + size_t(height - 1) * rowFloats : source.p;
  const ptrdiff_t srcStride = negative ? -rowFloats : rowFloats;

  P010Params params{};
  params.src = src;
  params.srcStride = srcStride;
  params.width = width;
  params.height = height;
  p010SetCoefficients(params, rec2100 ? 0.2627f : 0.2126f, rec2100 ? 0.0593f : 0.0722f);

  const int pairs = (width + 1) / 2, chromaRows = (height + 1) / 2;
  std::vector<Planes> results;
  const std::vector<P010Path> paths = p010Paths();
  for (P010Path path : paths) {
    Planes out;
    out.lumaStride = width + lumaPad;
    out.chromaStride = 2 * pairs + chromaPad;
    // The padding of the last row belongs to the block, so a write there is caught by the sentinel
    // check and not by ASan.
    Block<uint16_t> luma(size_t(out.lumaStride) * height);
    Block<uint16_t> chroma(size_t(out.chromaStride) * chromaRows);
    for (size_t k = 0; k < luma.n; ++k) luma.p[k] = kSentinel;
    for (size_t k = 0; k < chroma.n; ++k) chroma.p[k] = kSentinel;
    params.luma = luma.p;
    params.lumaStride = out.lumaStride;
    params.chroma = chroma.p;
    params.chromaStride = out.chromaStride;
    for (int i = 0; i < chromaRows; ++i) p010RowPairWith(path, params, size_t(i));

    for (int y = 0; y < height; ++y)
      for (ptrdiff_t x = 0; x < out.lumaStride; ++x) {
        // A sample the path never wrote still holds the sentinel, whose low six bits are not zero,
        // so the range check finds gaps too.
        const uint16_t v = luma.p[y * out.lumaStride + x];
        if (x >= width) {
          if (v != kSentinel) fail("luma padding written", path, width, height, x, y, v, kSentinel);
        } else if ((v & 63) || (v >> 6) < 64 || (v >> 6) > 940) {
          fail("luma sample out of range", path, width, height, x, y, v, 0);
        }
      }
    for (int y = 0; y < chromaRows; ++y)
      for (ptrdiff_t x = 0; x < out.chromaStride; ++x) {
        const uint16_t v = chroma.p[y * out.chromaStride + x];
        if (x >= 2 * pairs) {
          if (v != kSentinel) fail("chroma padding written", path, width, height, x, y, v, kSentinel);
        } else if ((v & 63) || (v >> 6) < 64 || (v >> 6) > 960) {
          fail("chroma sample out of range", path, width, height, x, y, v, 0);
        }
      }
    out.luma.assign(luma.p, luma.p + luma.n);
    out.chroma.assign(chroma.p, chroma.p + chroma.n);
    results.push_back(std::move(out));
  }

  // paths[0] is scalar, the reference for the others.
  const Planes& ref = results[0];
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Output row 0 is the top of the picture while source row 0 is the bottom, hence the flip.
      const unsigned want = quantise(lumaOf(params, pixelAt(params, x, height - 1 - y)), 876.0f, 64.0f, 0, 1 << 10);
      const unsigned got = ref.luma[y * ref.lumaStride + x];
      if (got != want) fail("luma differs from the formula", paths[0], width, height, x, y, got, want);
    }
  for (int i = 0; i < chromaRows; ++i) {
    // An odd last row or column is used twice. With height 5 and i = 2, upper is 0 and row 5 does
    // not exist, so lower is 0 as well.
    const int upper = height - 1 - 2 * i, lower = 2 * i + 1 < height ? upper - 1 : upper;
    for (int j = 0; j < pairs; ++j) {
      const int x = 2 * j, xr = x + 1 < width ? x + 1 : x;
      // The order of the four pixels is part of the reference, since float sums depend on it.
      const float* px[4] = {pixelAt(params, x, upper), pixelAt(params, xr, upper), pixelAt(params, x, lower),
                            pixelAt(params, xr, lower)};
      float cb = 0.0f, cr = 0.0f;
      for (const float* q : px) {
        const float yv = lumaOf(params, q);
        const float d = clampUnit(q[2]) - yv;
        cb = std::fma(d, params.sb, cb);
        const float e = clampUnit(q[0]) - yv;
        cr = std::fma(e, params.sr, cr);
      }
      cb = cb * 0.25f;
      cr = cr * 0.25f;
      const unsigned wantCb = quantise(cb, 896.0f, 512.0f, 64, 960);
      const unsigned wantCr = quantise(cr, 896.0f, 512.0f, 64, 960);
      const unsigned gotCb = ref.chroma[i * ref.chromaStride + x], gotCr = ref.chroma[i * ref.chromaStride + x + 1];
      if (gotCb != wantCb) fail("Cb differs from the formula", paths[0], width, height, j, i, gotCb, wantCb);
      if (gotCr != wantCr) fail("Cr differs from the formula", paths[0], width, height, j, i, gotCr, wantCr);
    }
  }
  // Strides depend only on the width and the padding, so all paths have equal plane sizes and one
  // index fits both; the padding is compared along with the samples.
  for (size_t k = 1; k < results.size(); ++k) {
    const Planes& got = results[k];
    for (size_t s = 0; s < ref.luma.size(); ++s)
      if (got.luma[s] != ref.luma[s])
        fail("luma differs from scalar", paths[k], width, height, s % ref.lumaStride, s / ref.lumaStride,
             got.luma[s], ref.luma[s]);
    for (size_t s = 0; s < ref.chroma.size(); ++s)
      if (got.chroma[s] != ref.chroma[s])
        fail("chroma differs from scalar", paths[k], width, height, s % ref.chromaStride, s / ref.chromaStride,
             got.chroma[s], ref.chroma[s]);
  }
  return 0;
}
