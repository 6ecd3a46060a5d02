// One per effect instance that has rendered: decides which frames join the
// stream, keeps the encoder matched to size and colour space, publishes the
// stream's metadata, refreshes an idle stream and answers new receivers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "encoder/encoder.h"
#include "platform/platform.h"
#include "policy/colorspace.h"
#include "policy/stream_policy.h"
#include "server/server.h"

// What an engine has done so far, for tests and diagnostics.
struct EngineCounters {
  uint64_t framesSubmitted = 0;      // submit calls
  uint64_t framesDropped = 0;        // of them, not converted: held back, refused, no encoder
  uint64_t encodersBuilt = 0;
  uint64_t encoderBuildsFailed = 0;
  uint64_t keyframesForced = 0;      // one per receiver that came while an encoder ran
};

class StreamEngine : public Server {
 public:
  StreamEngine();
  // clock: seconds on a monotonic clock, for the size hold, the idle refresh
  // and the connect rule; callable from any thread. The pts stay on the wall
  // clock.
  explicit StreamEngine(std::function<double()> clock);
  ~StreamEngine();
  StreamEngine(const StreamEngine&) = delete;
  StreamEngine& operator=(const StreamEngine&) = delete;

  // One rendered frame, bottom row first, float RGBA. Never called twice at
  // once for one engine. copyTo: where the caller's pass-through copy goes
  // (see Encoder::submitFloatRGBA); true when it was done here. streamSize:
  // the parameter's index (0 Full, 1 Half, 2 Quarter); receivers are told the
  // size streamed, while the size hold judges the host's frame.
  bool submit(const float* pixels, int rowBytes, int width, int height, double fps, int colorspace,
              double bitrateMbps, const std::string& name, void* copyTo = nullptr, int copyRowBytes = 0,
              int streamSize = 0);

  EngineCounters counters() const;

  struct ConnectGate;

 private:
  StreamEngine(std::shared_ptr<ConnectGate> gate, std::function<double()> clock);
  friend struct ConnectGate;
  bool submitFrame(const float* pixels, int rowBytes, int width, int height, double fps, int colorspace,
                   double bitrateMbps, const std::string& name, void* copyTo, int copyRowBytes, int streamSize);
  // The refresh timer's handlers.
  void idleRefresh();
  void timerCancelled();
  void connectProcedure();
  // On the build queue: tears retired down, then opens fresh's session
  // unless a later change has replaced it.
  void buildEncoder(std::unique_ptr<Encoder> retired, Encoder* fresh, double askedAt);
  // There, once fresh's session is made (or not).
  void finishBuild(Encoder* fresh, bool opened, double askedAt);
  void publishIfChanged(int width, int height, Colorspace colorspace);
  void buildFailed(const EncoderConfig& config, double askedAt);

  // The encoder of the stream's size and colour space; until encoderReady
  // its session is still being made on buildQueue, and the frames it takes
  // only wait as its last frame.
  std::unique_ptr<Encoder> encoder;
  std::mutex mutex;
  bool encoderReady = false;
  std::string publishKey;
  dispatch_source_t timer = nullptr;
  double lastSubmitTime = 0;
  int streamWidth = 0;
  int streamHeight = 0;
  double lastAdoptTime = 0;

  // Intervals are measured on this; lastSubmitTime and lastAdoptTime too.
  std::function<double()> clock;
  // The last encoder that could not be built: the same size and colour space
  // are tried again only a second later.
  int failedWidth = 0;
  int failedHeight = 0;
  int failedColorspace = -1;  // a Colorspace, or -1 for none
  int failedScale = 1;
  double failedAt = 0;

  // Encoders are built and torn down here, off the render thread, in order:
  // a stream's last frames leave before the next one's metadata.
  dispatch_queue_t buildQueue = nullptr;
  // What the next metadata says (name and rate of the newest frame).
  std::string wantName;
  double wantRate = kQZDefaultFrameRate;
  bool closing = false;

  // Teardown: the timer's cancellation handler signals timerGone; the gate
  // keeps onConnect (on the server's accept queue) off a dying engine.
  dispatch_semaphore_t timerGone = nullptr;
  std::shared_ptr<ConnectGate> gate;

  struct Counts {
    std::atomic<uint64_t> framesSubmitted{0}, framesDropped{0}, encodersBuilt{0}, encoderBuildsFailed{0},
        keyframesForced{0};
  } counts;
};
