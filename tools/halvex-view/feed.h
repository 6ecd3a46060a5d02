// The viewer's side of the network: finds and connects to one Halvex stream,
// parses it and turns each connection into an Annex B byte stream that the
// player reads through a blocking read call. Reconnects on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/halvex-recv/stream_parser.h"

struct FeedTarget {
  std::string name;      // find by DNS-SD name when set
  std::string hostPort;  // else this address
};

enum class FeedState { Searching, Connected, Gone };

// Why the last attempt or connection failed, for the exit status.
enum class FeedFailure { None, Connect, Protocol, Closed };

// A snapshot for the interface thread.
struct FeedStatus {
  FeedState state = FeedState::Searching;
  int generation = 0;  // connection number; a new one wants a new playback
  std::string peer;
  std::string lastError;  // made safe for a terminal (qzTerminalSafe)
  FeedFailure failure = FeedFailure::None;
  long long failedAttempts = 0;  // connects or look-ups that failed, in all
  long long endedConnections = 0;  // and how the last one ended:
  FeedFailure endFailure = FeedFailure::None;
  std::string endReason;
  bool haveMeta = false;
  StreamMetadata meta;
  double bitrateMbps = 0;   // payload bits over the last second
  double arrivalFps = 0;    // frames over the last second
  long long frames = 0;     // frames handed to the player on this connection
  long long totalFrames = 0;  // on all connections
  long long dropped = 0;      // frames dropped to catch up, on all connections
};

struct FeedImpl;

class Feed {
 public:
  // onChange runs on the feed's thread whenever the status changed in a way
  // the interface shows (state, metadata); keep it short.
  Feed(FeedTarget target, double timeout, std::function<void()> onChange);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  FeedStatus status() const;
  // Blocking read of connection `generation`'s Annex B bytes for the player:
  // > 0 bytes, 0 at the end of that connection, -1 when cancelled.
  int64_t read(int generation, char* buf, uint64_t size);
  void cancel(int generation);
  // Arrival (monotonic seconds) and pts of frame `index` (0-based) of
  // connection `generation`; false when unknown.
  bool frameTimes(int generation, long long index, double* arrival, uint64_t* pts) const;

 private:
  std::unique_ptr<FeedImpl> impl;
};

// Splits HOST:PORT ([v6]:PORT too) and checks the port (1-65535); false
// with why set when it is not an address.
bool qzParseHostPort(const std::string& hp, std::string& host, std::string& port, std::string& why);

double qzMonoNow();
// Microseconds since 2001-01-01 UTC, the clock of the pts.
long long qzWallMicros2001();
