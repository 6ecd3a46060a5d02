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

#include "tests/support/files.h"
#include "tests/support/log_watch.h"
#include "tests/support/pictures.h"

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

// Pictures, files, commands and decoding come from the test toolkit.
using halvex_test::flatPicture;
using halvex_test::gradientPicture;
using halvex_test::movingPicture;
using halvex_test::Picture;
using halvex_test::readText;
using halvex_test::run;
using halvex_test::splitPicture;
using halvex_test::TempDir;
using halvex_test::writeFile;

// ffprobe's view of the first video stream: key=value lines.
std::string probeStream(const std::string& file);
// One entry per decoded frame: key_frame flags in decode order.
std::vector<bool> probeKeyframes(const std::string& file);
using halvex_test::decode;
using halvex_test::Decoded;

// $HOME's log file, as qzLog writes it.
using halvex_test::countLines;
using halvex_test::logText;

}  // namespace enc_test
