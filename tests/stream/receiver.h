// A receiver for end-to-end tests: connects to the stream over TCP, parses
// every message with the strict receiver parser and keeps what it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/halvex-recv/stream_parser.h"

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
  explicit TestReceiver(unsigned port, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (connected_) thread_ = std::thread([this] { run(); });
  }
  ~TestReceiver() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }

  // Waits until pred(messages) holds or the timeout passes.
  bool waitFor(const std::function<bool(const std::vector<ReceivedMessage>&)>& pred, double seconds = 5.0) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return pred(messages_); });
  }
  bool waitFrames(size_t n, double seconds = 5.0) {
    return waitFor([&](const auto& ms) { return countFrames(ms) >= n; }, seconds);
  }
  bool waitClosed(double seconds = 5.0) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return closed_; });
  }
  std::vector<ReceivedMessage> messages() {
    std::lock_guard<std::mutex> lock(m_);
    return messages_;
  }
  size_t frames() {
    std::lock_guard<std::mutex> lock(m_);
    return countFrames(messages_);
  }
  std::string error() {
    std::lock_guard<std::mutex> lock(m_);
    return error_;
  }
  static size_t countFrames(const std::vector<ReceivedMessage>& ms) {
    size_t n = 0;
    for (auto& m : ms) n += m.type == StreamEventType::Frame;
    return n;
  }

 private:
  void run() {
    StreamParser parser;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      parser.feed(buf, size_t(n));
      StreamEvent ev;
      StreamStatus st;
      while ((st = parser.next(ev)) == StreamStatus::Event) {
        ReceivedMessage m;
        m.type = ev.type;
        m.meta = ev.meta;
        m.keyframe = ev.keyframe;
        m.pts = ev.pts;
        if (ev.payload) m.payload.assign(ev.payload, ev.payload + ev.payloadSize);
        m.at = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_);
        messages_.push_back(std::move(m));
        cv_.notify_all();
      }
      if (st == StreamStatus::Error) {
        std::lock_guard<std::mutex> lock(m_);
        error_ = parser.error().message + " at " + std::to_string(parser.error().offset);
        break;
      }
    }
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

  int fd_ = -1;
  bool connected_ = false;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<ReceivedMessage> messages_;
  std::string error_;
  bool closed_ = false;
};
