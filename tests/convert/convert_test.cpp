/*
 * Converts small float RGBA pictures to P010 planes and checks the resulting 10-bit codes. A
 * typical test fills an Image, passes it to convert(), which calls p010RowPairWith once per chroma
 * row over sentinel-filled Planes, and compares the samples with listed codes or with a second
 * conversion. Image counts rows from the bottom and Planes from the top, so luma row 0 comes from
 * the last source row. The closing test holds the vector paths to the scalar one, with ValueSource
 * supplying awkward inputs and GuardedSource making stray reads fault.
 */
#include "encoder/p010.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// Readable parameter names in test listings.
static void PrintTo(P010Path path, std::ostream* os) { *os << p010PathName(path); }

namespace {

constexpr float kRec709Kr = 0.2126f, kRec709Kb = 0.0722f;
constexpr float kRec2100Kr = 0.2627f, kRec2100Kb = 0.0593f;
// Its low six bits are 37 rather than 0, so a sample that was left unwritten also fails the
// low-bits check in countOutOfRange.
constexpr uint16_t kSentinel = 0xA5A5;

// Source picture, row 0 at the bottom, rows `stride` floats apart.
struct Image {
  int width = 0, height = 0;
  ptrdiff_t stride = 0;
  std::vector<float> data;
  // The size of data uses stride, which works because members are initialised in declaration
  // order; keep stride above data. With w = 2 and the default pad a row is 11 floats, so the
  // second row starts off any 16-byte grid.
  Image(int w, int h, int pad = 3) : width(w), height(h), stride(4 * w + pad), data(stride * h, 0.0f) {}
  float* at(int x, int row) { return data.data() + row * stride + 4 * x; }
  void set(int x, int row, float r, float g, float b, float a = 1.0f) {
    float* p = at(x, row);
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  }
};

// Destination planes with padding after every row and a tail, all filled
// with a sentinel that must survive the conversion.
struct Planes {
  int width = 0, height = 0;
  ptrdiff_t lumaStride = 0, chromaStride = 0;
  std::vector<uint16_t> luma, chroma;
  uint16_t y(int x, int row) const { return luma[row * lumaStride + x]; }
  // Chroma is interleaved: pair j holds Cb at 2j and Cr at 2j + 1, and one pair covers two luma
  // columns and two luma rows.
  uint16_t cb(int pair, int row) const { return chroma[row * chromaStride + 2 * pair]; }
  uint16_t cr(int pair, int row) const { return chroma[row * chromaStride + 2 * pair + 1]; }
  // Compares strides, padding and tail along with the samples, so two results can be equal only if
  // they were made with the same pads.
  bool operator==(const Planes&) const = default;
};

// Slack behind the last row: a short overrun lands in memory the vector owns, where convert() can
// count it, instead of corrupting the heap.
constexpr int kTail = 16;

// Allocates the planes, runs every row pair and checks that nothing outside the picture changed.
// For w = 5, h = 3 and the default pads there are 3 pairs and 2 chroma rows, the strides are 8 and
// 11, and the buffers hold 8 * 3 + 16 = 40 and 11 * 2 + 16 = 38 samples. srcStride counts floats
// and may be negative; src then points at the bottom row, which lies last in memory.
Planes convert(P010Path path, const float* src, ptrdiff_t srcStride, int w, int h, float kr, float kb,
               int lumaPad = 3, int chromaPad = 5) {
  Planes out;
  out.width = w, out.height = h;
  const int pairs = (w + 1) / 2, chromaRows = (h + 1) / 2;
  out.lumaStride = w + lumaPad;
  out.chromaStride = 2 * pairs + chromaPad;
  out.luma.assign(out.lumaStride * h + kTail, kSentinel);
  out.chroma.assign(out.chromaStride * chromaRows + kTail, kSentinel);

  P010Params p{};
  p.src = src;
  p.srcStride = srcStride;
  p.luma = out.luma.data();
  p.lumaStride = out.lumaStride;
  p.chroma = out.chroma.data();
  p.chromaStride = out.chromaStride;
  p.width = w;
  p.height = h;
  p010SetCoefficients(p, kr, kb);
  // Each index covers one chroma row and the two luma rows above it in the same block, so the
  // count is the height halved and rounded up. The coefficients must already be in p.
  for (size_t i = 0; i < static_cast<size_t>(chromaRows); ++i) p010RowPairWith(path, p, i);

  int touched = 0;
  // The tail test has to come first: with stride 8, width 5 and 3 rows, index 24 is the first tail
  // sample, yet 24 % 8 = 0 would pass for a picture column.
  for (size_t k = 0; k < out.luma.size(); ++k)
    if (static_cast<ptrdiff_t>(k) >= out.lumaStride * h || k % out.lumaStride >= static_cast<size_t>(w))
      touched += out.luma[k] != kSentinel;
  for (size_t k = 0; k < out.chroma.size(); ++k)
    if (static_cast<ptrdiff_t>(k) >= out.chromaStride * chromaRows ||
        k % out.chromaStride >= static_cast<size_t>(2 * pairs))
      touched += out.chroma[k] != kSentinel;
  EXPECT_EQ(touched, 0) << p010PathName(path) << " wrote past a row, " << w << "x" << h;
  return out;
}

Planes convert(P010Path path, Image& img, float kr, float kb) {
  return convert(path, img.data.data(), img.stride, img.width, img.height, kr, kb);
}

// Every sample: code in the legal range, low six bits clear.
int countOutOfRange(const Planes& out) {
  int bad = 0;
  for (int row = 0; row < out.height; ++row)
    for (int x = 0; x < out.width; ++x) {
      // P010 keeps the 10-bit code in the upper bits, so dividing by 64 recovers it: 60160 / 64 =
      // 940, the highest luma code. Chroma may go up to 960.
      const uint16_t s = out.y(x, row);
      bad += (s & 63) != 0 || s / 64 < 64 || s / 64 > 940;
    }
  for (int row = 0; row < (out.height + 1) / 2; ++row)
    for (int j = 0; j < (out.width + 1) / 2; ++j)
      for (uint16_t s : {out.cb(j, row), out.cr(j, row)}) bad += (s & 63) != 0 || s / 64 < 64 || s / 64 > 960;
  return bad;
}

// GoogleTest accepts only letters, digits and underscores in parameter names, and they must be
// unique. A path name with other punctuation, or two names that differ only in '+' and '_', would
// break the registration.
std::string pathName(const testing::TestParamInfo<P010Path>& info) {
  std::string name = p010PathName(info.param);
  for (char& c : name)
    if (c == '+') c = '_';
  return name;
}

// Tests on this fixture run once for each path p010Paths() returns, the scalar one included, so
// the listed codes also pin the reference that MatchScalarBitForBit relies on.
class P010 : public testing::TestWithParam<P010Path> {};

INSTANTIATE_TEST_SUITE_P(Paths, P010, testing::ValuesIn(p010Paths()), pathName);

TEST(P010Coefficients, DerivedInSinglePrecision) {
  struct Row {
    float kr, kb, kg, sb, sr;
  };
  // Kg for Rec.2100 is one ulp above the float nearest 0.678.
  const Row rows[] = {{kRec709Kr, kRec709Kb, 0.715200007f, 0.538909256f, 0.635001242f},
                      {kRec2100Kr, kRec2100Kb, 0.678000033f, 0.531519055f, 0.678149998f}};
  // The comparison is exact on purpose: a change of evaluation order or precision moves the last
  // bit. The values follow kg = 1 - kr - kb, sb = 0.5 / (1 - kb) and sr = 0.5 / (1 - kr); for
  // Rec.709, 0.5 / 0.9278 gives 0.5389 and 0.5 / 0.7874 gives 0.6350.
  for (const Row& r : rows) {
    P010Params p{};
    p010SetCoefficients(p, r.kr, r.kb);
    EXPECT_EQ(p.kr, r.kr);
    EXPECT_EQ(p.kb, r.kb);
    EXPECT_EQ(p.kg, r.kg) << r.kr;
    EXPECT_EQ(p.sb, r.sb) << r.kr;
    EXPECT_EQ(p.sr, r.sr) << r.kr;
  }
}

// Callers may take the first entry as the reference, and the best path has to be listed, or the
// parameterised tests would not run the one picked by default.
TEST(P010Paths, ScalarFirstAndBestAvailable) {
  const std::vector<P010Path> paths = p010Paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), P010Path::scalar);
  EXPECT_NE(std::find(paths.begin(), paths.end(), p010BestPath()), paths.end());
}

