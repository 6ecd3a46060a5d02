/*
 * Builds one noise texture per size and copies a shifted window of it out as float RGBA frames.
 * The constructor gets its tile from tileFor, which shares a live tile of the same size or has
 * makeTile compute one from layered value noise on several threads. After that the tile is only
 * read: fill works out the pan offset from the frame number alone, so frames can be asked for in
 * any order.
 */
#include "tools/picture/picture.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace picture {

struct PanningTexture::Tile {
  int w = 0;  // a power of two, so every octave's lattice wraps
  int h = 0;
  std::vector<uint16_t> rgb;
};

static uint32_t hash3(uint32_t x, uint32_t y, uint32_t z) {
  uint32_t v = x * 0x8da6b343u ^ y * 0xd8163841u ^ z * 0xcb1ab31fu;
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  v ^= v >> 16;
  return v;
}

// The shift keeps 24 bits, which a float holds exactly, so the result stays below 1.
static float lattice(uint32_t x, uint32_t y, uint32_t salt) { return float(hash3(x, y, salt) >> 8) * (1.f / 16777216.f); }

// Value noise with smooth interpolation, periodic across the tile's width
// (the pan wraps there); spacing divides the width.
static float valueNoise(int x, int y, int spacing, int w, int h, uint32_t salt) {
  (void)h;
  // Number of lattice columns. With w 256 and spacing 64 it is 4, so x 200 lies between column 3
  // and column (3 + 1) % 4 = 0, which joins the right edge to the left. Rows do not wrap.
  const int gw = w / spacing;
  const int ix = x / spacing, iy = y / spacing;
  const float fx = float(x % spacing) / float(spacing), fy = float(y % spacing) / float(spacing);
  const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  const uint32_t x0 = uint32_t(ix % gw), x1 = uint32_t((ix + 1) % gw);
  const uint32_t y0 = uint32_t(iy), y1 = uint32_t(iy + 1);
  const float a = lattice(x0, y0, salt), b = lattice(x1, y0, salt);
  const float c = lattice(x0, y1, salt), d = lattice(x1, y1, salt);
  return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
}

static int pow2AtLeast(int v) {
  int p = 256;
  while (p < v) p *= 2;
  return p;
}

static std::shared_ptr<const PanningTexture::Tile> makeTile(int w, int h) {
  auto t = std::make_shared<PanningTexture::Tile>();
  t->w = w;
  t->h = h;
  t->rgb.resize(size_t(w) * h * 3);
  const int largest = std::min(w, 512);
  float amps[16];
  uint32_t n = 0;
  // Computed once, since pow per pixel would be slow. The order must match the octave counter in
  // rows: a width of 512 or more gives nine entries, for 512 down to 2.
  for (int s = largest; s >= 2 && n < 16; s /= 2) amps[n++] = std::pow(float(s), 0.25f);
  auto rows = [&](int y0, int y1) {
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < w; ++x) {
      // Octaves from the largest down to 2 px, amplitude falling slower than
      // the spacing: natural pictures keep energy at fine scales.
      float luma = 0, norm = 0, cb = 0, cr = 0;
      uint32_t octave = 0;
      for (int s = largest; s >= 2; s /= 2, ++octave) {
        const float amp = amps[octave];
        luma += amp * valueNoise(x, y, s, w, h, octave);
        norm += amp;
        if (s >= 16) {
          cb += amp * (valueNoise(x, y, s, w, h, 100 + octave) - 0.5f);
          cr += amp * (valueNoise(x, y, s, w, h, 200 + octave) - 0.5f);
        }
      }
      luma /= norm;
      cb /= norm;
      cr /= norm;
      // Hard-edged shapes, as objects in a scene: a band of a coarse octave
      // lifts or darkens what lies inside it.
      const float shape = valueNoise(x, y, std::max(2, largest / 4), w, h, 300);
      if (shape > 0.62f) luma = 0.35f + 0.6f * luma;
      else if (shape < 0.30f) luma *= 0.55f;
      const float r = luma + 1.6f * cr, g = luma - 0.5f * cr - 0.4f * cb, b = luma + 1.8f * cb;
      uint16_t* p = &t->rgb[(size_t(y) * w + x) * 3];
      p[0] = uint16_t(std::clamp(r, 0.f, 1.f) * 65535.f + 0.5f);
      p[1] = uint16_t(std::clamp(g, 0.f, 1.f) * 65535.f + 0.5f);
      p[2] = uint16_t(std::clamp(b, 0.f, 1.f) * 65535.f + 0.5f);
    }
  }
  };
  // Built once per size, but large: spread it over the cores.
  const int workers = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  std::vector<std::thread> threads;
  // Bands meet without gap or overlap, so the threads write separate texels and need no lock. With
  // fewer rows than workers some bands are empty.
  for (int i = 0; i < workers; ++i) threads.emplace_back(rows, h * i / workers, h * (i + 1) / workers);
  // The threads use this function's locals by reference, so they must end before it returns.
  for (auto& th : threads) th.join();
  return t;
}

// Benches build many engines of the same size; build each tile once.
static std::shared_ptr<const PanningTexture::Tile> tileFor(int w, int h) {
  static std::mutex m;
  static std::map<std::pair<int, int>, std::weak_ptr<const PanningTexture::Tile>> tiles;
  // Held during the build too, so a second request for the same size waits and then shares the
  // tile. The map holds weak pointers: a tile dies with its last texture and is rebuilt on the
  // next request.
  std::lock_guard<std::mutex> lock(m);
  auto& slot = tiles[{w, h}];
  if (auto t = slot.lock()) return t;
  auto t = makeTile(w, h);
  slot = t;
  return t;
}

PanningTexture::PanningTexture(int width, int height)
    : width_(std::max(1, width)), height_(std::max(1, height)),
      tile_(tileFor(pow2AtLeast(width_), height_)) {}

PanningTexture::~PanningTexture() = default;

void PanningTexture::fill(float* rgba, ptrdiff_t rowFloats, long frame, bool bottomUp) const {
  const Tile& t = *tile_;
  // Reducing by a multiple of the width keeps the product small without changing the pan position.
  const long shift = (frame % (long(t.w) * 1024)) * kPanStep;
  // Adding the width handles negative frames: with a 256 wide tile, frame -1 gives shift -6 and
  // starts at column 250.
  const int x0 = int(((shift % t.w) + t.w) % t.w);
  constexpr float kScale = 0.96f / 65535.f, kLift = 0.02f;
  for (int y = 0; y < height_; ++y) {
    float* out = rgba + (bottomUp ? height_ - 1 - y : y) * rowFloats;
    const uint16_t* row = &t.rgb[size_t(y) * t.w * 3];
    int tx = x0;
    for (int x = 0; x < width_; ++x) {
      const uint16_t* p = row + size_t(tx) * 3;
      out[0] = kLift + kScale * float(p[0]);
      out[1] = kLift + kScale * float(p[1]);
      out[2] = kLift + kScale * float(p[2]);
      out[3] = 1.f;
      out += 4;
      if (++tx == t.w) tx = 0;
    }
  }
}

std::vector<float> PanningTexture::frame(long n) const {
  std::vector<float> v(size_t(width_) * height_ * 4);
  fill(v.data(), ptrdiff_t(width_) * 4, n, true);
  return v;
}

}  // namespace picture
