#include "tools/halvex-relay/relay.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "tools/halvex-recv/exit_codes.h"

namespace {

constexpr double kFirstBackoff = 0.25;
constexpr double kMaxBackoff = 2.0;
// What may wait for the output: past either bound it cannot keep up.
constexpr double kMaxQueueDelay = 1.0;
constexpr size_t kMaxQueueBytes = 64u << 20;
// A keyframe older than this when the output opens would start it late:
// the output waits for the next one instead.
constexpr double kStaleStart = 0.5;
// The output's back-off starts over once it has run this long.
constexpr double kGoodRun = 1.0;
// The sender's pts jumping more than this (a restart, a clock step) is not
// carried into the output's time line.
constexpr int64_t kMaxPtsStep = 5000000;
constexpr size_t kLatencySamples = 1 << 16;

}  // namespace

struct RelayImpl {
  RelayOptions options;
  RelayContainerRule rule;
  std::function<void(const std::string&)> say;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<RelayFrame> queue;
  size_t queueBytes = 0;
  bool outputOpen = false;
  bool dropping = false;  // until the next keyframe
  bool awaitKey = false;  // the output opened: waits for a fresh keyframe
  bool stopping = false;
  std::atomic<bool> abortIo{false};
  RelayCounters counters;
  std::deque<std::pair<double, size_t>> window;  // writes of the last seconds
  std::vector<double> latencies;                 // ms, a ring of the latest
  size_t latencyNext = 0;
};

static const char* kNames[] = {"rec709", "rec2100pq", "rec2100hlg"};

static bool sameStream(const RelayOutputSetup& s, const StreamMetadata& m) {
  return s.width == m.width && s.height == m.height && s.colorspace == m.colorspace;
}

void Relay::offer(RelayFrame&& f) {
  RelayImpl& r = *impl;
  std::lock_guard<std::mutex> lock(r.mutex);
  ++r.counters.framesIn;
  if (!r.outputOpen) {
    // Waiting for the output: only the newest keyframe and what follows it
    // are worth keeping, and not for long.
    if (f.keyframe) {
      r.queue.clear();
      r.queueBytes = 0;
    } else if (r.queue.empty()) {
      return;
    }
    if (!r.queue.empty() &&
        (r.queueBytes + f.annexB.size() > kMaxQueueBytes || f.arrival - r.queue.front().arrival > kMaxQueueDelay)) {
      r.queue.clear();
      r.queueBytes = 0;
      return;
    }
  } else {
    if (r.awaitKey && !f.keyframe) return;
    r.awaitKey = false;
    if (r.dropping && !f.keyframe) {
      ++r.counters.dropped;
      return;
    }
    r.dropping = false;
    if (!r.queue.empty() &&
        (r.queueBytes + f.annexB.size() > kMaxQueueBytes || f.arrival - r.queue.front().arrival > kMaxQueueDelay)) {
      r.counters.dropped += r.queue.size();
      r.queue.clear();
      r.queueBytes = 0;
      static std::atomic<int> logged{0};
      if (logged.fetch_add(1) < 5) r.say("output: falling behind; dropping to the next keyframe");
      if (!f.keyframe) {
        r.dropping = true;
        ++r.counters.dropped;
        return;
      }
    }
  }
  r.queueBytes += f.annexB.size();
  r.queue.push_back(std::move(f));
  r.cv.notify_all();
}

Relay::Relay(RelayOptions options, std::function<void(const std::string&)> say) : impl(std::make_unique<RelayImpl>()) {
  impl->options = std::move(options);
  impl->rule = qzRelayContainerRule(impl->options.url, impl->options.format);
  impl->say = std::move(say);
  impl->counters.outputState = "waiting for the stream";
}

Relay::~Relay() = default;

void Relay::stop() {
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->stopping = true;
  // A network call may wait for long; a file's writes end, and its
  // trailer must still be written.
  impl->abortIo = !impl->rule.isFile;
  impl->cv.notify_all();
}