// Uniform pictures wide enough for every vector step and its tails, odd
// height for the last single-row pair.
TEST_P(P010, UniformBlockCodes) {
  struct Row {
    float r, g, b;
    int y709, cb709, cr709, y2100, cb2100, cr2100;
  };
  // Pure red in Rec.709 shows the arithmetic: Y = 0.2126 gives 876 * 0.2126 + 64 = 250.2, so 250;
  // Cb = -0.2126 * 0.5389 gives 896 * -0.1146 + 512 = 409.3, so 409; Cr = 0.5 gives 448 + 512 =
  // 960. The last two rows share their codes because components are clamped to 0..1 before the
  // matrix.
  const Row rows[] = {
      {0, 0, 0, 64, 512, 512, 64, 512, 512},
      {1, 1, 1, 940, 512, 512, 940, 512, 512},
      {0.5f, 0.5f, 0.5f, 502, 512, 512, 502, 512, 512},
      {1, 0, 0, 250, 409, 960, 294, 387, 960},
      {0, 1, 0, 691, 167, 105, 658, 189, 100},
      {0, 0, 1, 127, 960, 471, 116, 960, 476},
      {1, 1, 0, 877, 64, 553, 888, 64, 548},
      {0, 1, 1, 754, 615, 64, 710, 637, 64},
      {1, 0, 1, 313, 857, 919, 346, 835, 924},
      {1.5f, -0.2f, 0.25f, 266, 521, 950, 307, 499, 951},
      {1, 0, 0.25f, 266, 521, 950, 307, 499, 951},
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> alpha(-2.0f, 2.0f);
  for (const Row& row : rows) {
    // Width 2 with height 2 is a single full block. Width 33 with height 3 gives 17 pairs and 2
    // chroma rows, so the right column and the bottom row each form blocks of their own.
    for (int width : {2, 33}) {
      Image img(width, width == 2 ? 2 : 3);
      for (int r = 0; r < img.height; ++r)
        for (int x = 0; x < img.width; ++x) img.set(x, r, row.r, row.g, row.b, alpha(rng));
      struct Matrix {
        float kr, kb;
        int y, cb, cr;
      };
      for (const Matrix m : {Matrix{kRec709Kr, kRec709Kb, row.y709, row.cb709, row.cr709},
                             Matrix{kRec2100Kr, kRec2100Kb, row.y2100, row.cb2100, row.cr2100}}) {
        const Planes out = convert(GetParam(), img, m.kr, m.kb);
        // Wrong samples are counted and reported once per picture, since a broken path would
        // otherwise print a failure for each sample.
        int wrong = 0;
        for (int r = 0; r < img.height; ++r)
          for (int x = 0; x < img.width; ++x) wrong += out.y(x, r) != m.y * 64;
        for (int r = 0; r < (img.height + 1) / 2; ++r)
          for (int j = 0; j < (img.width + 1) / 2; ++j) wrong += out.cb(j, r) != m.cb * 64 || out.cr(j, r) != m.cr * 64;
        EXPECT_EQ(wrong, 0) << "rgb " << row.r << "," << row.g << "," << row.b << " kr " << m.kr << " width "
                            << width << ": y " << out.y(0, 0) / 64 << " cb " << out.cb(0, 0) / 64 << " cr "
                            << out.cr(0, 0) / 64;
      }
    }
  }
}

TEST_P(P010, RowOrderAndMixedBlock) {
  Image img(2, 2);
  img.set(0, 0, 1, 0, 0);  // bottom row: red, blue
  img.set(1, 0, 0, 0, 1);
  img.set(0, 1, 1, 1, 1);  // top row: white, black
  img.set(1, 1, 0, 0, 0);
  struct Case {
    float kr, kb;
    int red, blue, cb, cr;
  };
  // The block's mean is (0.5, 0.25, 0.5). In Rec.709 that gives Y = 0.3212, so Cb = 896 * 0.1788 *
  // 0.5389 + 512 = 598.3 and Cr = 896 * 0.1788 * 0.6350 + 512 = 613.7, which rounds up to 614.
  for (const Case c : {Case{kRec709Kr, kRec709Kb, 250, 127, 598, 614}, Case{kRec2100Kr, kRec2100Kb, 294, 116, 593, 615}}) {
    const Planes out = convert(GetParam(), img, c.kr, c.kb);
    EXPECT_EQ(out.y(0, 0), 940 * 64);
    EXPECT_EQ(out.y(1, 0), 64 * 64);
    EXPECT_EQ(out.y(0, 1), c.red * 64);
    EXPECT_EQ(out.y(1, 1), c.blue * 64);
    EXPECT_EQ(out.cb(0, 0), c.cb * 64);
    EXPECT_EQ(out.cr(0, 0), c.cr * 64);
  }
}

TEST_P(P010, OddWidthRepeatsLastColumn) {
  Image img(3, 1);
  img.set(0, 0, 1, 0, 0);
  img.set(1, 0, 0, 0, 1);
  img.set(2, 0, 0, 1, 0);
  const Planes out = convert(GetParam(), img, kRec709Kr, kRec709Kb);
  EXPECT_EQ(out.y(0, 0), 250 * 64);
  EXPECT_EQ(out.y(1, 0), 127 * 64);
  EXPECT_EQ(out.y(2, 0), 691 * 64);
  // Red and blue average to (0.5, 0, 0.5) with Y = 0.1424; Cb comes to 684.7 and Cr to 715.5
  // before rounding, hence 685 and 715.
  EXPECT_EQ(out.cb(0, 0), 685 * 64);
  EXPECT_EQ(out.cr(0, 0), 715 * 64);
  // These are the codes of pure green. If the zero padding behind the third column had entered the
  // mean, both would lie about halfway to 512.
  EXPECT_EQ(out.cb(1, 0), 167 * 64);
  EXPECT_EQ(out.cr(1, 0), 105 * 64);
}

TEST_P(P010, OneByOne) {
  Image img(1, 1);
  img.set(0, 0, 0.25f, 0.5f, 0.75f);
  const Planes out = convert(GetParam(), img, kRec709Kr, kRec709Kb);
  // Y = 0.4649 gives 471.3; Cb = 0.2851 * 0.5389 gives 649.7 and Cr = -0.2149 * 0.6350 gives
  // 389.7, so the single pixel fills the whole block.
  EXPECT_EQ(out.y(0, 0), 471 * 64);
  EXPECT_EQ(out.cb(0, 0), 650 * 64);
  EXPECT_EQ(out.cr(0, 0), 390 * 64);
}

// The last chroma row of an odd height comes from the bottom row alone.
TEST_P(P010, OddHeightUsesBottomRowTwice) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (int width : {5, 21}) {
    Image img(width, 3);
    for (int r = 0; r < 3; ++r)
      for (int x = 0; x < width; ++x) img.set(x, r, value(rng), value(rng), value(rng));
    // The bottom row is converted three ways: under two other rows, doubled in a two-row picture,
    // and alone. All must give identical codes, which holds only if a missing partner row is
    // replaced by the row itself.
    Image bottom(width, 2);
    for (int r = 0; r < 2; ++r) std::memcpy(bottom.at(0, r), img.at(0, 0), sizeof(float) * 4 * width);
    Image single(width, 1);
    std::memcpy(single.at(0, 0), img.at(0, 0), sizeof(float) * 4 * width);

    const Planes out = convert(GetParam(), img, kRec709Kr, kRec709Kb);
    const Planes ref = convert(GetParam(), bottom, kRec709Kr, kRec709Kb);
    const Planes one = convert(GetParam(), single, kRec709Kr, kRec709Kb);
    for (int x = 0; x < width; ++x) {
      EXPECT_EQ(out.y(x, 2), ref.y(x, 0)) << x;
      EXPECT_EQ(one.y(x, 0), ref.y(x, 0)) << x;
    }
    for (int j = 0; j < (width + 1) / 2; ++j) {
      EXPECT_EQ(out.cb(j, 1), ref.cb(j, 0)) << j;
      EXPECT_EQ(out.cr(j, 1), ref.cr(j, 0)) << j;
      EXPECT_EQ(one.cb(j, 0), ref.cb(j, 0)) << j;
      EXPECT_EQ(one.cr(j, 0), ref.cr(j, 0)) << j;
    }
  }
}

