// Stream Size: the conversion that shrinks by 2 or 4 as it goes. Every path
// must give, code for code, the plain conversion of a reference shrink (the
// clamped source averaged over each block, edges repeated for odd sizes),
// and the pass-through copy must still cover every source row once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "encoder/p010.h"

static void PrintTo(P010Path path, std::ostream* os) { *os << p010PathName(path); }

namespace {

constexpr uint16_t kSentinel = 0xA5A5;

struct Source {
  int width, height;
  ptrdiff_t stride;  // floats; rows bottom-up
  std::vector<float> data;
  Source(int w, int h) : width(w), height(h), stride(4 * w + 3), data(size_t(stride) * h, 0.0f) {}
  float* row(int r) { return data.data() + r * stride; }
};

struct Planes {
  ptrdiff_t lumaStride = 0, chromaStride = 0;
  std::vector<uint16_t> luma, chroma;
  bool operator==(const Planes&) const = default;
};

// Converts src (shrunk by scale) into planes padded with a sentinel; counts
// samples written outside the picture into *strays.
Planes convert(P010Path path, const float* src, ptrdiff_t stride, int w, int h, int scale, int* strays,
               uint8_t* copy = nullptr, ptrdiff_t copyRowBytes = 0, bool reverse = false) {
  const int ow = p010ScaledSide(w, scale), oh = p010ScaledSide(h, scale);
  Planes out;
  out.lumaStride = ow + 3;
  out.chromaStride = 2 * ((ow + 1) / 2) + 5;
  const int chromaRows = (oh + 1) / 2;
  out.luma.assign(size_t(out.lumaStride) * oh + 16, kSentinel);
  out.chroma.assign(size_t(out.chromaStride) * chromaRows + 16, kSentinel);
  P010Params p{};
  p.src = src;
  p.srcStride = stride;
  p.luma = out.luma.data();
  p.lumaStride = out.lumaStride;
  p.chroma = out.chroma.data();
  p.chromaStride = out.chromaStride;
  p.width = ow;
  p.height = oh;
  p.scale = scale;
  p.srcWidth = w;
  p.srcHeight = h;
  p.copy = copy;
  p.copyRowBytes = copyRowBytes;
  p010SetCoefficients(p, 0.2126f, 0.0722f);
  for (int n = 0; n < chromaRows; ++n) p010RowPairWith(path, p, size_t(reverse ? chromaRows - 1 - n : n));
  int bad = 0;
  for (size_t k = 0; k < out.luma.size(); ++k)
    if (ptrdiff_t(k) >= out.lumaStride * oh || k % out.lumaStride >= size_t(ow)) bad += out.luma[k] != kSentinel;
  for (size_t k = 0; k < out.chroma.size(); ++k)
    if (ptrdiff_t(k) >= out.chromaStride * chromaRows || k % out.chromaStride >= size_t(2 * ((ow + 1) / 2)))
      bad += out.chroma[k] != kSentinel;
  *strays = bad;
  return out;
}

float clamp01(float v) { return v != v ? 0.0f : std::min(1.0f, std::max(0.0f, v)); }

// The shrink written out plainly: picture row y (top-down) is source row
// h - 1 - y; past the right or bottom edge the last column or row repeats.
Source reference(Source& src, int scale) {
  const int ow = p010ScaledSide(src.width, scale), oh = p010ScaledSide(src.height, scale);
  Source out(ow, oh);
  for (int oy = 0; oy < oh; ++oy)
    for (int ox = 0; ox < ow; ++ox)
      for (int c = 0; c < 4; ++c) {
        float v = 0;
        for (int r = 0; r < scale; ++r) {
          const int y = std::min(oy * scale + r, src.height - 1);
          float h = 0;
          for (int d = 0; d < scale; ++d) {
            const int x = std::min(ox * scale + d, src.width - 1);
            const float q = clamp01(src.row(src.height - 1 - y)[4 * x + c]);
            h = d ? h + q : q;
          }
          v = r ? v + h : h;
        }
        out.row(oh - 1 - oy)[4 * ox + c] = v * (scale == 2 ? 0.25f : 0.0625f);
      }
  return out;
}

class Downscale : public testing::TestWithParam<P010Path> {};

std::string pathName(const testing::TestParamInfo<P010Path>& info) {
  std::string name = p010PathName(info.param);
  for (char& c : name)
    if (c == '+') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Paths, Downscale, testing::ValuesIn(p010Paths()), pathName);

TEST_P(Downscale, MatchesThePlainConversionOfAReferenceShrinkOnOddSizes) {
  const struct {
    int w, h;
  } sizes[] = {{1, 1}, {2, 2}, {3, 1}, {3, 5}, {4, 4}, {5, 3}, {7, 9}, {9, 7}, {17, 6}, {33, 17},
               {63, 5}, {130, 7}, {257, 11}, {259, 13}, {521, 6}, {1023, 5}, {1922, 9}};
  std::mt19937 rng(26);
  std::uniform_real_distribution<float> value(-0.25f, 1.25f);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 1.0f, 0.0f};
  for (int scale : {2, 4})
    for (const auto& z : sizes) {
      SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " shrunk by " << scale);
      Source src(z.w, z.h);
      for (int r = 0; r < z.h; ++r)
        for (int k = 0; k < 4 * z.w; ++k) src.row(r)[k] = rng() % 23 == 0 ? specials[rng() % 6] : value(rng);
      Source shrunk = reference(src, scale);
      int strays = 0;
      const Planes want =
          convert(P010Path::scalar, shrunk.row(0), shrunk.stride, shrunk.width, shrunk.height, 1, &strays);
      const Planes got = convert(GetParam(), src.row(0), src.stride, z.w, z.h, scale, &strays);
      EXPECT_EQ(0, strays) << "written past the shrunk picture";
      EXPECT_TRUE(want == got);
    }
}

