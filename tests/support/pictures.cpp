/*
 * Fills float RGBA buffers with synthetic pictures that depend only on the arguments, so a test
 * can build the same frame again. Most generators start from blank and write pixels through set,
 * which turns a row counted from the top into the bottom-first storage order; noisePicture fills
 * the buffer directly.
 */
#include "tests/support/pictures.h"

#include <cmath>
#include <cstddef>
#include <random>

namespace halvex_test {

void Picture::set(int x, int rTop, float r, float g, float b) {
  // With height 4, top row 0 lands in stored row 3. There is no bounds check, so x and rTop must
  // lie inside the picture.
  float* p = &rgba[(size_t(height - 1 - rTop) * width + x) * 4];
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = 1.0f;
}

// All samples start at zero, alpha included, until set makes a pixel opaque.
static Picture blank(int width, int height) {
  return Picture{width, height, std::vector<float>(size_t(width) * height * 4)};
}

Picture flatPicture(int width, int height, float r, float g, float b) {
  Picture p = blank(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) p.set(x, y, r, g, b);
  return p;
}

Picture splitPicture(int width, int height, const float top[3], const float bottom[3]) {
  Picture p = blank(width, height);
  for (int y = 0; y < height; ++y) {
    // An odd height gives the extra row to the bottom: of 5 rows, 2 are top.
    const float* c = y < height / 2 ? top : bottom;
    for (int x = 0; x < width; ++x) p.set(x, y, c[0], c[1], c[2]);
  }
  return p;
}

Picture gradientPicture(int width, int height) {
  Picture p = blank(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) p.set(x, y, float(x) / width, float(y) / height, 0.5f);
  return p;
}

Picture movingPicture(int width, int height, int frame) {
  Picture p = blank(width, height);
  // The fixed seed gives every frame the same texture, so only the lookup below moves it.
  uint32_t seed = 12345;
  std::vector<float> texture(size_t(width) * height);
  for (float& t : texture) {
    seed = seed * 1664525u + 1013904223u;
    t = float(seed >> 24) / 255.0f * 0.25f;
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float wave = 0.5f + 0.3f * std::sin((x + frame * 4) * 0.05f) * std::cos(y * 0.03f + frame * 0.1f);
      // Each frame shifts the texture by 3 columns and 1 row, wrapping at the edges; frame must
      // not be negative, or the index could be too.
      const float t = texture[size_t((y + frame) % height) * width + (x + frame * 3) % width];
      p.set(x, y, wave + t - 0.1f, 0.4f + t, 0.6f - wave * 0.5f + t);
    }
  }
  return p;
}

Picture barPicture(int width, int height, int phase) {
  Picture p = blank(width, height);
  // The bar jumps 7 columns per phase: at width 100, phase 3 covers columns 21 to 30. It is cut
  // off at the right edge, not wrapped.
  const int bar = (phase * 7) % width;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool inBar = x >= bar && x < bar + width / 10;
      p.set(x, y, inBar ? 0.9f : float(x) / width, float(y) / height, inBar ? 0.1f : 0.5f);
    }
  return p;
}

Picture noisePicture(int width, int height, uint32_t seed) {
  Picture p = blank(width, height);
  std::minstd_rand rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = (i % 4 == 3) ? 1.0f : u(rng);
  return p;
}

}  // namespace halvex_test