TEST_P(P010, AlphaHasNoEffect) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-0.1f, 1.1f);
  Image img(37, 5);
  for (int r = 0; r < img.height; ++r)
    for (int x = 0; x < img.width; ++x) img.set(x, r, value(rng), value(rng), value(rng), 1.0f);
  const Planes opaque = convert(GetParam(), img, kRec2100Kr, kRec2100Kb);
  // Infinity and NaN would spread through any arithmetic that touched alpha, so equal planes mean
  // it never reaches a code.
  const float alphas[] = {0.0f, -1.0f, 1e30f, std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
  for (float a : alphas) {
    for (int r = 0; r < img.height; ++r)
      for (int x = 0; x < img.width; ++x) img.at(x, r)[3] = a;
    EXPECT_EQ(convert(GetParam(), img, kRec2100Kr, kRec2100Kb), opaque) << "alpha " << a;
  }
  // The coefficients do reach the codes (which space picks which pair is
  // the encoder's, tested there).
  EXPECT_NE(convert(GetParam(), img, kRec709Kr, kRec709Kb), opaque);
}

// A NaN component counts as 0, so every code stays in the video range.
TEST_P(P010, NanComponentCountsAsZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float nans[] = {nan, -nan, std::bit_cast<float>(0x7f800001u), std::bit_cast<float>(0xffc00123u)};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 3);
  Image withNan(29, 4), withZero(29, 4);
  for (int r = 0; r < 4; ++r)
    for (int x = 0; x < 29; ++x)
      for (int c = 0; c < 3; ++c) {
        const bool isNan = pick(rng) == 0;
        // withZero repeats the same random value wherever there is no NaN, so the two pictures
        // differ only in the components under test.
        withNan.at(x, r)[c] = isNan ? nans[pick(rng)] : value(rng);
        withZero.at(x, r)[c] = isNan ? 0.0f : withNan.at(x, r)[c];
      }
  const float matrices[2][2] = {{kRec709Kr, kRec709Kb}, {kRec2100Kr, kRec2100Kb}};
  for (const auto& k : matrices) {
    const Planes out = convert(GetParam(), withNan, k[0], k[1]);
    EXPECT_EQ(out, convert(GetParam(), withZero, k[0], k[1]));
    EXPECT_EQ(countOutOfRange(out), 0);
  }
  // Fills alpha and the row padding as well. Width 9 makes pair 4 the one with a single source
  // column; black is expected there, 64 for luma and 512 for chroma.
  Image allNan(9, 1);
  for (float& f : allNan.data) f = nan;
  const Planes out = convert(GetParam(), allNan, kRec709Kr, kRec709Kb);
  EXPECT_EQ(out.y(8, 0), 64 * 64);
  EXPECT_EQ(out.cb(4, 0), 512 * 64);
  EXPECT_EQ(out.cr(4, 0), 512 * 64);
}

