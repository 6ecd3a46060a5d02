// The render action's pass-through, through the built bundle: the Output is
// a byte copy of the Source over the window on every layout, whether the
// conversion jobs do the copy or the render thread does.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tools/testhost/testhost.h"

using testhost::Effect;
using testhost::Host;
using testhost::Image;

namespace {

// Images are views into arenas, so that Source and Output can share memory.
struct View {
  OfxRectI bounds;
  int rowBytes;   // 0 = packed
  int arena;      // 0 or 1
  long offset;    // byte offset of pixel (x1, y1) in its arena
};

struct Case {
  const char* name;
  View src, dst;
  OfxRectI window;
  // Renders a frame of this size first: a smaller frame is then held back.
  int primeWidth = 0, primeHeight = 0;
};

constexpr size_t kArena = 5 << 20;
// As a View's row bytes: every row at one address (row bytes 0; 0 itself means packed).
constexpr int kOneRow = 1;

long rowBytesOf(const View& v) {
  return v.rowBytes == kOneRow ? 0 : v.rowBytes ? v.rowBytes : long(v.bounds.x2 - v.bounds.x1) * 16;
}

class RenderCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(host.loadBundle(Host::defaultBundlePath(), false, &err)) << err;
    ASSERT_EQ(host.bootstrap(), kOfxStatOK);
  }

  static std::unique_ptr<Image> view(std::vector<uint8_t>& arena, const View& v) {
    auto im = std::make_unique<Image>(v.bounds, v.rowBytes == kOneRow ? 0 : v.rowBytes);
    im->data = reinterpret_cast<float*>(arena.data() + v.offset);
    im->rowBytes = int(rowBytesOf(v));
    im->props.setPointer(kOfxImagePropData, 0, im->data);
    im->props.setInt(kOfxImagePropRowBytes, 0, im->rowBytes);
    return im;
  }

  void check(const Case& c) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> arenas[2] = {std::vector<uint8_t>(kArena), std::vector<uint8_t>(kArena)};
    // Source bytes of every kind, NaN and denormal patterns included: the copy is of bytes, not of numbers.
    std::mt19937 rng(7);
    for (uint8_t& b : arenas[0]) b = uint8_t(rng());
    for (size_t k = 0; k < kArena; k += 4) {
      const float v = -1.0f - float(k % 7);
      std::memcpy(&arenas[1][k], &v, 4);
    }
    Effect* fx = host.createInstance();
    fx->param("streamName")->stringValue = "Copy";
    if (c.primeWidth) {
      Image ps(OfxRectI{0, 0, c.primeWidth, c.primeHeight}), pd(OfxRectI{0, 0, c.primeWidth, c.primeHeight});
      ps.fill(0.25f, 0.5f, 0.75f, 1);
      fx->clip("Source")->image = &ps;
      fx->clip("Output")->image = &pd;
      ASSERT_EQ(host.render(fx, 0, OfxRectI{0, 0, c.primeWidth, c.primeHeight}), kOfxStatOK);
    }
    auto src = view(arenas[c.src.arena], c.src);
    auto dst = view(arenas[c.dst.arena], c.dst);
    fx->clip("Source")->image = src.get();
    fx->clip("Output")->image = dst.get();

    // The model: one copy per row, bottom row first, on the same bytes.
    std::vector<uint8_t> model[2] = {arenas[0], arenas[1]};
    const size_t rowSize = size_t(c.window.x2 - c.window.x1) * 16;
    for (int y = c.window.y1; y < c.window.y2; ++y) {
      auto at = [&](const View& v) {
        return model[v.arena].data() + v.offset + long(y - v.bounds.y1) * rowBytesOf(v) +
               long(c.window.x1 - v.bounds.x1) * 16;
      };
      std::memmove(at(c.dst), at(c.src), rowSize);
    }

    ASSERT_EQ(host.render(fx, 0, c.window), kOfxStatOK);
    for (int a = 0; a < 2; ++a) {
      size_t differ = 0, first = 0;
      for (size_t k = 0; k < kArena; ++k)
        if (arenas[a][k] != model[a][k] && !differ++) first = k;
      EXPECT_EQ(differ, 0u) << "arena " << a << " differs first at byte " << first;
    }
    EXPECT_EQ(host.destroyInstance(fx), kOfxStatOK);
  }

  Host host;
};