RelayCounters Relay::counters() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  RelayCounters c = impl->counters;
  const double now = qzRelayNow();
  size_t bytes = 0;
  for (const auto& w : impl->window)
    if (w.first > now - 5.0) bytes += w.second;
  c.bitrateMbps = bytes * 8 / 5.0 / 1e6;
  if (!impl->latencies.empty()) {
    std::vector<double> v = impl->latencies;
    std::sort(v.begin(), v.end());
    c.addedLatencyP50Ms = v[v.size() / 2];
    c.addedLatencyP99Ms = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  }
  return c;
}

static void setState(RelayImpl& r, const std::string& state) {
  std::lock_guard<std::mutex> lock(r.mutex);
  r.counters.outputState = state;
}

// Waits `seconds`, or less when stopping; true when stopping.
static bool waitOrStop(RelayImpl& r, double seconds) {
  std::unique_lock<std::mutex> lock(r.mutex);
  r.cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return r.stopping; });
  return r.stopping;
}

static void markClosed(RelayImpl& r) {
  std::lock_guard<std::mutex> lock(r.mutex);
  r.outputOpen = false;
  r.dropping = false;
  r.awaitKey = false;
  // Resume at a keyframe: keep the newest one queued and what follows.
  auto key = std::find_if(r.queue.rbegin(), r.queue.rend(), [](const RelayFrame& f) { return f.keyframe; });
  if (key == r.queue.rend()) r.queue.clear();
  else r.queue.erase(r.queue.begin(), key.base() - 1);
  r.queueBytes = 0;
  for (const RelayFrame& f : r.queue) r.queueBytes += f.annexB.size();
}

// Opens the output for the keyframe at the queue's front, which stays
// queued while the open waits. False when it failed; *fatal when it stays so.
static bool openOutput(RelayImpl& r, RelayMuxer& muxer, int& segment, double& backoff, bool* fatal) {
  RelayOutputSetup setup;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    const RelayFrame& key = r.queue.front();
    const StreamMetadata& meta = *key.meta;
    setup.width = meta.width;
    setup.height = meta.height;
    setup.fps = meta.fps;
    setup.colorspace = meta.colorspace;
    if (std::find(std::begin(kNames), std::end(kNames), meta.colorspace) == std::end(kNames))
      setup.colorspace = "rec709";
    setup.extradata = qzRelayParameterSets(key.annexB);
  }
  setup.format = r.options.format;
  setup.rtspTransport = r.options.rtspTransport;
  setup.url = r.rule.isFile ? qzRelaySegmentUrl(r.options.url, ++segment) : r.options.url;
  setState(r, "opening " + setup.url);
  std::string why;
  if (!muxer.open(setup, why)) {
    if (waitOrStop(r, 0)) return false;
    if (r.rule.isFile) {
      r.say("output: cannot write " + setup.url + ": " + why);
      *fatal = true;
      return false;
    }
    char wait[64];
    std::snprintf(wait, sizeof wait, "trying again in %.2g s", backoff);
    r.say("output: " + setup.url + ": " + why + "; " + wait);
    setState(r, wait);
    if (waitOrStop(r, backoff)) return false;
    backoff = std::min(kMaxBackoff, backoff * 2);
    markClosed(r);
    return false;
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  r.outputOpen = true;
  ++r.counters.outputOpens;
  r.counters.outputState = "writing " + setup.url;
  // Opening may have waited (an SRT listener waits for its caller): start
  // at the newest keyframe, or at the next one if that one is stale.
  auto key = std::find_if(r.queue.rbegin(), r.queue.rend(), [](const RelayFrame& q) { return q.keyframe; });
  if (key != r.queue.rend() && qzRelayNow() - key->arrival <= kStaleStart) {
    r.queue.erase(r.queue.begin(), key.base() - 1);
  } else {
    r.queue.clear();
    r.awaitKey = true;
  }
  r.queueBytes = 0;
  for (const RelayFrame& q : r.queue) r.queueBytes += q.annexB.size();
  r.say("output: writing " + setup.url + " (" + setup.format + ")");
  return true;
}

