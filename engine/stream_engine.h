// One per effect instance that has rendered: decides which frames join the
// stream, keeps the encoder matched to size and colour space, publishes the
// stream's metadata, refreshes an idle stream and answers new receivers.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "encoder/encoder.h"
#include "platform/platform.h"
#include "server/colorspace.h"
#include "server/server.h"

class StreamEngine : public Server {
 public:
  StreamEngine();
  ~StreamEngine();
  StreamEngine(const StreamEngine&) = delete;
  StreamEngine& operator=(const StreamEngine&) = delete;

  // One rendered frame, bottom row first, float RGBA. Never called twice at
  // once for one engine. copyTo: where the caller's pass-through copy goes
  // (see Encoder::submitFloatRGBA); true when it was done here.
  bool submit(const float* pixels, int rowBytes, int width, int height, double fps, int colorspace,
              double bitrateMbps, const std::string& name, void* copyTo = nullptr, int copyRowBytes = 0);

  struct ConnectGate;

 private:
  explicit StreamEngine(std::shared_ptr<ConnectGate> gate);
  friend struct ConnectGate;
  // Timer handlers; their context is the engine.
  static void idleRefresh(void* context);
  static void timerCancelled(void* context);
  void connectProcedure();

  std::unique_ptr<Encoder> encoder;
  std::mutex mutex;
  std::string publishKey;
  dispatch_source_t timer = nullptr;
  double lastSubmitTime = 0;
  int streamWidth = 0;
  int streamHeight = 0;
  double lastAdoptTime = 0;

  // Teardown: the timer's cancellation handler signals timerGone; the gate
  // keeps onConnect (on the server's accept queue) off a dying engine.
  dispatch_semaphore_t timerGone = nullptr;
  std::shared_ptr<ConnectGate> gate;
};
