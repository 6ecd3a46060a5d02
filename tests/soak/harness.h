// Pieces of a host that the soak and the memory bench share: the engine's
// clock, a textured picture to pan across, and images that view it.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "tools/testhost/testhost.h"

namespace soak {

using halvex_test::sleepFor;
using halvex_test::steadyNow;
using halvex_test::wallNow;

inline uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A view on caller-owned pixels: the testhost image, minus its own storage.
inline std::unique_ptr<testhost::Image> viewImage(int w, int h, float* pixels, int rowBytes) {
  auto im = std::make_unique<testhost::Image>(OfxRectI{0, 0, 1, 1});
  im->bounds = OfxRectI{0, 0, w, h};
  im->rowBytes = rowBytes;
  im->data = pixels;
  im->props.setPointer(kOfxImagePropData, 0, pixels);
  im->props.setInt(kOfxImagePropRowBytes, 0, rowBytes);
  im->props.setInt(kOfxImagePropBounds, 2, w);
  im->props.setInt(kOfxImagePropBounds, 3, h);
  im->props.setLog.clear();
  return im;
}

inline void pointAt(testhost::Image& im, float* pixels) {
  im.data = pixels;
  im.props.setPointer(kOfxImagePropData, 0, pixels);
  im.props.setLog.clear();
}

// Octaves of value noise, from 128-pixel cells down to 2-pixel ones; the
// fine octaves are weighted by `detail`. Panned across, it gives the
// encoder motion to follow and texture to spend bits on.
inline void makeTexture(std::vector<float>& out, int w, int h, uint64_t seed, double detail) {
  out.assign(size_t(w) * size_t(h) * 4, 0.f);
  const int cells[] = {128, 64, 32, 16, 8, 4, 2};
  const double weights[] = {0.35, 0.25, 0.15, 0.1, 0.3 * detail, 0.3 * detail, 0.3 * detail};
  double total = 0;
  for (double wt : weights) total += wt;
  for (int c = 0; c < 3; ++c) {
    for (size_t o = 0; o < 7; ++o) {
      const int cell = cells[o];
      const int gw = w / cell + 2, gh = h / cell + 2;
      std::vector<float> grid(size_t(gw) * size_t(gh));
      for (float& g : grid) g = float(splitmix(seed) >> 40) / float(1 << 24);
      const float wt = float(weights[o] / total);
      for (int y = 0; y < h; ++y) {
        const int gy = y / cell;
        const float fy = float(y % cell) / float(cell);
        for (int x = 0; x < w; ++x) {
          const int gx = x / cell;
          const float fx = float(x % cell) / float(cell);
          const float* g0 = &grid[size_t(gy) * size_t(gw) + size_t(gx)];
          const float* g1 = g0 + gw;
          const float v = (g0[0] * (1 - fx) + g0[1] * fx) * (1 - fy) + (g1[0] * (1 - fx) + g1[1] * fx) * fy;
          out[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(c)] += wt * v;
        }
      }
    }
  }
  for (size_t i = 3; i < out.size(); i += 4) out[i] = 1.f;
}

}  // namespace soak