int Relay::run() {
  RelayImpl& r = *impl;
  RelayMuxer muxer([&r] { return r.abortIo.load(); });
  double backoff = kFirstBackoff;
  double openedAt = 0;
  int segment = 0;
  // The output's time line, in microseconds from its first frame.
  bool rebase = true;
  int64_t base = 0, lastOut = -1;
  uint64_t lastPts = 0;
  uint32_t lastConnection = 0;
  int exitCode = kExitOk;

  for (;;) {
    RelayFrame f;
    {
      std::unique_lock<std::mutex> lock(r.mutex);
      r.cv.wait(lock, [&] { return r.stopping || !r.queue.empty(); });
      if (r.stopping) break;
      if (!muxer.isOpen()) {
        // Only a keyframe can start it.
        if (!r.queue.front().keyframe) {
          r.queueBytes -= r.queue.front().annexB.size();
          r.queue.pop_front();
          continue;
        }
      } else {
        f = std::move(r.queue.front());
        r.queue.pop_front();
        r.queueBytes -= f.annexB.size();
      }
    }
    if (!muxer.isOpen()) {
      bool fatal = false;
      if (openOutput(r, muxer, segment, backoff, &fatal)) {
        openedAt = qzRelayNow();
        rebase = true;
      } else if (fatal) {
        exitCode = kExitOutput;
        break;
      }
      continue;
    }
    const StreamMetadata& meta = *f.meta;
    const double frameSeconds = 1.0 / (meta.fps > 0 ? meta.fps : 25.0);

    if (!sameStream(muxer.setup(), meta) && r.rule.reinitOnChange) {
      // The container wrote the old size or colour at its start: a new
      // muxer, from this keyframe (a change comes with one).
      if (!f.keyframe) continue;
      char line[200];
      std::snprintf(line, sizeof line, "output: the stream is now %dx%d %s; starting the output again", meta.width,
                    meta.height, meta.colorspace.c_str());
      muxer.close();
      {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.queueBytes += f.annexB.size();
        r.queue.push_front(std::move(f));
      }
      markClosed(r);
      r.say(line);
      continue;
    }

    // The time line: the sender's pts while they run on; a new connection,
    // a step back or a jump continues one frame after the last.
    const int64_t frameMicros = int64_t(frameSeconds * 1e6);
    const int64_t pts = f.pts ? int64_t(f.pts) : int64_t(f.arrival * 1e6);
    if (rebase || f.connection != lastConnection || pts <= int64_t(lastPts) ||
        pts - int64_t(lastPts) > kMaxPtsStep) {
      base = pts - (lastOut < 0 ? 0 : lastOut + frameMicros);
      rebase = false;
    }
    int64_t out = std::max(pts - base, lastOut < 0 ? 0 : lastOut + 1000);
    lastPts = uint64_t(pts);
    lastConnection = f.connection;

    std::string why;
    if (!muxer.write(f.annexB, f.keyframe, out, frameMicros, why)) {
      if (waitOrStop(r, 0)) break;
      muxer.close();
      markClosed(r);
      if (r.rule.isFile) {
        r.say("output: writing " + muxer.setup().url + " failed: " + why);
        exitCode = kExitOutput;
        break;
      }
      if (qzRelayNow() - openedAt > kGoodRun) backoff = kFirstBackoff;
      char wait[64];
      std::snprintf(wait, sizeof wait, "opening it again in %.2g s", backoff);
      r.say("output: " + muxer.setup().url + " dropped: " + why + "; " + wait);
      setState(r, wait);
      if (waitOrStop(r, backoff)) break;
      backoff = std::min(kMaxBackoff, backoff * 2);
      markClosed(r);
      continue;
    }
    lastOut = out;
    const double now = qzRelayNow();
    if (now - openedAt > kGoodRun) backoff = kFirstBackoff;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      ++r.counters.framesOut;
      r.counters.bytesOut += f.annexB.size();
      r.window.emplace_back(now, f.annexB.size());
      while (!r.window.empty() && r.window.front().first < now - 5.0) r.window.pop_front();
      const double ms = (now - f.arrival) * 1000.0;
      if (r.latencies.size() < kLatencySamples) r.latencies.push_back(ms);
      else r.latencies[r.latencyNext++ % kLatencySamples] = ms;
      done = r.options.maxFrames > 0 && int64_t(r.counters.framesOut) >= r.options.maxFrames;
    }
    if (done) break;
  }
  // A file is complete only with its trailer, whatever ended the run; a
  // network output may be dead already and must not hold us.
  r.abortIo = !r.rule.isFile;
  muxer.close();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.outputOpen = false;
    r.counters.outputState = "closed";
  }
  return exitCode;
}