// Known pictures: a block's mean, and an odd edge filled out by repetition.
TEST_P(Downscale, BlocksAverageAndOddEdgesRepeat) {
  int strays = 0;
  // 3 x 1 red, blue, green at Half: (red + blue) / 2, then green alone.
  Source line(3, 1);
  const float px[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}};
  for (int x = 0; x < 3; ++x) std::memcpy(line.row(0) + 4 * x, px[x], sizeof px[x]);
  const Planes half = convert(GetParam(), line.row(0), line.stride, 3, 1, 2, &strays);
  EXPECT_EQ(189 << 6, half.luma[0]);
  EXPECT_EQ(691 << 6, half.luma[1]);
  // 8 x 8 black and white columns at Quarter: 2 x 2 of mid grey.
  Source bars(8, 8);
  for (int r = 0; r < 8; ++r)
    for (int x = 0; x < 8; x += 2) std::fill(bars.row(r) + 4 * x, bars.row(r) + 4 * x + 3, 1.0f);
  const Planes quarter = convert(GetParam(), bars.row(0), bars.stride, 8, 8, 4, &strays);
  for (int k : {0, 1}) EXPECT_EQ(502 << 6, quarter.luma[k]);
  EXPECT_EQ(512 << 6, quarter.chroma[0]);
  EXPECT_EQ(512 << 6, quarter.chroma[1]);
  EXPECT_EQ(0, strays);
}

// The host's pass-through rides on the shrinking jobs too: every source row,
// byte for byte, whatever order the jobs run in.
TEST_P(Downscale, PassThroughCopiesEverySourceRowOnce) {
  for (int scale : {2, 4})
    for (int h : {1, 5, 8, 13}) {
      SCOPED_TRACE(testing::Message() << "19x" << h << " shrunk by " << scale);
      Source src(19, h);
      for (size_t k = 0; k < src.data.size(); ++k) src.data[k] = float(k % 97) / 96.0f;
      const ptrdiff_t copyFloats = 4 * 19 + 4;
      std::vector<float> copy(size_t(copyFloats) * h + 8, 99.0f);
      int strays = 0;
      const Planes a = convert(GetParam(), src.row(0), src.stride, 19, h, scale, &strays,
                               reinterpret_cast<uint8_t*>(copy.data() + 4), copyFloats * 4, true);
      for (int r = 0; r < h; ++r)
        EXPECT_EQ(0, std::memcmp(copy.data() + 4 + r * copyFloats, src.row(r), 19 * 16)) << "row " << r;
      size_t untouched = 0;
      for (float v : copy) untouched += v == 99.0f;
      EXPECT_EQ(copy.size() - size_t(19 * 4) * h, untouched);
      const Planes b = convert(GetParam(), src.row(0), src.stride, 19, h, scale, &strays);
      EXPECT_TRUE(a == b) << "the copy changed a code";
    }
}

}  // namespace
