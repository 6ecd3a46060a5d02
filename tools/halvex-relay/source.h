// The relay's input: one Halvex stream, by address or by DNS-SD name, read
// with the shared parser on a thread of its own. Follows the sender going
// away and coming back (reconnects with back-off); hands on each frame as an
// Annex B access unit, from a keyframe on in every connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/halvex-recv/stream_parser.h"

struct RelaySourceTarget {
  std::string name;      // by DNS-SD name, or
  std::string hostPort;  // HOST:PORT, [IPv6]:PORT
};

struct RelayFrame {
  uint64_t pts = 0;     // sender's microseconds since 2001, 0 when unknown
  bool keyframe = false;
  std::string annexB;   // the access unit, 00 00 00 01 before each NAL unit
  double arrival = 0;   // monotonic seconds, when its last byte was read
  uint32_t connection = 0;
  std::shared_ptr<const StreamMetadata> meta;  // the stream as it was then
};

struct RelaySourceCallbacks {
  std::function<void(RelayFrame&&)> onFrame;
  // A line for the user: connected, gone, cannot connect (each once).
  std::function<void(const std::string&)> onNotice;
};

struct RelaySourceImpl;

class RelaySource {
 public:
  RelaySource(RelaySourceTarget target, double timeout, RelaySourceCallbacks callbacks);
  // Stops the thread and waits for it.
  ~RelaySource();
  RelaySource(const RelaySource&) = delete;
  RelaySource& operator=(const RelaySource&) = delete;

  uint32_t connections() const;

 private:
  std::unique_ptr<RelaySourceImpl> impl;
};

// Splits HOST:PORT ([IPv6]:PORT); false when it is not of that form or the
// port is not 1-65535.
bool qzRelaySplitHostPort(const std::string& hostPort, std::string& host, std::string& port);

// Monotonic seconds.
double qzRelayNow();