// Source memory with an inaccessible page on each side, so a read past the
// first or the last pixel faults.
class GuardedSource {
 public:
  // Rounds bytes up to whole pages and adds a guard page at either end: 100 bytes with 4096-byte
  // pages map 12288. Only one side is tight, because the data touches either the end guard or the
  // start guard, and the other side has up to a page of slack. Callers vary touchEnd to cover
  // both.
  GuardedSource(size_t bytes, bool touchEnd) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t inner = (bytes + page_ - 1) / page_ * page_;
    size_ = inner + 2 * page_;
    base_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // mmap reports failure as MAP_FAILED, not null. Resetting base_ keeps the destructor from
    // unmapping it, and data() stays null for the caller to check.
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + page_ + inner, page_, PROT_NONE);
    data_ = reinterpret_cast<float*>(touchEnd ? base_ + page_ + inner - bytes : base_ + page_);
  }
  ~GuardedSource() {
    if (base_) munmap(base_, size_);
  }
  // A copy would unmap the same range twice.
  GuardedSource(const GuardedSource&) = delete;
  GuardedSource& operator=(const GuardedSource&) = delete;
  float* data() const { return data_; }

 private:
  char* base_ = nullptr;
  float* data_ = nullptr;
  size_t size_ = 0, page_ = 0;
};

