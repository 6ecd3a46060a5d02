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

// Whether the pool (here) or the session (on the build queue) failed: one
// count of five lines.
static void logCreationFailed(int width, int height) {
  static std::atomic<int> logged{0};
  if (logged.fetch_add(1) <= 4) qzLog("encoder creation failed (%dx%d)", width, height);
}

// askedAt: on the engine's clock, when the change came; a failure counts
// from there.
void StreamEngine::buildEncoder(std::unique_ptr<Encoder> retired, Encoder* fresh, double askedAt) {
  // Its pending frames reach the receivers before the new metadata does.
  retired.reset();
  if (!fresh) return;
  {
    // A later change has replaced it already: its build would be wasted.
    std::lock_guard<std::mutex> lock(mutex);
    if (closing || encoder.get() != fresh) return;
  }
  // The fresh encoder stays alive meanwhile: replacing it queues its
  // teardown behind this job.
  finishBuild(fresh, fresh->openSession(), askedAt);
}

// With the mutex held: the same change is not tried again for a while.
void StreamEngine::buildFailed(const EncoderConfig& cfg, double askedAt) {
  logCreationFailed(cfg.width, cfg.height);
  counts.encoderBuildsFailed.fetch_add(1);
  failedWidth = cfg.width;
  failedHeight = cfg.height;
  failedColorspace = int(cfg.colorspace);
  failedScale = cfg.scale;
  failedAt = askedAt;
}

void StreamEngine::finishBuild(Encoder* fresh, bool opened, double askedAt) {
  std::unique_ptr<Encoder> failed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closing || encoder.get() != fresh) return;
    const EncoderConfig& cfg = fresh->config;
    if (!opened) {
      buildFailed(cfg, askedAt);
      failed = std::move(encoder);
    } else {
      encoderReady = true;
      counts.encodersBuilt.fetch_add(1);
      if (cfg.scale == 1)
        qzLog("encoder %dx%d %s %.1f Mb/s", cfg.width, cfg.height, qzColorspaceInfo(cfg.colorspace).name,
              cfg.bitrate / 1000000.0);
      else
        qzLog("encoder %dx%d %s %.1f Mb/s (Stream Size %s of %dx%d)", fresh->streamWidth(), fresh->streamHeight(),
              qzColorspaceInfo(cfg.colorspace).name, cfg.bitrate / 1000000.0, cfg.scale == 2 ? "Half" : "Quarter",
              cfg.width, cfg.height);
      // Metadata first: until it is out the encoder encodes nothing, so no
      // frame reaches a receiver under the old stream's description.
      publishIfChanged(fresh->streamWidth(), fresh->streamHeight(), cfg.colorspace);
      encoder->startSession();
      // The newest frame taken meanwhile, as the new stream's keyframe.
      encoder->forceKeyframe();
      encoder->resubmitLast();
    }
  }
}

void StreamEngine::publishIfChanged(int width, int height, Colorspace c) {
  // width, height: what receivers decode (the encoder's stream size).
  char key[400];
  std::snprintf(key, sizeof key, "%s|%dx%d|%.3f|%d", wantName.c_str(), width, height, wantRate, int(c));
  if (publishKey != key) {
    publishKey = key;
    publish(wantName, width, height, wantRate, qzColorspaceInfo(c).name);
  }
}

void StreamEngine::idleRefresh() {
  std::lock_guard<std::mutex> lock(mutex);
  if (encoder && encoderReady && hasClients() && clock() - lastSubmitTime > kQZIdleRefreshSeconds)
    encoder->resubmitLast();
}

void StreamEngine::timerCancelled() { dispatch_semaphore_signal(timerGone); }

StreamEngine::StreamEngine() : StreamEngine(qzMonotonicSeconds) {}

StreamEngine::StreamEngine(std::function<double()> c)
    : StreamEngine(std::make_shared<ConnectGate>(), c ? std::move(c) : std::function<double()>(qzMonotonicSeconds)) {}

StreamEngine::StreamEngine(std::shared_ptr<ConnectGate> g, std::function<double()> c)
    : Server([g] { g->run(); }), clock(std::move(c)), gate(std::move(g)) {
  gate->engine = this;
  buildQueue = dispatch_queue_create("halvex.encoder", nullptr);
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
  {
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
  }
  if (buildQueue) {
    // Waits for a build or teardown in flight; those queued after it find
    // the engine closing and only tear down.
    qzSync(buildQueue, [] {});
    dispatch_release(buildQueue);
  }
  // Members go next (the encoder may still deliver frames to the server),
  // then the server base.
}

void StreamEngine::connectProcedure() {
  std::lock_guard<std::mutex> lock(mutex);
  // A stream still being built starts with a keyframe anyway.
  if (!encoder || !encoderReady) return;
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
  if (width < kQZMinFrameSide || height < kQZMinFrameSide) {
    static std::atomic<int> logged{0};
    if (logged.fetch_add(1) == 0)
      qzLog("frame %dx%d refused: the encoder takes at least %dx%d", width, height, kQZMinFrameSide,
            kQZMinFrameSide);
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
  wantName = name;
  wantRate = rate;

  int bps = static_cast<int>(b * 1000000.0);
  const int scale = qzStreamScale(width, height, streamSize);
  if (encoder && encoder->config.width == width && encoder->config.height == height &&
      encoder->config.colorspace == c && encoder->config.scale == scale) {
    if (encoder->config.bitrate != bps) encoder->setBitrate(bps);
  } else {
    // A failure that lasts (a refusing encoder, an over-large frame) would
    // otherwise rebuild on every render.
    if (!encoder && failedWidth == width && failedHeight == height && failedColorspace == int(c) &&
        failedScale == scale && now - failedAt < kQZEncoderRetrySeconds)
      return false;
    EncoderConfig config;
    config.width = width;
    config.height = height;
    config.fps = rate;
    config.colorspace = c;
    config.bitrate = bps;
    config.scale = scale;
    // Only the pool here: the session is made on the build queue, after the
    // old encoder has been torn down there. Frames meanwhile wait in the new
    // encoder, the newest one replacing the one before.
    auto fresh = std::make_unique<Encoder>(
        config,
        [this](const uint8_t* data, size_t size, bool keyframe, uint64_t pts) {
          sendFrame(data, size, keyframe, pts);
        },
        false, encoder.get());
    if (!fresh->ok) {
      buildFailed(config, now);
      // The old stream ends; its encoder goes off this thread too.
      if (encoder)
        qzAsync(buildQueue, [this, retired = std::move(encoder), now]() mutable {
          buildEncoder(std::move(retired), nullptr, now);
        });
      encoderReady = false;
      return false;
    }
    failedColorspace = -1;
    Encoder* building = fresh.get();
    qzAsync(buildQueue, [this, retired = std::move(encoder), building, now]() mutable {
      buildEncoder(std::move(retired), building, now);
    });
    encoder = std::move(fresh);
    encoderReady = false;
  }

  if (encoderReady) publishIfChanged(encoder->streamWidth(), encoder->streamHeight(), c);

  lastSubmitTime = clock();
  return encoder->submitFloatRGBA(pixels, rowBytes, width, height, copyTo, copyRowBytes);
}
