// Files, folders and commands for tests and benches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvex_test {

// The whole file; empty when it cannot be read.
std::string readText(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Runs a shell command; its stdout (stderr goes where the command sends it).
std::string run(const std::string& command, int* exitCode = nullptr);

// A fresh directory under the system temp folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Decoded frames as planar 10-bit 4:2:0 samples (ffmpeg); errors gets
// ffmpeg's stderr.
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

}  // namespace halvex_test
