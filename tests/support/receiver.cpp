/*
 * Connects to a stream over TCP, reads it and turns the bytes into parsed events. readStream does
 * one step, from poll through recv to draining the parser. TestReceiver repeats that step on its
 * own thread and stores the results under m_, while test threads wait on cv_ or take copies. The
 * thread ends on end of stream, a socket error or a parse error, and marks the receiver closed as
 * its last act.
 */
#include "tests/support/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvex_test {

// The caller owns the returned descriptor. On failure the result is -1, and err, if given, names
// the call that failed.
int connectLoopback(uint16_t port, bool ipv4, int rcvbuf, std::string* err) {
  const int fd = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (err) *err = std::string("socket: ") + strerror(errno);
    return -1;
  }
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int rc;
  if (ipv4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // Building the message and closing the socket may both change errno, so it is saved here and
    // put back for the caller.
    const int e = errno;
    if (err) *err = std::string("connect: ") + strerror(e);
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Does at most one recv, of up to chunk bytes. A null parser just counts bytes. err is written
// only with Reset, and got keeps the byte count even when the result is ParseError.
ReadStep readStream(int fd, StreamParser* parser, std::vector<uint8_t>& buf, size_t chunk, int pollMs,
                    const std::function<void(const StreamEvent&)>& onEvent, size_t* got, int* err) {
  if (got) *got = 0;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, pollMs);
  // A timeout and an interrupted poll look the same to the caller: nothing was read, try again.
  if (ready == 0 || (ready < 0 && errno == EINTR)) return ReadStep::Idle;
  if (ready < 0) {
    if (err) *err = errno;
    return ReadStep::Reset;
  }
  if (buf.size() < chunk) buf.resize(chunk);
  const ssize_t n = ::recv(fd, buf.data(), chunk, 0);
  if (n == 0) return ReadStep::Eof;
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return ReadStep::Idle;
    if (err) *err = errno;
    return ReadStep::Reset;
  }
  if (got) *got = size_t(n);
  if (!parser) return ReadStep::Bytes;
  parser->feed(buf.data(), size_t(n));
  StreamEvent ev;
  StreamStatus st;
  // One read can complete several events or none, so the parser is drained before returning.
  while ((st = parser->next(ev)) == StreamStatus::Event)
    if (onEvent) onEvent(ev);
  return st == StreamStatus::Error ? ReadStep::ParseError : ReadStep::Bytes;
}

TestReceiver::TestReceiver(unsigned port, const char* address, bool keepPayloads, const char* from)
    : keepPayloads_(keepPayloads) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address, &sa.sin_addr);
  bool bound = true;
  // The local port stays 0, so the kernel picks one and only the source address is fixed.
  if (from && fd_ >= 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  connected_ = fd_ >= 0 && bound && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (connected_) thread_ = std::thread([this] { run(); });
}

TestReceiver::~TestReceiver() {
  // The shutdown wakes the thread's unlimited poll, which lets join return. Closing comes last,
  // since a freed descriptor number could be reused while the thread still reads from it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool TestReceiver::waitFor(const std::function<bool(const std::vector<ReceivedMessage>&)>& pred, double seconds) {
  std::unique_lock<std::mutex> lock(m_);
  // pred runs with m_ held, so it must not call messages(), frames() or another locking method,
  // which would deadlock.
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return pred(messages_); });
}

bool TestReceiver::waitFrames(size_t n, double seconds) {
  return waitFor([&](const auto& ms) { return countFrames(ms) >= n; }, seconds);
}

bool TestReceiver::waitClosed(double seconds) {
  std::unique_lock<std::mutex> lock(m_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return closed_; });
}

std::vector<ReceivedMessage> TestReceiver::messages() {
  std::lock_guard<std::mutex> lock(m_);
  return messages_;
}

size_t TestReceiver::frames() {
  std::lock_guard<std::mutex> lock(m_);
  return countFrames(messages_);
}

uint64_t TestReceiver::bytes() {
  std::lock_guard<std::mutex> lock(m_);
  return bytes_;
}

std::string TestReceiver::error() {
  std::lock_guard<std::mutex> lock(m_);
  return error_;
}

bool TestReceiver::closed() {
  std::lock_guard<std::mutex> lock(m_);
  return closed_;
}

size_t TestReceiver::countFrames(const std::vector<ReceivedMessage>& ms) {
  size_t n = 0;
  for (auto& m : ms) n += m.type == StreamEventType::Frame;
  return n;
}

void TestReceiver::run() {
  StreamParser parser;
  std::vector<uint8_t> buf(65536);
  auto keep = [&](const StreamEvent& ev) {
    ReceivedMessage m;
    m.type = ev.type;
    m.meta = ev.meta;
    m.keyframe = ev.keyframe;
    m.pts = ev.pts;
    // Without keepPayloads_ the payload stays empty and only the event's description is stored.
    if (ev.payload && keepPayloads_) m.payload.assign(ev.payload, ev.payload + ev.payloadSize);
    m.at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_);
    messages_.push_back(std::move(m));
    cv_.notify_all();
  };
  for (;;) {
    size_t got = 0;
    // Blocks until bytes or the end: the destructor shuts the socket down.
    const ReadStep step = readStream(fd_, &parser, buf, buf.size(), -1, keep, &got);
    {
      std::lock_guard<std::mutex> lock(m_);
      // Added after keep has stored this read's events, so a waiter woken by a message may still
      // see the count without these bytes.
      bytes_ += got;
    }
    if (step == ReadStep::ParseError) {
      std::lock_guard<std::mutex> lock(m_);
      error_ = parser.error().message + " at " + std::to_string(parser.error().offset);
      break;
    }
    if (step == ReadStep::Eof || step == ReadStep::Reset) break;
  }
  // error_ is set before closed_, so once waitClosed returns true, error() is final.
  std::lock_guard<std::mutex> lock(m_);
  closed_ = true;
  cv_.notify_all();
}

std::vector<ReceivedMessage> framesOf(const std::vector<ReceivedMessage>& ms) {
  std::vector<ReceivedMessage> out;
  for (const auto& m : ms)
    if (m.type == StreamEventType::Frame) out.push_back(m);
  return out;
}

size_t metadataCount(const std::vector<ReceivedMessage>& ms) {
  size_t n = 0;
  for (const auto& m : ms) n += m.type != StreamEventType::Frame;
  return n;
}

}  // namespace halvex_test