// Component values that stress the clamp, special values and rounding.
class ValueSource {
 public:
  explicit ValueSource(uint32_t seed) : rng_(seed) {}

  // Seven draws in ten are plain values in 0..1; wide values, special values and luma boundaries
  // get one in ten each.
  float component() {
    switch (pick(0, 9)) {
      case 0: return uniform(-0.5f, 1.5f);
      case 1: return special();
      case 2: return lumaBoundary(1.0f);
      default: return uniform(0.0f, 1.0f);
    }
  }
  // A pixel that sits near a code boundary as a whole (gray or pure red).
  void boundaryPixel(float* px) {
    // With n = 502 the value is 437.5 / 876 = 0.49943, where 876 Y + 64.5 is just 502; a few ulps
    // decide between 501 and 502. For gray, Y equals the component because the weights add up to
    // 1.
    const float g = lumaBoundary(1.0f);
    switch (pick(0, 2)) {
      case 0: px[0] = px[1] = px[2] = g; break;
      case 1: px[0] = lumaBoundary(0.2126f), px[1] = px[2] = 0.0f; break;
      default: px[0] = chromaBoundary(), px[1] = px[2] = 0.0f; break;
    }
  }
  // A uniform block, or one whose mean puts Cb or Cr near a code boundary
  // while its pixels differ, so the order of accumulation shows.
  void block(float* const* px, int count) {
    if (pick(0, 1) == 0) {
      for (int k = 1; k < count; ++k) std::memcpy(px[k], px[0], 4 * sizeof(float));
      return;
    }
    const int channel = pick(0, 1) == 0 ? 0 : 2;
    // For n = 736 the base is 2 * 223.5 / 896 = 0.49888, and half of it scales to 223.5. It serves
    // blue as well as red, as a lone channel's own chroma is half its value under either matrix.
    const float base = chromaBoundary(), d = uniform(1e-4f, 1e-2f), d2 = uniform(1e-4f, 1e-2f);
    // The offsets cancel, so the mean of a full block stays close to base. In blocks of one or two
    // pixels they need not cancel.
    float offsets[4] = {d, -d, d2, -d2};
    std::shuffle(std::begin(offsets), std::end(offsets), rng_);
    for (int k = 0; k < count; ++k) {
      px[k][0] = px[k][1] = px[k][2] = 0.0f;
      px[k][channel] = base + offsets[k];
    }
  }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
  // Moves v by up to three representable floats either way; k counts towards zero from both signs.
  float nudge(float v) {
    for (int k = pick(-3, 3); k != 0; k += k > 0 ? -1 : 1) v = std::nextafter(v, k > 0 ? 2.0f : -2.0f);
    return v;
  }
  // Y near (n - 64.5) / 876 puts 876 Y + 64 + 0.5 near an integer.
  float lumaBoundary(float weight) { return nudge((pick(65, 940) - 64.5f) / 876.0f / weight); }
  // A uniform red block gives Cr close to r / 2.
  float chromaBoundary() { return nudge(2.0f * (pick(513, 960) - 512.5f) / 896.0f); }
  float special() {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Signed zeros, denormals, infinities and NaNs are where a vector minimum or maximum can
    // differ from its scalar counterpart, depending on operand order.
    const float values[] = {0.0f,
                            -0.0f,
                            1.0f,
                            std::nextafter(1.0f, 2.0f),
                            std::nextafter(1.0f, 0.0f),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            std::bit_cast<float>(0x00400000u),
                            std::bit_cast<float>(0x80123456u),
                            std::numeric_limits<float>::min(),
                            -std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),
                            inf,
                            -inf,
                            std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(),
                            std::bit_cast<float>(0x7f800001u),
                            0.5f,
                            std::nextafter(0.5f, 1.0f)};
    return values[pick(0, std::size(values) - 1)];
  }
  // All draws share this one engine, so an added or reordered draw changes every later test
  // picture.
  std::mt19937 rng_;
};

