// Shared by the encoder tests: collecting outputs, walking payloads, pictures,
// and judging streams with ffmpeg/ffprobe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace enc_test {

struct Output {
  std::vector<uint8_t> data;
  bool keyframe = false;
  uint64_t pts = 0;
};

// Thread-safe sink for the Encoder's output callable.
class Collector {
public:
  void add(const uint8_t* data, size_t size, bool keyframe, uint64_t pts);
  // False when fewer than n outputs arrived within the timeout.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<Output> outputs();
  size_t count();

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Output> outputs_;
};

struct Nal {
  int type;  // HEVC nal_unit_type
  size_t offset, size;
};
// Walks 4-byte big-endian lengths; false unless the walk ends exactly at the end.
bool walkNals(const std::vector<uint8_t>& payload, std::vector<Nal>* nals);
// Start codes in place of the length fields.
std::vector<uint8_t> toAnnexB(const std::vector<Output>& outputs);

// Float RGBA, bottom row first, rowBytes = width * 16.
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

// A fresh directory under the system temp folder, removed with the object.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::string readText(const std::string& path);
// Runs a shell command; its stdout (stderr goes where the command sends it).
std::string run(const std::string& command, int* exitCode = nullptr);

// ffprobe's view of the first video stream: key=value lines.
std::string probeStream(const std::string& file);
// One entry per decoded frame: key_frame flags in decode order.
std::vector<bool> probeKeyframes(const std::string& file);
// Decoded frames as planar 10-bit 4:2:0 samples; errors gets ffmpeg's stderr.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::vector<uint16_t>> frames;  // Y, then Cb, then Cr
  std::string errors;
  uint16_t y(size_t f, int x, int row) const { return frames[f][size_t(row) * width + x]; }
  uint16_t cb(size_t f, int x, int row) const {
    return frames[f][size_t(width) * height + size_t(row) * (width / 2) + x];
  }
  uint16_t cr(size_t f, int x, int row) const {
    return frames[f][size_t(width) * height * 5 / 4 + size_t(row) * (width / 2) + x];
  }
};
Decoded decode(const std::string& file, int width, int height);

// $HOME's log file, as qzLog writes it.
std::string logText();
int countLines(const std::string& text, const std::string& fragment);

}  // namespace enc_test
