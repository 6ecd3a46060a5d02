// Between the source and the muxer: a bounded queue (when the output cannot
// keep up, it drops to the next keyframe), the output's time line from the
// frames' pts, a new muxer when the container needs one for a changed
// stream, and reopening a refusing or dropped output with back-off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/halvex-relay/muxer.h"
#include "tools/halvex-relay/source.h"

struct RelayOptions {
  std::string url;
  std::string format;  // the muxer, from qzRelayFormatFor
  int64_t maxFrames = 0;  // stop after this many written (0: no limit)
  std::string rtspTransport = "tcp";
};

struct RelayCounters {
  uint64_t framesIn = 0;
  uint64_t framesOut = 0;
  uint64_t dropped = 0;    // taken in while the output was open, never written
  uint64_t bytesOut = 0;
  uint64_t outputOpens = 0;
  double bitrateMbps = 0;  // written, over the last few seconds
  std::string outputState;
  // Frame arrival to the muxer's write returning, over the frames written.
  double addedLatencyP50Ms = -1;
  double addedLatencyP99Ms = -1;
};

struct RelayImpl;

class Relay {
 public:
  // say: a line for stderr.
  Relay(RelayOptions options, std::function<void(const std::string&)> say);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // From the source's thread; never blocks on the output.
  void offer(RelayFrame&& frame);
  // The output loop, until stop() or the frame limit; returns an exit
  // status (kExitOk, or kExitOutput when a file cannot be written).
  int run();
  // Any thread: makes run() finish the output (a file's trailer) and return.
  void stop();
  RelayCounters counters() const;

 private:
  std::unique_ptr<RelayImpl> impl;
};
