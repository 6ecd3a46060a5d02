/*
 * Gives tests whole-file reads and writes, a shell command runner that gathers standard output, a
 * scratch directory removed with its object, and a video decoder built on the first and the
 * runner. The decoder has ffmpeg write raw pictures and messages next to the input, then reads
 * both back and cuts the pictures into frames. A file that cannot be read comes back as empty
 * text.
 */
#include "tests/support/files.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace halvex_test {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string run(const std::string& command, int* exitCode) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  // A command ended by a signal has no exit code and reports -1.
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/halvex-test-XXXXXX";
  if (mkdtemp(tmpl)) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Decoded decode(const std::string& file, int width, int height) {
  Decoded d;
  d.width = width;
  d.height = height;
  const std::string raw = file + ".yuv", err = file + ".err";
  run("ffmpeg -nostdin -v error -i '" + file + "' -f rawvideo -pix_fmt yuv420p10le -y '" + raw + "' 2>'" + err + "'");
  d.errors = readText(err);
  const std::string bytes = readText(raw);
  const size_t frameSamples = size_t(width) * height * 3 / 2;
  const size_t frameBytes = frameSamples * 2;
  // A frame size of zero would never advance, so it ends the loop at once. Trailing bytes short of
  // a whole frame are dropped.
  for (size_t at = 0; frameBytes && at + frameBytes <= bytes.size(); at += frameBytes) {
    std::vector<uint16_t> f(frameSamples);
    std::memcpy(f.data(), bytes.data() + at, frameBytes);
    d.frames.push_back(std::move(f));
  }
  return d;
}

}  // namespace halvex_test
