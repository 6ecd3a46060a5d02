// Receivers for tests and benches: a connection to the loopback address, and
// a receiver that parses every message with the strict receiver parser
// (halvex_recvparse) on a thread of its own and keeps what it saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/halvex-recv/stream_parser.h"

namespace halvex_test {

// A connected TCP socket to the loopback address of the family, or -1 (then
// *err says why, and errno is the failure's). rcvbuf > 0 sets SO_RCVBUF
// before connecting.
int connectLoopback(uint16_t port, bool ipv4 = true, int rcvbuf = 0, std::string* err = nullptr);

// One step of a receiver's read loop: waits up to pollMs for bytes, reads at
// most chunk of them into buf, feeds them to the parser (none: bytes are only
// counted) and hands each whole message to onEvent. *got is the count read (buf holds them) and *err the
// errno of a reset.
enum class ReadStep { Bytes, Idle, Eof, Reset, ParseError };
ReadStep readStream(int fd, StreamParser* parser, std::vector<uint8_t>& buf, size_t chunk, int pollMs,
                    const std::function<void(const StreamEvent&)>& onEvent, size_t* got = nullptr,
                    int* err = nullptr);

struct ReceivedMessage {
  StreamEventType type;
  StreamMetadata meta;
  bool keyframe = false;
  uint64_t pts = 0;
  std::vector<uint8_t> payload;
  std::chrono::steady_clock::time_point at;
};

class TestReceiver {
 public:
  // keepPayloads false: frames are counted and checked, their bytes not kept.
  // from: the local address to connect from (another host of loopback's,
  // such as 127.0.0.2), or the system's choice.
  explicit TestReceiver(unsigned port, const char* address = "127.0.0.1", bool keepPayloads = true,
                        const char* from = nullptr);
  ~TestReceiver();
  TestReceiver(const TestReceiver&) = delete;
  TestReceiver& operator=(const TestReceiver&) = delete;
  bool connected() const { return connected_; }

  // Waits until pred(messages) holds or the timeout passes.
  bool waitFor(const std::function<bool(const std::vector<ReceivedMessage>&)>& pred, double seconds = 5.0);
  bool waitFrames(size_t n, double seconds = 5.0);
  bool waitClosed(double seconds = 5.0);
  std::vector<ReceivedMessage> messages();
  size_t frames();
  uint64_t bytes();
  std::string error();
  bool closed();
  static size_t countFrames(const std::vector<ReceivedMessage>& ms);

 private:
  void run();

  int fd_ = -1;
  bool connected_ = false;
  bool keepPayloads_ = true;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<ReceivedMessage> messages_;
  uint64_t bytes_ = 0;
  std::string error_;
  bool closed_ = false;
};

std::vector<ReceivedMessage> framesOf(const std::vector<ReceivedMessage>& ms);
size_t metadataCount(const std::vector<ReceivedMessage>& ms);

}  // namespace halvex_test
