#include "tests/encoder/support.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace enc_test {

namespace {

// qzLog finds its folder through HOME on its first call; give every test
// process a home of its own before that.
struct LogHome {
  std::string path;
  LogHome() {
    char tmpl[] = "/tmp/halvex-enc-home-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    path = tmpl;
    fs::create_directories(path + "/Library/Logs");
    setenv("HOME", path.c_str(), 1);
    unsetenv("XDG_STATE_HOME");
  }
  ~LogHome() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};
LogHome gLogHome;

}  // namespace

void Collector::add(const uint8_t* data, size_t size, bool keyframe, uint64_t pts) {
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_.push_back(Output{std::vector<uint8_t>(data, data + size), keyframe, pts});
  cv_.notify_all();
}

bool Collector::waitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return outputs_.size() >= n; });
}

std::vector<Output> Collector::outputs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_;
}

size_t Collector::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_.size();
}

bool walkNals(const std::vector<uint8_t>& payload, std::vector<Nal>* nals) {
  size_t at = 0;
  while (at + 4 <= payload.size()) {
    const size_t length = (size_t(payload[at]) << 24) | (size_t(payload[at + 1]) << 16) |
                          (size_t(payload[at + 2]) << 8) | payload[at + 3];
    at += 4;
    if (length < 2 || length > payload.size() - at) return false;
    if (nals) nals->push_back(Nal{(payload[at] >> 1) & 0x3F, at, length});
    at += length;
  }
  return at == payload.size();
}

std::vector<uint8_t> toAnnexB(const std::vector<Output>& outputs) {
  std::vector<uint8_t> out;
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  for (const Output& o : outputs) {
    std::vector<Nal> nals;
    walkNals(o.data, &nals);
    for (const Nal& n : nals) {
      out.insert(out.end(), kStart, kStart + 4);
      out.insert(out.end(), o.data.begin() + n.offset, o.data.begin() + n.offset + n.size);
    }
  }
  return out;
}

void Picture::set(int x, int rTop, float r, float g, float b) {
  float* p = &rgba[(size_t(height - 1 - rTop) * width + x) * 4];
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = 1.0f;
}

Picture flatPicture(int width, int height, float r, float g, float b) {
  Picture p{width, height, std::vector<float>(size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) p.set(x, y, r, g, b);
  return p;
}

Picture splitPicture(int width, int height, const float top[3], const float bottom[3]) {
  Picture p{width, height, std::vector<float>(size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    const float* c = y < height / 2 ? top : bottom;
    for (int x = 0; x < width; ++x) p.set(x, y, c[0], c[1], c[2]);
  }
  return p;
}

Picture gradientPicture(int width, int height) {
  Picture p{width, height, std::vector<float>(size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) p.set(x, y, float(x) / width, float(y) / height, 0.5f);
  return p;
}

Picture movingPicture(int width, int height, int frame) {
  Picture p{width, height, std::vector<float>(size_t(width) * height * 4)};
  uint32_t seed = 12345;
  std::vector<float> texture(size_t(width) * height);
  for (float& t : texture) {
    seed = seed * 1664525u + 1013904223u;
    t = float(seed >> 24) / 255.0f * 0.25f;
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float wave = 0.5f + 0.3f * std::sin((x + frame * 4) * 0.05f) * std::cos(y * 0.03f + frame * 0.1f);
      const float t = texture[size_t((y + frame) % height) * width + (x + frame * 3) % width];
      p.set(x, y, wave + t - 0.1f, 0.4f + t, 0.6f - wave * 0.5f + t);
    }
  }
  return p;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/halvex-enc-XXXXXX";
  if (mkdtemp(tmpl)) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string run(const std::string& command, int* exitCode) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string probeStream(const std::string& file) {
  return run("ffprobe -v error -select_streams v:0 -show_entries "
             "stream=codec_name,profile,pix_fmt,width,height,color_range,color_space,color_transfer,color_primaries "
             "-of default=nw=1 '" +
             file + "'");
}

std::vector<bool> probeKeyframes(const std::string& file) {
  std::string text = run("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 '" + file + "'");
  std::vector<bool> keys;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) keys.push_back(line[0] == '1');
  return keys;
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
  for (size_t at = 0; frameBytes && at + frameBytes <= bytes.size(); at += frameBytes) {
    std::vector<uint16_t> f(frameSamples);
    std::memcpy(f.data(), bytes.data() + at, frameBytes);
    d.frames.push_back(std::move(f));
  }
  return d;
}

std::string logText() {
  const char* home = getenv("HOME");
  return home ? readText(std::string(home) + "/.local/state/halvex/HalvexOFX.log") : std::string();
}

int countLines(const std::string& text, const std::string& fragment) {
  int n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(fragment) != std::string::npos) ++n;
  return n;
}

}  // namespace enc_test