// Source in arena 0, Output in arena 1, unless they alias.
TEST_F(RenderCopy, OutputIsTheSourceOverTheWindowOnEveryLayout) {
  const int r64 = 64 * 16;
  const Case cases[] = {
      {"packed", {{0, 0, 320, 180}, 0, 0, 0}, {{0, 0, 320, 180}, 0, 1, 0}, {0, 0, 320, 180}},
      {"odd size", {{0, 0, 45, 33}, 0, 0, 64}, {{0, 0, 45, 33}, 0, 1, 16}, {0, 0, 45, 33}},
      {"offset bounds, padded rows",
       {{-40, -30, 300, 200}, 340 * 16 + 64, 0, 0},
       {{8, 4, 280, 150}, 272 * 16 + 32, 1, 0},
       {16, 10, 272, 138}},
      {"source top-down", {{0, 0, 256, 128}, -256 * 16, 0, 127 * 256 * 16}, {{0, 0, 256, 128}, 0, 1, 0},
       {0, 0, 256, 128}},
      {"both top-down, padded",
       {{-40, -30, 300, 200}, -(340 * 16 + 48), 0, 229L * (340 * 16 + 48)},
       {{8, 4, 280, 150}, -(272 * 16 + 16), 1, 145L * (272 * 16 + 16)},
       {16, 10, 272, 138}},
      {"window inside both images", {{0, 0, 128, 96}, 0, 0, 0}, {{-4, 0, 132, 96}, 0, 1, 0}, {8, 4, 72, 44}},
      {"in place", {{0, 0, 64, 32}, 0, 0, 0}, {{0, 0, 64, 32}, 0, 0, 0}, {0, 0, 64, 32}},
      {"output one row above the source", {{0, 0, 64, 32}, 0, 0, 0}, {{0, 0, 64, 32}, 0, 0, r64}, {0, 0, 64, 32}},
      {"output one row below the source", {{0, 0, 64, 32}, 0, 0, r64}, {{0, 0, 64, 32}, 0, 0, 0}, {0, 0, 64, 32}},
      {"output in the source's row padding",
       {{0, 0, 64, 32}, 2 * r64, 0, 0},
       {{0, 0, 64, 32}, 2 * r64, 0, r64},
       {0, 0, 64, 32}},
      {"every output row at one address", {{0, 0, 64, 32}, 0, 0, 0}, {{0, 0, 64, 32}, kOneRow, 1, 0}, {0, 0, 64, 32}},
      {"every source row at one address", {{0, 0, 64, 32}, kOneRow, 0, 0}, {{0, 0, 64, 32}, 0, 1, 0}, {0, 0, 64, 32}},
      {"output rows overlapping each other", {{0, 0, 64, 32}, 0, 0, 0}, {{0, 0, 64, 32}, 32 * 16, 1, 0}, {0, 0, 64, 32}},
      {"output top-down through a bottom-up source",
       {{0, 0, 64, 32}, 0, 0, 0},
       {{0, 0, 64, 32}, -r64, 0, 31L * r64},
       {0, 0, 64, 32}},
  };
  for (const Case& c : cases) check(c);
}

// Frames the engine does not convert still pass through exactly.
TEST_F(RenderCopy, FramesNotConvertedAreCopiedAllTheSame) {
  const Case cases[] = {
      {"held back: smaller than the stream", {{0, 0, 160, 90}, 0, 0, 0}, {{0, 0, 160, 90}, 0, 1, 0},
       {0, 0, 160, 90}, 320, 180},
      {"held back, top-down and padded",
       {{0, 0, 160, 90}, -(160 * 16 + 32), 0, 89L * (160 * 16 + 32)},
       {{0, 0, 160, 90}, 160 * 16 + 16, 1, 0},
       {0, 0, 160, 90}, 320, 180},
      {"no encoder for this size", {{0, 0, 37, 23}, 0, 0, 64}, {{0, 0, 37, 23}, 0, 1, 16}, {0, 0, 37, 23}},
      {"wider than the encoder takes", {{0, 0, 8193, 32}, 0, 0, 0}, {{0, 0, 8193, 32}, 0, 1, 0}, {0, 0, 8193, 32}},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
