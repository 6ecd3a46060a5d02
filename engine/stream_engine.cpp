#include "engine/stream_engine.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "log/log.h"
#include "platform/dispatch_typed.h"
#include "platform/system/system.h"

// Held by the server's onConnect callable, which outlives the engine's
// members: a connect that arrives during teardown finds no engine.
struct StreamEngine::ConnectGate {
  std::mutex m;
  StreamEngine* engine = nullptr;
  void run() {
    std::lock_guard<std::mutex> lock(m);
    if (engine) engine->connectProcedure();
  }
};

void StreamEngine::idleRefresh() {
  std::lock_guard<std::mutex> lock(mutex);
  if (encoder && hasClients() && clock() - lastSubmitTime > kQZIdleRefreshSeconds) encoder->resubmitLast();
}

void StreamEngine::timerCancelled() { dispatch_semaphore_signal(timerGone); }

StreamEngine::StreamEngine() : StreamEngine(qzMonotonicSeconds) {}

StreamEngine::StreamEngine(std::function<double()> c)
    : StreamEngine(std::make_shared<ConnectGate>(), c ? std::move(c) : std::function<double()>(qzMonotonicSeconds)) {}

StreamEngine::StreamEngine(std::shared_ptr<ConnectGate> g, std::function<double()> c)
    : Server([g] { g->run(); }), clock(std::move(c)), gate(std::move(g)) {
  gate->engine = this;
  start();

  timerGone = dispatch_semaphore_create(0);
  timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_global_queue(QOS_CLASS_UTILITY, 0));
  if (timer) {
    qzSetHandlers<&StreamEngine::idleRefresh, &StreamEngine::timerCancelled>(timer, this);
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), uint64_t(kQZIdleRefreshSeconds * NSEC_PER_SEC),
                              100 * NSEC_PER_MSEC);
    dispatch_resume(timer);
  }
}

StreamEngine::~StreamEngine() {
  if (timer) {
    // Cancelling does not wait for a running tick; the cancellation handler
    // runs after it, so once it has signalled no tick can touch us.
    dispatch_source_cancel(timer);
    dispatch_semaphore_wait(timerGone, DISPATCH_TIME_FOREVER);
    dispatch_release(timer);
    timer = nullptr;
  }
  {
    // Waits for a connect procedure that is running now.
    std::lock_guard<std::mutex> lock(gate->m);
    gate->engine = nullptr;
  }
  dispatch_release(timerGone);
  // Members go next (the encoder may still deliver frames to the server),
  // then the server base.
}

void StreamEngine::connectProcedure() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!encoder) return;
  encoder->forceKeyframe();
  counts.keyframesForced.fetch_add(1);
  if (clock() - lastSubmitTime > kQZConnectResendSeconds) encoder->resubmitLast();
}

EngineCounters StreamEngine::counters() const {
  EngineCounters c;
  c.framesSubmitted = counts.framesSubmitted.load();
  c.framesDropped = counts.framesDropped.load();
  c.encodersBuilt = counts.encodersBuilt.load();
  c.encoderBuildsFailed = counts.encoderBuildsFailed.load();
  c.keyframesForced = counts.keyframesForced.load();
  return c;
}

bool StreamEngine::submit(const float* pixels, int rowBytes, int width, int height, double fps, int colorspace,
                          double bitrateMbps, const std::string& name, void* copyTo, int copyRowBytes,
                          int streamSize) {
  counts.framesSubmitted.fetch_add(1);
  const bool converted = submitFrame(pixels, rowBytes, width, height, fps, colorspace, bitrateMbps, name, copyTo,
                                     copyRowBytes, streamSize);
  if (!converted) counts.framesDropped.fetch_add(1);
  return converted;
}