// Every vector path against the scalar reference: random sizes, strides of
// either sign with unaligned padding, and awkward values.
TEST(P010Paths, MatchScalarBitForBit) {
  const std::vector<P010Path> paths = p010Paths();
  ValueSource values(20240601);
  const int wide[] = {31, 32, 33, 63, 64, 65, 127, 1921};
  int cases = 0, mismatches = 0;
  for (int n = 0; n < 2000; ++n) {
    // Every fourth case takes a width from the list, around multiples of 32; the others cycle
    // through 1 to 17, where the tail handling dominates.
    const int w = n % 4 == 3 ? wide[values.pick(0, std::size(wide) - 1)] : 1 + n % 17;
    const int h = w > 200 ? values.pick(1, 3) : values.pick(1, 7);
    const ptrdiff_t rowFloats = 4 * w + values.pick(0, 9);
    const bool topDown = values.pick(0, 1) == 1;  // rows bottom-up in memory, or top-down
    // The last row's padding is left out so that its final pixel can touch the guard page. For w =
    // 5, h = 3 and 2 floats of padding, that is 2 * 22 + 20 = 64 floats.
    const size_t spanFloats = (h - 1) * rowFloats + 4 * w;
    GuardedSource mem(spanFloats * sizeof(float), values.pick(0, 1) == 1);
    ASSERT_NE(mem.data(), nullptr);
    // src is the bottom row in either layout. In the example above, top-down puts it 44 floats in
    // with stride -22, and row 2 then falls at the start of the data.
    const float* src = topDown ? mem.data() + (h - 1) * rowFloats : mem.data();
    const ptrdiff_t stride = topDown ? -rowFloats : rowFloats;
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) {
        float* px = const_cast<float*>(src) + r * stride + 4 * x;
        if (values.pick(0, 4) == 0) {
          values.boundaryPixel(px);
        } else {
          for (int c = 0; c < 3; ++c) px[c] = values.component();
        }
        px[3] = values.component();
      }
    // Blocks as the chroma rows pair them, from the top.
    if (values.pick(0, 2) == 0) {
      for (int t = 0; t < h; t += 2)
        for (int x = 0; x < w; x += 2) {
          float* block[4];
          int count = 0;
          // At an odd right edge or in an odd last row the block shrinks to two pixels or one, as
          // the conversion sees it.
          for (int dt = 0; dt < 2 && t + dt < h; ++dt)
            for (int dx = 0; dx < 2 && x + dx < w; ++dx)
              block[count++] = const_cast<float*>(src) + (h - 1 - t - dt) * stride + 4 * (x + dx);
          values.block(block, count);
        }
    }
    const bool rec709 = n % 2 == 0;
    const float kr = rec709 ? kRec709Kr : kRec2100Kr, kb = rec709 ? kRec709Kb : kRec2100Kb;
    const Planes ref = convert(P010Path::scalar, src, stride, w, h, kr, kb);
    EXPECT_EQ(countOutOfRange(ref), 0) << w << "x" << h;
    for (P010Path path : paths) {
      if (path == P010Path::scalar) continue;
      // The pads differ from those of ref, so the samples are compared one by one; operator==
      // would fail on the strides alone.
      const Planes out = convert(path, src, stride, w, h, kr, kb, values.pick(0, 4), values.pick(0, 4));
      bool same = true;
      for (int r = 0; r < h && same; ++r)
        for (int x = 0; x < w; ++x) same = same && out.y(x, r) == ref.y(x, r);
      for (int r = 0; r < (h + 1) / 2 && same; ++r)
        for (int j = 0; j < (w + 1) / 2; ++j) same = same && out.cb(j, r) == ref.cb(j, r) && out.cr(j, r) == ref.cr(j, r);
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << p010PathName(path) << " differs from scalar at " << w << "x" << h << " stride " << stride;
      }
      ++cases;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The scalar conversions above have still been checked for range and stray reads; the skip only
  // says that no comparison took place.
  if (paths.size() == 1) GTEST_SKIP() << "only the scalar path on this machine";
  RecordProperty("cases", cases);
}

}  // namespace
