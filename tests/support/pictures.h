// Float RGBA test pictures for the encoder, the engine and the plug-in,
// bottom row first, 16 bytes per pixel. A photo-like panning texture is in
// tools/picture (picture::PanningTexture).
#pragma once

#include <cstdint>
#include <vector>

namespace halvex_test {

struct Picture {
  int width = 0, height = 0;
  std::vector<float> rgba;
  int rowBytes() const { return width * 16; }
  // Row r counted from the top of the picture.
  void set(int x, int rTop, float r, float g, float b);
};
Picture flatPicture(int width, int height, float r, float g, float b);
// The upper half one colour, the lower half another.
Picture splitPicture(int width, int height, const float top[3], const float bottom[3]);
// Smooth ramps across and down.
Picture gradientPicture(int width, int height);
// Gradients, texture and motion; frame selects the phase.
Picture movingPicture(int width, int height, int frame);
// Ramps with a bar that moves with phase: small P-frames.
Picture barPicture(int width, int height, int phase);
// Every sample random: frames near the bitrate's ceiling.
Picture noisePicture(int width, int height, uint32_t seed);

}  // namespace halvex_test
