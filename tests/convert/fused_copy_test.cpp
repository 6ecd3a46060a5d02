// The pass-through copy done by the conversion jobs: byte-exact, only inside
// the rows it is given, and without effect on a single code.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "encoder/p010.h"

namespace {

struct Layout {
  int width, height;
  int srcPad, copyPad;      // floats after each row
  bool srcDown, copyDown;   // rows laid out top-down in memory (negative row distance)
  int copyShift = 0;        // floats off the 16-byte grid: plain stores instead of streaming ones
};

struct Result {
  std::vector<uint16_t> luma, chroma;
  std::vector<float> copy;
};

// A buffer of rows `stride` floats apart, with the bottom row's start at
// origin; a negative stride puts the bottom row last in memory.
struct Rows {
  std::vector<float> mem;
  ptrdiff_t stride;
  float* origin;
  Rows(int width, int height, int pad, bool down, float fill, int shift = 0)
      : mem(size_t(4 * width + pad) * height + 8, fill), stride(down ? -(4 * width + pad) : 4 * width + pad) {
    origin = mem.data() + 4 + shift + (down ? ptrdiff_t(4 * width + pad) * (height - 1) : 0);
  }
  float* row(int r) { return origin + r * stride; }
};

Result run(P010Path path, const Layout& c, bool withCopy, bool reverse) {
  Rows src(c.width, c.height, c.srcPad, c.srcDown, -7.0f);
  std::mt19937 rng(uint32_t(c.width * 131 + c.height));
  std::uniform_real_distribution<float> d(-0.2f, 1.2f);
  for (int r = 0; r < c.height; ++r)
    for (int k = 0; k < 4 * c.width; ++k) src.row(r)[k] = d(rng);
  Rows copy(c.width, c.height, c.copyPad, c.copyDown, 99.0f, c.copyShift);

  Result out;
  const ptrdiff_t lumaStride = c.width + 2, chromaStride = 2 * ((c.width + 1) / 2) + 2;
  out.luma.assign(size_t(lumaStride) * c.height, 0x5A5A);
  out.chroma.assign(size_t(chromaStride) * ((c.height + 1) / 2), 0x5A5A);
  P010Params p{};
  p.src = src.origin;
  p.srcStride = src.stride;
  p.luma = out.luma.data();
  p.lumaStride = lumaStride;
  p.chroma = out.chroma.data();
  p.chromaStride = chromaStride;
  p.width = c.width;
  p.height = c.height;
  p010SetCoefficients(p, 0.2126f, 0.0722f);
  if (withCopy) {
    p.copy = reinterpret_cast<uint8_t*>(copy.origin);
    p.copyRowBytes = copy.stride * 4;
  }
  const size_t jobs = size_t(c.height + 1) / 2;
  // Jobs run in any order on the worker threads.
  for (size_t n = 0; n < jobs; ++n) p010RowPairWith(path, p, reverse ? jobs - 1 - n : n);

  if (withCopy) {
    for (int r = 0; r < c.height; ++r)
      EXPECT_EQ(std::memcmp(copy.row(r), src.row(r), size_t(c.width) * 16), 0) << "row " << r;
    // Everything around the rows keeps its bytes: padding, the head and the tail.
    size_t untouched = 0;
    for (float v : copy.mem) untouched += v == 99.0f;
    EXPECT_EQ(untouched, copy.mem.size() - size_t(4 * c.width) * c.height);
  }
  out.copy = copy.mem;
  return out;
}

class FusedCopy : public testing::TestWithParam<P010Path> {};

INSTANTIATE_TEST_SUITE_P(Paths, FusedCopy, testing::ValuesIn(p010Paths()),
                         [](const testing::TestParamInfo<P010Path>& info) {
                           std::string name = p010PathName(info.param);
                           for (char& ch : name)
                             if (ch == '+') ch = '_';
                           return name;
                         });

TEST_P(FusedCopy, RowsExactAndCodesUnchangedOnEveryLayout) {
  const Layout cases[] = {
      {1, 1, 0, 0, false, false},     {2, 2, 0, 0, false, false},   {3, 5, 1, 0, false, true},
      {5, 4, 4, 8, true, false},      {9, 7, 0, 4, true, true},     {16, 3, 0, 0, false, false},
      {17, 9, 12, 3, false, true},    {33, 2, 0, 0, true, true},    {64, 11, 64, 0, true, false},
      {257, 6, 3, 5, false, false},   {1920, 5, 0, 0, false, false}, {1921, 3, 4, 4, true, true},
      {7, 5, 0, 0, false, false, 1},  {130, 4, 2, 4, true, true, 3},
  };
  for (const Layout& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " pads " << c.srcPad << "/" << c.copyPad
                                    << (c.srcDown ? " src down" : "") << (c.copyDown ? " copy down" : ""));
    const Result plain = run(GetParam(), c, false, false);
    const Result fused = run(GetParam(), c, true, true);
    EXPECT_EQ(fused.luma, plain.luma);
    EXPECT_EQ(fused.chroma, plain.chroma);
  }
}

TEST_P(FusedCopy, NoRowsNoCopy) {
  // A width of 0 runs the jobs and writes nothing, the copy included.
  const Result r = run(GetParam(), Layout{0, 3, 4, 4, false, false}, true, false);
  for (float v : r.copy) EXPECT_EQ(v, 99.0f);
}

}  // namespace