bool StreamEngine::submitFrame(const float* pixels, int rowBytes, int width, int height, double fps, int colorspace,
                               double bitrateMbps, const std::string& name, void* copyTo, int copyRowBytes,
                               int streamSize) {
  const Colorspace c = qzColorspaceFromIndex(colorspace);
  double b = bitrateMbps;
  // A NaN from the host passes both bounds; take the parameter's default.
  if (b != b) b = kQZBitrateDefaultMbps;
  if (b < kQZBitrateMinMbps) b = kQZBitrateMinMbps;
  if (b > kQZBitrateMaxMbps) b = kQZBitrateMaxMbps;

  if (width > kQZMaxFrameWidth) {
    static std::atomic<int> logged{0};
    if (logged.fetch_add(1) == 0)
      qzLog("frame %dx%d refused: the encoder takes at most %d wide", width, height, kQZMaxFrameWidth);
    return false;
  }
  // What the encoder runs at is what receivers are told.
  const double rate = std::isfinite(fps) && fps > kQZLowestFrameRate ? fps : kQZDefaultFrameRate;

  std::lock_guard<std::mutex> lock(mutex);
  double now = clock();

  if (int64_t(width) * height < int64_t(streamWidth) * streamHeight) {
    if (now - lastAdoptTime <= kQZSizeHoldSeconds) return false;
    qzLog("adopting new stream size %dx%d (was %dx%d)", width, height, streamWidth, streamHeight);
  }
  streamWidth = width;
  streamHeight = height;
  lastAdoptTime = now;

  int bps = static_cast<int>(b * 1000000.0);
  const int scale = qzStreamScale(width, height, streamSize);
  if (encoder && encoder->config.width == width && encoder->config.height == height &&
      encoder->config.colorspace == c && encoder->config.scale == scale) {
    if (encoder->config.bitrate != bps) encoder->setBitrate(bps);
  } else {
    // A failure that lasts (a refusing encoder, an over-large frame) would
    // otherwise rebuild on every render.
    if (!encoder && failedWidth == width && failedHeight == height && failedColorspace == int(c) &&
        now - failedAt < kQZEncoderRetrySeconds)
      return false;
    EncoderConfig config;
    config.width = width;
    config.height = height;
    config.fps = rate;
    config.colorspace = c;
    config.bitrate = bps;
    config.scale = scale;
    // The old encoder is gone before the new one is built.
    encoder.reset();
    encoder = std::make_unique<Encoder>(
        config, [this](const uint8_t* data, size_t size, bool keyframe, uint64_t pts) {
          sendFrame(data, size, keyframe, pts);
        });
    if (!encoder->ok) {
      static std::atomic<int> logged{0};
      if (logged.fetch_add(1) <= 4) qzLog("encoder creation failed (%dx%d)", width, height);
      encoder.reset();
      counts.encoderBuildsFailed.fetch_add(1);
      failedWidth = width;
      failedHeight = height;
      failedColorspace = int(c);
      failedAt = now;
      return false;
    }
    failedColorspace = -1;
    counts.encodersBuilt.fetch_add(1);
    if (scale == 1)
      qzLog("encoder %dx%d %s %.1f Mb/s", width, height, qzColorspaceInfo(c).name, bps / 1000000.0);
    else
      qzLog("encoder %dx%d %s %.1f Mb/s (Stream Size %s of %dx%d)", encoder->streamWidth(), encoder->streamHeight(),
            qzColorspaceInfo(c).name, bps / 1000000.0, scale == 2 ? "Half" : "Quarter", width, height);
  }

  // Receivers are told what is streamed.
  const int sw = encoder->streamWidth(), sh = encoder->streamHeight();
  char key[400];
  std::snprintf(key, sizeof key, "%s|%dx%d|%.3f|%d", name.c_str(), sw, sh, rate, int(c));
  if (publishKey != key) {
    publishKey = key;
    publish(name, sw, sh, rate, qzColorspaceInfo(c).name);
  }

  lastSubmitTime = clock();
  return encoder->submitFloatRGBA(pixels, rowBytes, width, height, copyTo, copyRowBytes);
}
