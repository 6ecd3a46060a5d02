/*
 * Gathers encoder outputs across threads and turns them into forms the tests can judge. One mutex
 * guards the output list, and readers get a copy, so they can inspect it while more arrive.
 * Payloads are split by walkNals, which toAnnexB relies on; the probe functions instead run
 * ffprobe on a file.
 */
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

void Collector::add(const uint8_t* data, size_t size, bool keyframe, uint64_t pts) {
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_.push_back(Output{std::vector<uint8_t>(data, data + size), keyframe, pts});
  cv_.notify_all();
}

bool Collector::waitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so outputs that arrived earlier count too.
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
    // An HEVC unit header takes two bytes. The loop condition keeps the subtraction from wrapping.
    // In a 10-byte payload, a first length of 7 fails against the 6 bytes left.
    if (length < 2 || length > payload.size() - at) return false;
    // The type is the six bits below the top one: 0x40 gives 32.
    if (nals) nals->push_back(Nal{(payload[at] >> 1) & 0x3F, at, length});
    at += length;
  }
  // One to three leftover bytes fail here; an empty payload passes.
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

}  // namespace enc_test
