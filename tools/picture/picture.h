// Test pictures with the statistics of real footage, for benches, tests and
// the demo host: flat fields and moving squares flatter an encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace picture {

// A photo-like texture (detail at every scale from 2 px to the frame, hard
// edges, colour) that pans kPanStep pixels left per frame. The texture is
// periodic, so any frame number is valid; it is built once per size.
class PanningTexture {
 public:
  static constexpr int kPanStep = 6;

  PanningTexture(int width, int height);
  ~PanningTexture();
  PanningTexture(const PanningTexture&) = delete;
  PanningTexture& operator=(const PanningTexture&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // Fills width x height RGBA floats, rowFloats apart; bottomUp puts the
  // picture's top row last, as OFX images are laid out.
  void fill(float* rgba, ptrdiff_t rowFloats, long frame, bool bottomUp = true) const;
  // A whole bottom-up frame, rows packed.
  std::vector<float> frame(long n) const;

  struct Tile;

 private:
  int width_;
  int height_;
  std::shared_ptr<const Tile> tile_;
};

}  // namespace picture
