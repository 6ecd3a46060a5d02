// halvex-soak: a bounded churn soak of the whole plug-in. Renders through the
// dlopen-ed bundle at a steady frame rate while receivers on real sockets
// come and go (reading normally, reading slowly, or not reading at all),
// while the stream's size, colour space, bitrate and name change and the
// instance is destroyed and recreated. Every check that fails is printed;
// the exit status is 1 when any did.
//
// A "gap" is the time between two frames arriving on one connection of a
// normally reading receiver. A gap is not judged when
//   - a metadata message announcing another size or colour space lies
//     between the two frames (the encoder was rebuilt), or
//   - it overlaps a span in which the host handed nothing over that the
//     engine would stream: this program's idle pauses, and the 3.0 s (+0.2 s)
//     after the host switched to a smaller frame, which the engine drops
//     while the larger size holds, or
//   - its second frame arrived after the host began to destroy the instance
//     (the encoder's last frames drain out during the teardown).
// Connections end at an instance's teardown, so no gap spans a recreation.
// The bound is two frame intervals plus the encode time E: the 99th
// percentile of the render->arrival time (render call start to the frame's
// last byte at the receiver). E is taken apart for the drop phase, whose
// 100 Mb/s and forced keyframes cost the encoder more per frame, and for
// the rest; the first second of a new encoder (its start-up) is judged
// with the rest's bound but left out of E. The gaps are always reported;
// with --judge-gaps a phase fails when a gap is over twice its bound or more
// than 1% of its gaps (at least one) are over it. Without it only a stall
// fails: a gap longer than --stall seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/soak/harness.h"
#include "tests/soak/proc_stats.h"
#include "tests/soak/flood_phase.h"
#include "tests/support/log_watch.h"
#include "tests/support/receiver.h"
#include "tools/halvex-recv/stream_parser.h"
#include "tools/testhost/testhost.h"

namespace fs = std::filesystem;

using namespace soak;

namespace {

constexpr uint64_t kDropLimit = 64ull * 1024 * 1024;  // the server's per-client backlog cap
constexpr double kStillSeconds = 10;  // the server drops a receiver that takes nothing for this long
constexpr double kHoldSeconds = 3.0;                  // a smaller frame waits this long
constexpr double kIdleSeconds = 2.5;
constexpr int kPan = 128;  // texture margin the picture pans across

// ---------------------------------------------------------------- failures

std::mutex gFailMutex;
std::vector<std::string> gFailures;

void fail(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(gFailMutex);
  if (gFailures.size() < 200) gFailures.push_back(buf);
  std::fprintf(stderr, "halvex-soak: FAIL: %s\n", buf);
}

size_t failureCount() {
  std::lock_guard<std::mutex> lock(gFailMutex);
  return gFailures.size();
}

// ---------------------------------------------------------------- options

struct Options {
  double seconds = 600;
  int receivers = 50;
  int width = 1920, height = 1080;
  uint64_t seed = 1;
  double fps = 25;
  double cycle = 15;       // seconds an instance lives
  int neverReaders = 3;    // per drop phase
  int dropEvery = 2;       // a drop phase in every n-th cycle (0: never)
  double dropMbps = 100;   // bitrate while the never-readers fill up
  double dropTimeout = 90; // seconds for the 64 MiB to pile up
  double settleTimeout = 20;
  double allocTolMiB = -1;  // < 0: the default below
  double rssTolMiB = -1;
  double detail = 0.5;  // weight of the texture's fine octaves
  bool prime = true;
  int dropNoise = -1;  // noise during the drop phase; -1: by size
  std::string bundle;
  bool verbose = false;
  int flood = 0;  // never-readers of the flood phase (third cycle); 0: none
  bool dump = false;  // every frame the sentinel got
  bool judgeGaps = false;  // fail on gaps over the bound, not only on a stall
  double stall = 60;       // a reading receiver waiting this long for a frame: stalled
};

void usage() {
  std::fprintf(stderr,
               "usage: halvex-soak [options]\n"
               "  --seconds S | --minutes M  length of the run (default 10 minutes)\n"
               "  --receivers N        at most N receivers at once (default 50)\n"
               "  --size WxH           largest frame size (default 1920x1080)\n"
               "  --seed N             random seed (default 1)\n"
               "  --fps F              frame rate (default 25)\n"
               "  --cycle S            destroy and recreate the instance every S seconds (default 15)\n"
               "  --never-readers K    never-reading receivers per drop phase (default 3)\n"
               "  --drop-every N       a drop phase every N-th cycle, 0 for none (default 2)\n"
               "  --drop-mbps B        bitrate during a drop phase (default 100)\n"
               "  --drop-content C     picture during a drop phase: noise, texture or auto (default:\n"
               "                       noise up to 640x480, texture above)\n"
               "  --drop-timeout S     seconds allowed for a drop (default 90)\n"
               "  --flood N            a flood phase in the third cycle: N never-readers and connect churn\n"
               "  --settle-timeout S   seconds for threads and descriptors to go after a destroy (default 20)\n"
               "  --alloc-tolerance M  allowed allocator growth over the baseline, MiB\n"
               "  --rss-tolerance M    allowed RSS growth of the later half over the earlier, MiB\n"
               "  --detail D           weight of the texture's fine detail (default 0.5)\n"
               "  --no-prime           skip the bitrate sweep that fills x265's tables before the baseline\n"
               "  --bundle PATH        the Halvex.ofx binary (default: the build's bundle)\n"
               "  --judge-gaps         fail on frame gaps over their bound (a quiet machine's check;\n"
               "                       otherwise they are reported and only a stall fails)\n"
               "  --stall S            a reading receiver's gap of S seconds is a stall (default 60)\n"
               "  --verbose            print every change and receiver outcome\n"
               "  --dump               also print every frame the sentinel received\n");
}

bool parseOptions(int argc, char** argv, Options& o) {
  o.bundle = testhost::Host::defaultBundlePath();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "halvex-soak: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") o.seconds = std::atof(need());
    else if (a == "--minutes") o.seconds = 60 * std::atof(need());
    else if (a == "--receivers") o.receivers = std::atoi(need());
    else if (a == "--size") {
      if (std::sscanf(need(), "%dx%d", &o.width, &o.height) != 2 || o.width < 64 || o.height < 64) {
        std::fprintf(stderr, "halvex-soak: --size wants WxH, each at least 64\n");
        return false;
      }
    } else if (a == "--seed") o.seed = std::strtoull(need(), nullptr, 10);
    else if (a == "--fps") o.fps = std::atof(need());
    else if (a == "--cycle") o.cycle = std::atof(need());
    else if (a == "--never-readers") o.neverReaders = std::atoi(need());
    else if (a == "--drop-every") o.dropEvery = std::atoi(need());
    else if (a == "--drop-mbps") o.dropMbps = std::atof(need());
    else if (a == "--drop-timeout") o.dropTimeout = std::atof(need());
    else if (a == "--settle-timeout") o.settleTimeout = std::atof(need());
    else if (a == "--alloc-tolerance") o.allocTolMiB = std::atof(need());
    else if (a == "--rss-tolerance") o.rssTolMiB = std::atof(need());
    else if (a == "--bundle") o.bundle = need();
    else if (a == "--detail") o.detail = std::atof(need());
    else if (a == "--no-prime") o.prime = false;
    else if (a == "--drop-content") {
      std::string v = need();
      o.dropNoise = v == "noise" ? 1 : v == "texture" ? 0 : -1;
    } else if (a == "--flood") o.flood = std::atoi(need());
    else if (a == "--judge-gaps") o.judgeGaps = true;
    else if (a == "--stall") o.stall = std::atof(need());
    else if (a == "--verbose") o.verbose = true;
    else if (a == "--dump") o.dump = o.verbose = true;
    else if (a == "-h" || a == "--help") {
      usage();
      std::exit(0);
    } else {
      std::fprintf(stderr, "halvex-soak: unknown option %s\n", a.c_str());
      usage();
      return false;
    }
  }
  if (o.seconds <= 0 || o.receivers < 2 || o.fps <= 1 || o.cycle < 3 || o.neverReaders < 0 ||
      o.neverReaders > o.receivers - 2) {
    std::fprintf(stderr, "halvex-soak: need --seconds > 0, --receivers >= 2, --fps > 1, --cycle >= 3, "
                         "0 <= --never-readers <= receivers - 2\n");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- log watcher

using halvex_test::LogLine;
using LogWatcher = halvex_test::LogFollower;

// ---------------------------------------------------------------- receivers

enum class Kind { Sentinel, Healthy, Slow, Never, Dropper };
const char* kindName(Kind k) {
  switch (k) {
    case Kind::Sentinel: return "sentinel";
    case Kind::Healthy: return "healthy";
    case Kind::Slow: return "slow";
    case Kind::Never: return "never-reading";
    case Kind::Dropper: return "never-reading (drop phase)";
  }
  return "?";
}
bool readsNormally(Kind k) { return k == Kind::Sentinel || k == Kind::Healthy; }

enum class End { Running, Closed, Eof, Reset, ConnectFailed, ParseError };
const char* endName(End e) {
  switch (e) {
    case End::Running: return "running";
    case End::Closed: return "closed by us";
    case End::Eof: return "EOF";
    case End::Reset: return "reset";
    case End::ConnectFailed: return "connect failed";
    case End::ParseError: return "malformed";
  }
  return "?";
}

struct Event {
  StreamEventType type;
  bool key = false;
  int width = 0, height = 0;
  std::string colorspace;
  uint32_t size = 0;  // whole message
  uint64_t pts = 0;
  double steady = 0, wall = 0;  // when its last byte was read
};

struct Receiver {
  int id = 0;
  Kind kind = Kind::Healthy;
  unsigned port = 0;
  double lifetime = 1e9;
  int rcvbuf = 0;       // 0: the system default
  size_t chunk = 256 * 1024;
  double pause = 0;     // between reads (slow receivers)

  std::atomic<bool> stop{false};
  std::atomic<bool> drain{false};  // a never-reader starts reading
  std::atomic<bool> done{false};
  std::atomic<int> localPort{0};
  std::thread thread;

  // Written by the thread; read after done (or after join).
  double connectAt = 0, endAt = 0;
  End end = End::Running;
  int err = 0;
  std::string parseError;
  bool truncated = false;  // the stream ended inside a message
  uint64_t bytes = 0;
  std::vector<Event> events;
  std::vector<uint8_t> head;  // the first bytes, raw
  static constexpr size_t kHeadBytes = 65536;

  void start() { thread = std::thread([this] { run(); }); }
  void join() {
    if (thread.joinable()) thread.join();
  }

 private:
  bool reads() const { return kind != Kind::Never && (kind != Kind::Dropper || drain.load()); }

  void run() {
    connectAt = steadyNow();
    const int fd = halvex_test::connectLoopback(uint16_t(port), true, rcvbuf);
    if (fd < 0) {
      finish(End::ConnectFailed, errno);
      return;
    }
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    localPort = ntohs(me.sin_port);

    StreamParser parser;
    std::vector<uint8_t> buf(std::max<size_t>(chunk, 4096));
    auto note = [&](const StreamEvent& ev) {
      Event x;
      x.type = ev.type;
      x.key = ev.keyframe;
      x.size = uint32_t(ev.size);
      x.pts = ev.pts;
      x.steady = steadyNow();
      x.wall = wallNow();
      if (ev.type != StreamEventType::Frame) {
        x.width = ev.meta.width;
        x.height = ev.meta.height;
        x.colorspace = ev.meta.colorspace;
      }
      events.push_back(std::move(x));
    };
    const double deadline = connectAt + lifetime;
    End how = End::Closed;
    int e = 0;
    for (;;) {
      if (stop.load() || steadyNow() >= deadline) break;
      if (!reads()) {
        sleepFor(0.01);
        continue;
      }
      size_t n = 0;
      const halvex_test::ReadStep step = halvex_test::readStream(fd, &parser, buf, chunk, 20, note, &n, &e);
      if (step == halvex_test::ReadStep::Idle) continue;
      if (step == halvex_test::ReadStep::Eof) {
        how = End::Eof;
        break;
      }
      if (step == halvex_test::ReadStep::Reset) {
        how = End::Reset;
        break;
      }
      bytes += uint64_t(n);
      const size_t keep = std::min<size_t>(n, kHeadBytes - std::min(kHeadBytes, head.size()));
      head.insert(head.end(), buf.data(), buf.data() + keep);
      if (step == halvex_test::ReadStep::ParseError) {
        parseError = parser.error().message + " at byte " + std::to_string(parser.error().offset);
        how = End::ParseError;
        break;
      }
      if (pause > 0) sleepFor(pause);
    }
    if ((how == End::Eof || how == End::Reset) && parser.finish() == StreamStatus::Error) truncated = true;
    ::close(fd);
    finish(how, e);
  }

  void finish(End how, int e) {
    end = how;
    err = e;
    endAt = steadyNow();
    done = true;
  }
};

// The first frame's pts from the raw start of a connection: hello and
// metadata messages are skipped by their lengths.
bool firstFramePts(const std::vector<uint8_t>& b, uint64_t* pts) {
  auto u32 = [&](size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
  };
  size_t at = 0;
  if (b.size() >= 12 && std::memcmp(b.data(), "QZST", 4) == 0) at = 12 + u32(8);
  while (at + 16 <= b.size()) {
    const uint32_t type = u32(at), len = u32(at + 4);
    if (type == 1) {
      uint64_t v = 0;
      for (int k = 7; k >= 0; --k) v = v << 8 | b[at + 8 + size_t(k)];
      *pts = v;
      return true;
    }
    if (type != 2) return false;
    at += 8 + len;
  }
  return false;
}

// ---------------------------------------------------------------- churn

// Keeps a changing crowd of short-lived receivers on the current port.
class Churn {
 public:
  Churn(uint64_t seed, int maxLive) : rng_(seed), maxLive_(maxLive) { thread_ = std::thread([this] { run(); }); }
  ~Churn() {
    quit_ = true;
    thread_.join();
    for (auto& r : all_) {
      r->stop = true;
      r->join();
    }
  }
  // Port 0 stops new connections.
  void setPort(unsigned p) { port_ = p; }
  void setMaxLive(int n) { maxLive_ = n; }
  // Receivers that connect and leave at once, about one a frame (a receiver
  // app in a reconnect loop): each connect asks for a keyframe.
  void setFlapping(bool on) { flap_ = on; }
  // Stops and joins every receiver of this round and hands them over.
  std::vector<std::unique_ptr<Receiver>> collect() {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& r : all_) r->stop = true;
    for (auto& r : all_) r->join();
    return std::exchange(all_, {});
  }
  int nextId() { return ++ids_; }

 private:
  void run() {
    std::uniform_real_distribution<double> u(0, 1);
    double retarget = 0;
    int target = 1;
    double nextFlap = 0;
    while (!quit_) {
      sleepFor(flap_ ? 0.01 : 0.02 + 0.05 * u(rng_));
      std::lock_guard<std::mutex> lock(m_);
      for (auto& r : all_)
        if (r->done && r->thread.joinable()) r->join();
      const unsigned port = port_.load();
      if (!port) continue;
      const double now = steadyNow();
      if (flap_ && now >= nextFlap) {
        nextFlap = now + 0.035;
        auto r = std::make_unique<Receiver>();
        r->id = ++ids_;
        r->port = port;
        r->kind = Kind::Never;
        r->lifetime = 0.005;
        r->start();
        all_.push_back(std::move(r));
      }
      if (now >= retarget) {
        target = 1 + int(u(rng_) * std::max(1, maxLive_.load()));
        retarget = now + 1.0 + 3.0 * u(rng_);
      }
      int live = 0;
      for (auto& r : all_) live += !r->done;
      if (live >= std::min(target, maxLive_.load())) continue;
      auto r = std::make_unique<Receiver>();
      r->id = ++ids_;
      r->port = port;
      const double k = u(rng_);
      if (k < 0.55) {
        r->kind = Kind::Healthy;
        r->lifetime = 1.0 + 14.0 * u(rng_);
      } else if (k < 0.8) {
        r->kind = Kind::Slow;
        r->lifetime = 2.0 + 13.0 * u(rng_);
        r->rcvbuf = 4096 << int(u(rng_) * 3);  // 4-16 KiB
        r->chunk = size_t(1024) << int(u(rng_) * 5);  // 1-16 KiB
        r->pause = 0.005 + 0.035 * u(rng_);
      } else {
        r->kind = Kind::Never;
        r->lifetime = 0.5 + 4.5 * u(rng_);
        r->rcvbuf = 4096;
      }
      r->start();
      all_.push_back(std::move(r));
    }
  }

  std::mt19937_64 rng_;
  std::atomic<int> maxLive_;
  std::atomic<unsigned> port_{0};
  std::atomic<bool> quit_{false}, flap_{false};
  std::atomic<int> ids_{0};
  std::mutex m_;
  std::vector<std::unique_ptr<Receiver>> all_;
  std::thread thread_;
};

// The descriptor on the server side of a loopback connection: ours, since
// the server lives in this process.
int serverFdFor(unsigned serverPort, int clientPort) {
  for (auto& [fd, target] : soak::fdTargets()) {
    if (target.rfind("socket:", 0) != 0) continue;
    sockaddr_storage a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
    auto portOf = [](const sockaddr_storage& s) -> int {
      if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
      if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
      return -1;
    };
    if (portOf(a) == int(serverPort) && portOf(b) == clientPort) return fd;
  }
  return -1;
}

// ---------------------------------------------------------------- statistics

// Fixed-size histograms in 0.1 ms bins up to 10 s: the run's own bookkeeping
// must not grow, or it would show up in the memory figures.
struct Histogram {
  static constexpr int kBins = 100000;
  std::vector<uint32_t> bins = std::vector<uint32_t>(kBins + 1, 0);
  uint64_t count = 0;
  double max = 0, sum = 0;
  void add(double s) {
    int i = int(std::max(0.0, s) * 1e4);
    ++bins[size_t(std::min(i, kBins))];
    ++count;
    sum += s;
    max = std::max(max, s);
  }
  double quantile(double q) const {
    if (!count) return 0;
    uint64_t want = uint64_t(std::ceil(q * double(count))), seen = 0;
    for (int i = 0; i <= kBins; ++i)
      if ((seen += bins[size_t(i)]) >= want) return (i + 1) * 1e-4;
    return max;
  }
  uint64_t above(double s) const {
    uint64_t n = 0;
    for (int i = std::min(kBins, int(s * 1e4) + 1); i <= kBins; ++i) n += bins[size_t(i)];
    return n;
  }
};

struct WorstGap {
  double gap = 0;
  int cycle = 0, receiver = 0;
  double at = 0;       // seconds into the run
  double inCycle = 0;  // seconds after the instance's first render
};

struct CycleFigures {
  int cycle = 0;
  double seconds = 0;
  long frames = 0;
  int receivers = 0, drops = 0, healthyConnections = 0, encoders = 0;
  int fdsBefore = 0, fdsAfter = 0, threadsBefore = 0, threadsAfter = 0;
  double settle = 0;  // seconds until descriptors and threads were back
  uint64_t rssRaw = 0, rss = 0, alloc = 0;  // rss: after the allocator gave back its free pages
  double destroyMs = 0;
};

struct Span {
  double from, to;  // steady seconds
  bool idle;        // an idle timeline; else a size hold
};

struct Size {
  int w, h;
  bool operator==(const Size& o) const { return w == o.w && h == o.h; }
};

// ---------------------------------------------------------------- the soak

class Soak {
 public:
  explicit Soak(const Options& o) : opt(o), rng(o.seed), interval(1.0 / o.fps) {}
  int run();

 private:
  struct Instance {
    testhost::Effect* fx = nullptr;
    unsigned port = 0;
  };
  struct Stream {
    Size size;
    int colorspace = 0;
    double mbps = 8;
    std::string name;
  };
  struct DropPhase {
    enum State { Off, Connecting, Filling, Draining, Done } state = Off;
    double startAt = 0, fillStart = 0, fillEnd = 0;
    std::vector<std::unique_ptr<Receiver>> receivers;
    std::vector<int> serverFd;
    std::vector<size_t> logFrom;  // log index when each was identified
    std::vector<LogLine> dropLine;
    std::vector<bool> dropped;
    std::vector<bool> stillDrop;  // dropped for 10 s of nothing read, not at 64 MiB
    double drainStart = 0;
  };

  bool setUp();
  void runCycle(int cycle, double runEnd);
  bool createInstance(Instance& inst);
  bool destroyInstance();
  void applyStream();
  void renderOne();
  void maybeChange(double now);
  void stepDropPhase(double now);
  void evaluate(int cycle, std::vector<std::unique_ptr<Receiver>>& rs, const Span& teardown,
                CycleFigures& fig);
  void evaluateDrops(int cycle, const Receiver* sentinel);
  bool settle(int fds, int threads, const std::map<int, std::string>& fdsBeforeSet,
              const std::map<std::string, int>& threadsBeforeSet, CycleFigures& fig);
  void checkMemory();
  void prime();
  void report();
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
  std::string newName();

  Options opt;
  std::mt19937_64 rng;
  const double interval;
  double runStart = 0, cycleStartAt = 0;

  fs::path home, logFile;
  testhost::Host host;
  std::unique_ptr<LogWatcher> log;
  std::unique_ptr<Churn> churn;

  std::vector<Size> sizes;
  std::vector<float> texture;  // panned across: the source pictures
  int texW = 0, texH = 0;
  std::vector<float> output;
  std::vector<std::unique_ptr<testhost::Image>> srcViews, dstViews;  // per size
  std::vector<std::vector<float>> noise;  // fresh in every pixel each frame: the drop phase's picture
  std::vector<std::unique_ptr<testhost::Image>> noiseViews;  // [size * 3 + n]
  size_t sizeIndex = 0;

  Instance inst;
  Stream stream;
  long frame = 0;
  double nextChange = 0, holdUntil = 0, idleAt = 0;
  bool idleDone = false;
  int nameCounter = 0;
  std::vector<int> changeBag;

  // This cycle's spans and renders, for the evaluation.
  std::vector<Span> pauses;                  // host handed over nothing
  std::vector<std::pair<double, double>> renders;  // wall start, wall end
  DropPhase drop;
  std::unique_ptr<soak::FloodPhase> flood;
  double floodFrom = 0;
  bool floodStopped = false;
  void stepFlood(bool floodCycle, double cycleStart, double now, bool end);
  std::unique_ptr<Receiver> sentinel;

  // Whole-run figures.
  // Judged per phase: the drop phase's high bitrate costs the encoder more
  // per frame; a new encoder's first second is its start-up.
  enum Phase { Normal, Heavy, Warmup, kPhases };
  Histogram latency[kPhases], gaps[kPhases];
  std::vector<WorstGap> worst[kPhases];  // the few longest judged gaps
  std::vector<Span> heavy;               // this cycle's drop-phase fill
  double maxExcludedRebuild = 0, maxExcludedPause = 0, maxExcludedTeardown = 0;
  long framesRendered = 0, framesReceived = 0;
  int receiversTotal = 0, connectsTotal = 0, dropsTotal = 0, slowDropped = 0, neverClosed = 0;
  int idleChecks = 0;
  std::map<std::string, int> kinds;
  std::vector<CycleFigures> cycles;
  std::vector<double> dropFillSeconds;
  std::vector<std::string> residue;
  int sizeChanges = 0, csChanges = 0, rateChanges = 0, nameChanges = 0;
  int bonjourOk = 0, bonjourFailed = 0;
};

bool Soak::setUp() {
  home = halvex_test::makePrivateHome("halvex-soak");
  if (home.empty()) {
    std::perror("halvex-soak: mkdtemp");
    return false;
  }
  logFile = halvex_test::logFilePath();
  log = std::make_unique<LogWatcher>(logFile);

  std::string err;
  if (!host.loadBundle(opt.bundle, false, &err)) {
    std::fprintf(stderr, "halvex-soak: cannot load %s: %s\n", opt.bundle.c_str(), err.c_str());
    return false;
  }
  if (host.bootstrap() != kOfxStatOK) {
    std::fprintf(stderr, "halvex-soak: the plug-in refused to load\n");
    return false;
  }

  // The full size, a quarter of it (smaller: held for 3 s), portrait (same
  // pixels: taken at once) and three quarters.
  auto even = [](int v) { return std::max(64, v & ~1); };
  sizes = {{opt.width, opt.height},
           {even(opt.width / 2), even(opt.height / 2)},
           {opt.height, opt.width},
           {even(opt.width * 3 / 4), even(opt.height * 3 / 4)}};
  // Every size fits in a square of the larger side; the pan needs room.
  const int side = std::max(opt.width, opt.height);
  texW = texH = side + kPan;
  makeTexture(texture, texW, texH, opt.seed * 7919 + 17, opt.detail);
  output.assign(size_t(side) * size_t(side) * 4, 0.f);
  for (const Size& z : sizes) {
    srcViews.push_back(viewImage(z.w, z.h, texture.data(), texW * 16));
    dstViews.push_back(viewImage(z.w, z.h, output.data(), z.w * 16));
  }
  // A panned texture codes cheaply between keyframes. Noise costs the
  // encoder the most bits per pixel, so the never-readers' backlog grows
  // fastest; above about half a megapixel the software encoder cannot keep
  // 25 fps on it, and the texture's keyframes give enough rate there.
  if (opt.dropNoise < 0) opt.dropNoise = int64_t(opt.width) * opt.height <= 640 * 480;
  if (opt.dropNoise) {
    uint64_t seed = opt.seed * 104729 + 3;
    noise.resize(3);
    for (auto& n : noise) {
      n.resize(size_t(opt.width) * size_t(opt.height) * 4);
      for (size_t i = 0; i < n.size(); i += 4) {
        const uint64_t r = splitmix(seed);
        n[i] = float(r & 0xffff) / 65535.f;
        n[i + 1] = float((r >> 16) & 0xffff) / 65535.f;
        n[i + 2] = float((r >> 32) & 0xffff) / 65535.f;
        n[i + 3] = 1.f;
      }
    }
    for (const Size& z : sizes)
      for (auto& n : noise) noiseViews.push_back(viewImage(z.w, z.h, n.data(), z.w * 16));
  }
  churn = std::make_unique<Churn>(opt.seed * 31 + 7, opt.receivers - 1);
  return true;
}

std::string Soak::newName() {
  // Quotes, backslashes, control bytes and UTF-8 ride along now and then.
  static const char* kSpice[] = {"", "", "", " \"q\"", " back\\slash", " tab\there", " \xc3\xa9t\xc3\xa9"};
  ++nameCounter;
  return "Soak " + std::to_string(opt.seed) + "-" + std::to_string(nameCounter) +
         kSpice[size_t(uniform(0, 7)) % 7];
}

void Soak::applyStream() {
  auto* fx = inst.fx;
  fx->param("streamName")->stringValue = stream.name;
  fx->param("colorspace")->intValue = stream.colorspace;
  fx->param("bitrateMbps")->doubleValue = stream.mbps;
  fx->clip("Source")->props.setDouble(kOfxImageEffectPropFrameRate, 0, opt.fps);
  fx->clip("Source")->props.setLog.clear();
}

void Soak::renderOne() {
  const Size z = sizes[sizeIndex];
  // Pan: a few pixels a frame, bouncing inside the texture's margin.
  auto tri = [](long t, int span) { long m = t % (2 * span); return int(m < span ? m : 2 * span - m); };
  const int dx = tri(frame * 3, kPan - 1), dy = tri(frame * 2, kPan - 1);
  testhost::Image& src = *srcViews[sizeIndex];
  pointAt(src, texture.data() + (size_t(dy) * size_t(texW) + size_t(dx)) * 4);
  inst.fx->clip("Source")->image = &src;
  if (drop.state == DropPhase::Filling && !noiseViews.empty())
    inst.fx->clip("Source")->image = noiseViews[sizeIndex * 3 + size_t(frame) % 3].get();
  inst.fx->clip("Output")->image = dstViews[sizeIndex].get();
  const double s = wallNow();
  OfxStatus st = host.render(inst.fx, double(frame), OfxRectI{0, 0, z.w, z.h});
  const double e = wallNow();
  {
    // The test host keeps a record of suite calls; a soak must not let it grow.
    std::lock_guard<std::recursive_mutex> lock(host.mutex);
    host.calls.clear();
  }
  if (st != kOfxStatOK) fail("render of frame %ld at %dx%d returned %d", frame, z.w, z.h, int(st));
  renders.emplace_back(s, e);
  ++frame;
  ++framesRendered;
}

bool Soak::createInstance(Instance& in) {
  OfxStatus st = kOfxStatFailed;
  in.fx = host.createInstance(&st);
  if (st != kOfxStatOK || !in.fx) {
    fail("instance creation returned %d", int(st));
    return false;
  }
  applyStream();
  const size_t from = log->size();
  renderOne();  // the first render builds the engine, which starts listening
  long at = log->waitFor("HALVEX: listening on port ", from, 10);
  if (at < 0) {
    fail("no \"listening on port\" line after the first render");
    return false;
  }
  in.port = unsigned(std::atoi(log->since(size_t(at))[0].text.c_str() + std::strlen("HALVEX: listening on port ")));
  return in.port != 0;
}

bool Soak::destroyInstance() {
  const bool ok = host.destroyInstance(inst.fx) == kOfxStatOK;
  // The test host keeps destroyed instances; this one is done with.
  std::lock_guard<std::recursive_mutex> lock(host.mutex);
  std::erase_if(host.instances, [&](const std::unique_ptr<testhost::Effect>& e) { return e.get() == inst.fx; });
  inst = Instance{};
  return ok;
}

// x265 builds its motion-cost tables per quantiser on first use and keeps
// them for the life of the process (about 0.5 MiB each). Walking the bitrate
// over the plug-in's whole range here, before the baseline, lets them fill up
// so that later cycles compare like with like.
void Soak::prime() {
  const double saved = stream.mbps;
  static const double kRates[] = {100, 50, 25, 12, 6, 3, 1.5, 0.5, 1, 2, 4, 8, 16, 32, 64, 100};
  auto next = steadyNow();
  for (double r : kRates) {
    stream.mbps = r;
    applyStream();
    for (int i = 0; i < 8; ++i) {
      renderOne();
      next += interval;
      sleepFor(next - steadyNow());
    }
  }
  stream.mbps = saved;
  applyStream();
}

void Soak::maybeChange(double now) {
  if (now < nextChange) return;
  nextChange = now + uniform(1.2, 2.8);
  const bool dropBusy = drop.state == DropPhase::Connecting || drop.state == DropPhase::Filling ||
                        drop.state == DropPhase::Draining;
  // Each kind of change once per round, in a random order, so that a short
  // run sees them all. The never-readers' phase keeps its bitrate and its
  // encoder, the flood its encoder; a size hold is not interrupted.
  enum { Rate, Name, Colour, Resize };
  if (changeBag.empty()) {
    changeBag = {Rate, Name, Colour, Resize};
    std::shuffle(changeBag.begin(), changeBag.end(), rng);
  }
  auto allowed = [&](int k) {
    if (k == Rate) return !dropBusy;
    if (k == Colour || k == Resize) return !dropBusy && !flood && now >= holdUntil;
    return true;
  };
  auto it = std::find_if(changeBag.begin(), changeBag.end(), allowed);
  if (it == changeBag.end()) return;
  const int k = *it;
  changeBag.erase(it);
  if (k == Rate) {
    stream.mbps = std::round(uniform(8, 20) * 10) / 10;
    ++rateChanges;
  } else if (k == Name) {
    stream.name = newName();
    ++nameChanges;
  } else if (k == Colour) {
    stream.colorspace = (stream.colorspace + 1 + int(uniform(0, 2))) % 3;
    ++csChanges;
  } else {
    size_t next = (sizeIndex + 1 + size_t(uniform(0, double(sizes.size() - 1)))) % sizes.size();
    const Size a = sizes[sizeIndex], b = sizes[next];
    if (int64_t(b.w) * b.h < int64_t(a.w) * a.h) {
      // The engine drops these until 3 s after the last larger frame.
      pauses.push_back({now, now + kHoldSeconds + 0.2, false});
      holdUntil = now + kHoldSeconds + 1.0;
    }
    sizeIndex = next;
    ++sizeChanges;
  }
  if (opt.verbose)
    std::printf("  t=%.1f stream %dx%d cs %d %.1f Mb/s \"%s\"\n", now - runStart, sizes[sizeIndex].w,
                sizes[sizeIndex].h, stream.colorspace, stream.mbps, stream.name.c_str());
  applyStream();
}

void Soak::stepDropPhase(double now) {
  DropPhase& d = drop;
  switch (d.state) {
    case DropPhase::Off:
    case DropPhase::Done:
      return;
    case DropPhase::Connecting: {
      bool all = true;
      for (size_t i = 0; i < d.receivers.size(); ++i) {
        if (d.serverFd[i] >= 0) continue;
        Receiver& r = *d.receivers[i];
        if (r.done) {
          fail("drop phase: never-reader %d ended before it was dropped (%s, errno %d)", r.id, endName(r.end), r.err);
          d.state = DropPhase::Done;
          return;
        }
        if (r.localPort.load()) {
          d.logFrom[i] = log->size();
          d.serverFd[i] = serverFdFor(inst.port, r.localPort.load());
        }
        all = all && d.serverFd[i] >= 0;
      }
      if (!all) {
        if (now - d.startAt > 10) {
          fail("drop phase: the server side of the never-readers' connections did not appear within 10 s");
          d.state = DropPhase::Done;
        }
        return;
      }
      d.state = DropPhase::Filling;
      d.fillStart = now;
      stream.mbps = opt.dropMbps;
      applyStream();
      churn->setFlapping(true);
      return;
    }
    case DropPhase::Filling: {
      bool all = true;
      for (size_t i = 0; i < d.receivers.size(); ++i) {
        if (d.dropped[i]) continue;
        // Whichever rule comes first: 64 MiB waiting, or 10 s of nothing read.
        char slow[64], still[96];
        std::snprintf(slow, sizeof slow, "HALVEX: client fd %d too slow, dropping (", d.serverFd[i]);
        std::snprintf(still, sizeof still, "HALVEX: client dropped: nothing read for 10 s (fd %d, ", d.serverFd[i]);
        for (auto& l : log->since(d.logFrom[i]))
          if (l.text.rfind(slow, 0) == 0 || l.text.rfind(still, 0) == 0) {
            d.dropped[i] = true;
            d.stillDrop[i] = l.text.rfind(still, 0) == 0;
            d.dropLine[i] = l;
            d.receivers[i]->drain = true;  // now read what reached us, up to the end
            break;
          }
        all = all && d.dropped[i];
      }
      if (all || now - d.fillStart > opt.dropTimeout) churn->setFlapping(false);
      if (all) {
        d.state = DropPhase::Draining;
        d.fillEnd = now;
        heavy.push_back({d.fillStart, now + 0.5, false});  // and the frames already queued
        d.drainStart = now;
        stream.mbps = std::round(uniform(8, 20) * 10) / 10;
        applyStream();
      } else if (now - d.fillStart > opt.dropTimeout) {
        heavy.push_back({d.fillStart, now + 0.5, false});
        fail("drop phase: a never-reader was not dropped within %.0f s at %.0f Mb/s", opt.dropTimeout, opt.dropMbps);
        d.state = DropPhase::Done;
        stream.mbps = 10;
        applyStream();
      }
      return;
    }
    case DropPhase::Draining: {
      bool all = true;
      for (auto& r : d.receivers) all = all && r->done;
      if (all) {
        d.state = DropPhase::Done;
      } else if (now - d.drainStart > 15) {
        fail("drop phase: a dropped never-reader saw no EOF within 15 s of its drop");
        d.state = DropPhase::Done;
      }
      return;
    }
  }
}

// Four seconds of flood beside the sentinel, the soak's own churn held back
// so that its receivers are not the ones refused; judged as a heavy phase.
// The flood's own threads connect. Its never-readers hold their places until
// it is judged, a second and a half after it stops (a connect in flight may
// wait that long for a SYN the full backlog dropped); only then does the
// churn come back, or its receivers would find the server full.
void Soak::stepFlood(bool floodCycle, double cycleStart, double now, bool end) {
  if (floodCycle && !flood && floodFrom == 0 && now >= cycleStart + 1.0 && now >= holdUntil) {
    churn->setMaxLive(0);
    floodFrom = now;
    flood = std::make_unique<soak::FloodPhase>(inst.port, opt.flood, [](const std::string& m) { fail("%s", m.c_str()); });
  } else if (flood && !end && now >= floodFrom + 4.0 && !floodStopped) {
    floodStopped = true;
    flood->stop();
  } else if (flood && (end || (floodStopped && now >= floodFrom + 5.5))) {
    const soak::FloodFigures f = flood->finish();
    flood.reset();
    heavy.push_back({floodFrom, steadyNow() + 1.5, false});  // the server is still closing them
    churn->setMaxLive(opt.receivers - 1);
    std::printf("  flood: %d never-readers (%d refused), %ld connects and closes in %.1f s; threads %d -> %d, RSS +%.0f MiB\n",
                f.connections, f.refused, f.churned, f.seconds, f.threadsBefore, f.threadsPeak, f.rssGrowthMiB);
    std::fflush(stdout);
  }
}

void Soak::runCycle(int cycle, double runEnd) {
  CycleFigures fig;
  fig.cycle = cycle;
  const auto fdsBeforeSet = soak::fdTargets();
  const auto threadsBeforeSet = soak::threadNames();
  fig.fdsBefore = soak::countFds();
  fig.threadsBefore = soak::countThreads();
  const double cycleStart = steadyNow();
  cycleStartAt = cycleStart;
  const long framesAtStart = frame;
  pauses.clear();
  renders.clear();
  heavy.clear();
  drop = DropPhase{};
  idleDone = false;

  if (!createInstance(inst)) {
    if (inst.fx) destroyInstance();
    return;
  }
  sentinel = std::make_unique<Receiver>();
  sentinel->id = churn->nextId();
  sentinel->kind = Kind::Sentinel;
  sentinel->port = inst.port;
  sentinel->start();
  if (cycle == 0 && opt.prime) prime();
  churn->setMaxLive(opt.receivers - 1);
  churn->setPort(inst.port);

  const bool dropCycle = opt.dropEvery > 0 && opt.neverReaders > 0 && cycle % opt.dropEvery == 1 % opt.dropEvery;
  const double cycleLen = std::min(opt.cycle, std::max(3.0, runEnd - cycleStart));
  idleAt = cycleStart + uniform(0.35, 0.65) * cycleLen;
  nextChange = cycleStart + uniform(0.5, 2.0);
  auto next = steadyNow();
  for (;;) {
    double now = steadyNow();
    const bool dropActive = drop.state != DropPhase::Off && drop.state != DropPhase::Done;
    if (now >= cycleStart + cycleLen && !dropActive) break;
    if (dropCycle && drop.state == DropPhase::Off && now >= cycleStart + 1.0 && now >= holdUntil) {
      // At the full size, which the engine takes at once: the fill rate
      // then does not depend on where the size changes left the stream.
      if (sizeIndex != 0) {
        sizeIndex = 0;
        ++sizeChanges;
      }
      drop.state = DropPhase::Connecting;
      drop.startAt = now;
      churn->setMaxLive(opt.receivers - 1 - opt.neverReaders);
      for (int i = 0; i < opt.neverReaders; ++i) {
        auto r = std::make_unique<Receiver>();
        r->id = churn->nextId();
        r->kind = Kind::Dropper;
        r->port = inst.port;
        r->rcvbuf = 4096;
        r->start();
        drop.receivers.push_back(std::move(r));
      }
      drop.serverFd.assign(size_t(opt.neverReaders), -1);
      drop.logFrom.assign(size_t(opt.neverReaders), 0);
      drop.dropLine.assign(size_t(opt.neverReaders), LogLine{});
      drop.dropped.assign(size_t(opt.neverReaders), false);
      drop.stillDrop.assign(size_t(opt.neverReaders), false);
    }
    stepDropPhase(now);
    stepFlood(opt.flood > 0 && !dropCycle && cycle == 2, cycleStart, now, false);
    if (drop.state == DropPhase::Done && dropCycle) churn->setMaxLive(opt.receivers - 1);
    if (!idleDone && !dropActive && now >= idleAt && now >= holdUntil) {
      // An idle timeline: nothing handed over, the engine refreshes the last frame.
      idleDone = true;
      sleepFor(kIdleSeconds);
      pauses.push_back({now - interval, steadyNow() + interval, true});
      next = steadyNow();
      now = next;
    }
    maybeChange(now);
    renderOne();
    next += interval;
    const double after = steadyNow();
    if (next < after) next = after;
    sleepFor(next - after);
  }
  stepFlood(false, cycleStart, steadyNow(), true);
  fig.frames = frame - framesAtStart;

  // Teardown while receivers are still connected and connecting.
  churn->setPort(0);
  Span teardown{steadyNow(), 0, false};
  const double d0 = steadyNow();
  if (!destroyInstance()) fail("cycle %d: destroy instance failed", cycle);
  fig.destroyMs = (steadyNow() - d0) * 1000;
  teardown.to = steadyNow() + 1.0;  // EOFs are noticed just after

  std::vector<std::unique_ptr<Receiver>> rs = churn->collect();
  sentinel->stop = true;
  sentinel->join();
  for (auto& r : drop.receivers) {
    r->stop = true;
    r->join();
  }
  evaluateDrops(cycle, sentinel.get());
  rs.push_back(std::move(sentinel));
  for (auto& r : drop.receivers) rs.push_back(std::move(r));
  drop.receivers.clear();
  evaluate(cycle, rs, teardown, fig);
  rs.clear();
  rs.shrink_to_fit();
  for (auto& l : log->since(0)) {
    fig.encoders += l.text.rfind("HALVEX: encoder ", 0) == 0;
    bonjourOk += l.text.rfind("HALVEX: bonjour registered", 0) == 0;
    bonjourFailed += l.text.rfind("HALVEX: bonjour register failed", 0) == 0;
  }
  log->forget();
  renders.clear();
  renders.shrink_to_fit();
  pauses.clear();
  pauses.shrink_to_fit();

  settle(fig.fdsBefore, fig.threadsBefore, fdsBeforeSet, threadsBeforeSet, fig);
  fig.rssRaw = soak::rssBytes();
  fig.rss = soak::trimmedRssBytes();
  fig.alloc = soak::allocatedBytes();
  fig.seconds = steadyNow() - cycleStart;
  cycles.push_back(fig);
  std::printf("cycle %3d  %5.1f s  %5ld frames  %3d receivers  %2d drops  destroy %6.1f ms  settle %4.1f s  "
              "fds %d->%d  threads %d->%d  rss %7.1f (trimmed %7.1f) MiB  alloc %7.1f MiB  encoders %d\n",
              cycle, fig.seconds, fig.frames, fig.receivers, fig.drops, fig.destroyMs, fig.settle, fig.fdsBefore,
              fig.fdsAfter, fig.threadsBefore, fig.threadsAfter, soak::mib(fig.rssRaw), soak::mib(fig.rss),
              soak::mib(fig.alloc), fig.encoders);
  std::fflush(stdout);
}

bool Soak::settle(int fds, int threads, const std::map<int, std::string>& fdsBeforeSet,
                  const std::map<std::string, int>& threadsBeforeSet, CycleFigures& fig) {
  const double t0 = steadyNow();
  double stableSince = t0;
  for (;;) {
    const int f = soak::countFds(), t = soak::countThreads();
    if (f != fig.fdsAfter || t != fig.threadsAfter) stableSince = steadyNow();
    fig.fdsAfter = f;
    fig.threadsAfter = t;
    if (f <= fds && t <= threads) break;
    // The first instance leaves process-wide state: wait out the dispatch
    // pool's idle workers (3 s) and take what stays as the new level.
    if (fig.cycle == 0 && steadyNow() - stableSince > 4.0) break;
    if (steadyNow() - t0 > opt.settleTimeout) break;
    sleepFor(0.05);
  }
  fig.settle = steadyNow() - t0;
  if (fig.fdsAfter <= fds && fig.threadsAfter <= threads) return true;

  // Name what stayed.
  std::string extra;
  for (auto& [fd, target] : soak::fdTargets()) {
    auto it = fdsBeforeSet.find(fd);
    if (it == fdsBeforeSet.end() || it->second != target) extra += " " + std::to_string(fd) + "->" + target;
  }
  std::string more;
  for (auto& [name, n] : soak::threadNames()) {
    auto it = threadsBeforeSet.find(name);
    int before = it == threadsBeforeSet.end() ? 0 : it->second;
    if (n > before) more += " " + name + " x" + std::to_string(n - before);
  }
  if (fig.cycle == 0) {
    // Process-wide state made on first use (the log file, the dispatch
    // layer's event thread) stays; later cycles are compared after it.
    residue.push_back("fds:" + (extra.empty() ? std::string(" none") : extra) +
                      "; threads:" + (more.empty() ? std::string(" none") : more));
    return true;
  }
  fail("cycle %d: %.0f s after the destroy %d descriptors and %d threads remain (before the instance: %d and %d); "
       "new descriptors:%s; new threads:%s",
       fig.cycle, opt.settleTimeout, fig.fdsAfter, fig.threadsAfter, fds, threads, extra.c_str(), more.c_str());
  return false;
}

void Soak::evaluateDrops(int cycle, const Receiver* sent) {
  DropPhase& d = drop;
  if (d.receivers.empty() || !sent) return;
  // The sentinel got every frame the never-readers were given, so its
  // record tells how much the server had queued for them when they went.
  uint32_t maxMsg = 0;
  for (const Event& e : sent->events)
    if (e.type == StreamEventType::Frame) maxMsg = std::max(maxMsg, e.size);
  for (size_t i = 0; i < d.receivers.size(); ++i) {
    const Receiver& r = *d.receivers[i];
    if (!d.dropped[i]) continue;
    ++dropsTotal;
    if (r.end != End::Eof && r.end != End::Reset)
      fail("cycle %d: never-reader %d (server fd %d) was dropped but its connection did not end (%s)", cycle, r.id,
           d.serverFd[i], endName(r.end));
    uint64_t first = 0;
    if (!firstFramePts(r.head, &first)) {
      fail("cycle %d: never-reader %d: no frame header in the %zu bytes it drained", cycle, r.id, r.head.size());
      continue;
    }
    const double seenWall = d.dropLine[i].seenWall, prevWall = d.dropLine[i].prevWall;
    uint64_t byPts = 0, byArrival = 0;
    bool sawFirst = false;
    for (const Event& e : sent->events) {
      if (e.type != StreamEventType::Frame || e.pts < first) continue;
      sawFirst = sawFirst || e.pts == first;
      if (double(e.pts) * 1e-6 <= seenWall) byPts += e.size;
      if (e.wall <= prevWall) byArrival += e.size;
    }
    if (!sawFirst) {
      fail("cycle %d: never-reader %d's first frame (pts %llu) never reached the sentinel", cycle, r.id,
           static_cast<unsigned long long>(first));
      continue;
    }
    // Queued (> 64 MiB) plus written (what it drained) plus the hello and
    // metadata (< 4 KiB) at the drop; not yet more than 64 MiB queued one
    // read of the log earlier, give or take a message in flight.
    const uint64_t written = r.bytes;
    const uint64_t low = kDropLimit + written, high = kDropLimit + written + 3ull * maxMsg + 4096;
    // Dropped for taking nothing: not before 10 s had passed since it
    // connected (its last byte was taken after that).
    if (d.stillDrop[i] && d.dropLine[i].seenSteady - r.connectAt < kStillSeconds)
      fail("cycle %d: never-reader %d dropped for nothing read %.1f s after it connected", cycle, r.id,
           d.dropLine[i].seenSteady - r.connectAt);
    if (!d.stillDrop[i] && byPts + 4096 < low)
      fail("cycle %d: never-reader %d dropped early: at most %.2f MiB fanned out to it, %.2f MiB written, "
           "so at most %.2f MiB queued (the limit is 64 MiB)",
           cycle, r.id, soak::mib(byPts), soak::mib(written), soak::mib(byPts + 4096 - written));
    if (byArrival > high)
      fail("cycle %d: never-reader %d dropped late: %.2f MiB fanned out before the drop, %.2f MiB written, "
           "largest message %.2f MiB",
           cycle, r.id, soak::mib(byArrival), soak::mib(written), soak::mib(maxMsg));
    if (opt.verbose)
      std::printf("  never-reader %d: server fd %d, drained %.2f MiB, fanned out %.2f..%.2f MiB at the drop\n", r.id,
                  d.serverFd[i], soak::mib(written), soak::mib(byArrival), soak::mib(byPts));
  }
  if (d.fillEnd > d.fillStart) dropFillSeconds.push_back(d.fillEnd - d.fillStart);
}

void Soak::evaluate(int cycle, std::vector<std::unique_ptr<Receiver>>& rs, const Span& teardown,
                    CycleFigures& fig) {
  auto inTeardown = [&](double t) { return t >= teardown.from && t <= teardown.to; };
  auto paused = [&](double a, double b) {
    for (const Span& p : pauses)
      if (a < p.to && b > p.from) return true;
    return false;
  };
  auto renderStart = [&](uint64_t pts) -> double {
    const double t = double(pts) * 1e-6;
    auto it = std::upper_bound(renders.begin(), renders.end(), std::make_pair(t + 1e-6, 1e300));
    if (it == renders.begin()) return -1;
    --it;
    return t <= it->second + 1e-6 ? it->first : -1;
  };

  // Encoder starts, as the sentinel saw them: its first frame, and the
  // first frame after each new size or colour space.
  std::vector<Span> warm;
  for (auto& rp : rs) {
    if (rp->kind != Kind::Sentinel) continue;
    const Event* config = nullptr;
    bool fresh = true;
    for (const Event& e : rp->events) {
      if (e.type != StreamEventType::Frame) {
        if (config && (e.width != config->width || e.height != config->height || e.colorspace != config->colorspace))
          fresh = true;
        config = &e;
      } else if (fresh) {
        warm.push_back({e.steady - 1e-3, e.steady + 1.0, false});
        fresh = false;
      }
    }
  }
  auto phaseAt = [&](double t) {
    for (const Span& h : heavy)
      if (t >= h.from && t <= h.to) return Heavy;
    for (const Span& w : warm)
      if (t >= w.from && t <= w.to) return Warmup;
    return Normal;
  };

  fig.receivers = int(rs.size());
  for (auto& rp : rs) {
    Receiver& r = *rp;
    ++receiversTotal;
    ++kinds[kindName(r.kind)];
    if (r.end == End::ConnectFailed) {
      if (!inTeardown(r.endAt))
        fail("cycle %d: %s receiver %d could not connect: %s", cycle, kindName(r.kind), r.id, std::strerror(r.err));
      continue;
    }
    ++connectsTotal;
    if (!r.parseError.empty())
      fail("cycle %d: %s receiver %d saw a malformed message: %s", cycle, kindName(r.kind), r.id,
           r.parseError.c_str());
    if (r.kind == Kind::Slow && (r.end == End::Eof || r.end == End::Reset) && !inTeardown(r.endAt)) ++slowDropped;
    if (r.kind == Kind::Never) ++neverClosed;
    if (!readsNormally(r.kind)) continue;
    ++fig.healthyConnections;

    if ((r.end == End::Eof || r.end == End::Reset) && !inTeardown(r.endAt))
      fail("cycle %d: %s receiver %d lost its connection (%s) %.2f s into the run, not during a teardown", cycle,
           kindName(r.kind), r.id, endName(r.end), r.endAt - runStart);
    if (r.truncated && !inTeardown(r.endAt))
      fail("cycle %d: %s receiver %d: the stream ended inside a message", cycle, kindName(r.kind), r.id);
    if (!r.events.empty() && r.events[0].type != StreamEventType::Hello)
      fail("cycle %d: %s receiver %d: first message is not a hello", cycle, kindName(r.kind), r.id);
    if (r.kind == Kind::Sentinel && r.events.size() < 2)
      fail("cycle %d: the sentinel received %zu messages", cycle, r.events.size());

    const Event* prev = nullptr;
    const Event* config = nullptr;  // hello or metadata in force
    bool rebuilt = false;           // a size or colour change since prev
    bool wantKey = false;
    for (const Event& e : r.events) {
      if (e.type != StreamEventType::Frame) {
        if (config && (e.width != config->width || e.height != config->height || e.colorspace != config->colorspace)) {
          rebuilt = true;
          wantKey = true;
        }
        config = &e;
        continue;
      }
      ++framesReceived;
      if (wantKey && !e.key)
        fail("cycle %d: %s receiver %d: the first frame after a new size or colour space is not a keyframe", cycle,
             kindName(r.kind), r.id);
      wantKey = false;
      const Phase phase = phaseAt(e.steady);
      const double rs0 = renderStart(e.pts);
      if (rs0 > 0) latency[phase].add(e.wall - rs0);
      if (opt.dump && r.kind == Kind::Sentinel)
        std::printf("    f t=%.3f key=%d size=%u lat=%.1f ms\n", e.steady - runStart, e.key, e.size,
                    rs0 > 0 ? (e.wall - rs0) * 1e3 : -1.0);
      if (prev) {
        if (e.pts <= prev->pts)
          fail("cycle %d: %s receiver %d: frame pts went from %llu to %llu", cycle, kindName(r.kind), r.id,
               static_cast<unsigned long long>(prev->pts), static_cast<unsigned long long>(e.pts));
        const double gap = e.steady - prev->steady;
        if (e.steady >= teardown.from) {
          maxExcludedTeardown = std::max(maxExcludedTeardown, gap);
        } else if (paused(prev->steady, e.steady)) {
          maxExcludedPause = std::max(maxExcludedPause, gap);
        } else if (rebuilt) {
          maxExcludedRebuild = std::max(maxExcludedRebuild, gap);
        } else {
          gaps[phase].add(gap);
          auto& wl = worst[phase];
          if (wl.size() < 5 || gap > wl.back().gap) {
            wl.push_back(WorstGap{gap, cycle, r.id, e.steady - runStart, e.steady - cycleStartAt});
            std::sort(wl.begin(), wl.end(), [](const WorstGap& a, const WorstGap& b) { return a.gap > b.gap; });
            if (wl.size() > 5) wl.pop_back();
          }
        }
      }
      prev = &e;
      rebuilt = false;
    }

    // While the host is idle the sentinel keeps getting the last picture.
    if (r.kind == Kind::Sentinel) {
      for (const Span& p : pauses) {
        if (!p.idle || p.to > teardown.from) continue;
        ++idleChecks;
        bool refreshed = false;
        for (const Event& e : r.events)
          if (e.type == StreamEventType::Frame && e.steady > p.from && e.steady < p.to && renderStart(e.pts) < 0)
            refreshed = true;
        if (!refreshed)
          fail("cycle %d: no idle refresh reached the sentinel in a %.1f s idle span", cycle, p.to - p.from);
      }
    }
    if (opt.verbose && r.kind == Kind::Sentinel)
      std::printf("  sentinel: %zu messages, %.1f MiB\n", r.events.size(), soak::mib(r.bytes));
  }
  for (size_t i = 0; i < drop.dropped.size(); ++i) fig.drops += drop.dropped[i];
}

void Soak::checkMemory() {
  // Cycle 0 makes the process-wide state (libraries' first use, the
  // dispatch layer's thread and timers, the log, x265's per-quantiser
  // tables after the bitrate sweep); the baseline is the larger of cycles 1
  // and 2, and every later cycle is compared with it.
  //   Allocator tolerance (4 MiB): x265 tables for quantisers the sweep did
  //   not reach (0.5 MiB each), the per-thread caches of the threads that
  //   live through the run. A leak of one frame message per instance at
  //   1080p (~0.5 MiB) exceeds it within eight cycles.
  //   RSS is judged as a trend: the later half of the run against the
  //   earlier half, since the arenas of up to 50 receiver threads take a
  //   dozen cycles to reach their working set (seen: +65 MiB by cycle 12,
  //   flat after, with the allocator flat throughout). Tolerance 64 MiB (256
  //   under a sanitizer, whose shadow grows with the addresses touched):
  //   glibc keeps up to 40 MiB of stacks of exited threads for reuse, and
  //   pages that a live chunk shares stay resident after the free chunks
  //   are returned.
  if (cycles.size() < 4) {
    std::printf("memory: %zu cycles, too few to compare (need 4)\n", cycles.size());
    return;
  }
  const uint64_t baseAlloc = std::max(cycles[1].alloc, cycles[2].alloc);
  const size_t rssSplit = std::max<size_t>(3, (cycles.size() + 1) / 2);
  uint64_t baseRss = 0;
  for (size_t i = 1; i < rssSplit; ++i) baseRss = std::max(baseRss, cycles[i].rss);
  const double allocTol = opt.allocTolMiB >= 0 ? opt.allocTolMiB : 4.0;
  const double rssTol = opt.rssTolMiB >= 0 ? opt.rssTolMiB : (soak::underSanitizer() ? 256.0 : 64.0);
  const CycleFigures* worstAlloc = &cycles[3];
  const CycleFigures* worstRss = &cycles[rssSplit];
  int encoders = 0;
  for (size_t i = 3; i < cycles.size(); ++i) {
    if (cycles[i].alloc > worstAlloc->alloc) worstAlloc = &cycles[i];
    if (i >= rssSplit && cycles[i].rss > worstRss->rss) worstRss = &cycles[i];
    encoders += cycles[i].encoders;
  }
  const double allocOver = soak::mibSigned(int64_t(worstAlloc->alloc) - int64_t(baseAlloc));
  const double lastOver = soak::mibSigned(int64_t(cycles.back().alloc) - int64_t(baseAlloc));
  const double rssOver = soak::mibSigned(int64_t(worstRss->rss) - int64_t(baseRss));
  std::printf("memory (%s): baseline %.2f MiB; later cycles at most %+.2f MiB (cycle %d), last %+.2f MiB, "
              "%d encoders built after the baseline (%+.1f KiB each)\n",
              soak::allocatorName(), soak::mib(baseAlloc), allocOver, worstAlloc->cycle, lastOver, encoders,
              encoders ? lastOver * 1024 / encoders : 0.0);
  std::printf("memory (RSS after trimming the allocator's free pages): cycles 1-%zu at most %.1f MiB; cycles "
              "%zu-%zu at most %+.1f MiB (cycle %d)\n",
              rssSplit - 1, soak::mib(baseRss), rssSplit, cycles.size() - 1, rssOver, worstRss->cycle);
  if (allocOver > allocTol)
    fail("memory: the allocator holds %.2f MiB after cycle %d, %.2f MiB over the baseline of cycles 1-2 "
         "(tolerance %.1f MiB); %d encoders were built after the baseline, %.1f KiB each",
         soak::mib(worstAlloc->alloc), worstAlloc->cycle, allocOver, allocTol, encoders,
         encoders ? lastOver * 1024 / encoders : 0.0);
  if (rssOver > rssTol)
    fail("memory: RSS is %.1f MiB after cycle %d, %.1f MiB over the most of cycles 1-%zu (tolerance %.0f MiB)",
         soak::mib(worstRss->rss), worstRss->cycle, rssOver, rssSplit - 1, rssTol);
}

void Soak::report() {
  // The encode time of a phase: the 99th percentile of its render->arrival
  // times; a start-up second is judged with the normal figure.
  static const char* kPhaseNames[] = {"normal", "drop phase", "encoder start"};
  double bound[kPhases], encode[kPhases];
  encode[Normal] = latency[Normal].quantile(0.99);
  encode[Heavy] = latency[Heavy].count ? latency[Heavy].quantile(0.99) : encode[Normal];
  encode[Warmup] = encode[Normal];
  uint64_t over[kPhases];
  for (int p = 0; p < kPhases; ++p) {
    bound[p] = 2 * interval + encode[p];
    over[p] = gaps[p].above(bound[p]);
    // A stall shows as gaps far over the bound, or as many over it. A few
    // just over it are the scheduler's on a shared machine (and a
    // sanitizer's pauses), not ours: up to 1% (at least one), none over
    // twice the bound.
    const uint64_t far = gaps[p].above(2 * bound[p]);
    const uint64_t allowed = std::max<uint64_t>(1, gaps[p].count / 100);
    // How long a gap may be is a timing, and timings are the bench's to
    // measure: on a shared or sanitized machine the encoder's pace is not
    // ours. A receiver left waiting a minute is a stall wherever it runs.
    if (!opt.judgeGaps) {
      if (!worst[p].empty() && worst[p].front().gap > opt.stall) {
        const WorstGap& w = worst[p].front();
        fail("frame gaps (%s): receiver %d waited %.1f s for a frame (cycle %d +%.1f s, t=%.1f s): the stream stalled",
             kPhaseNames[p], w.receiver, w.gap, w.cycle, w.inCycle, w.at);
      }
      continue;
    }
    if (!over[p] || (far == 0 && over[p] <= allowed)) continue;
    std::string list;
    for (const WorstGap& w : worst[p]) {
      if (w.gap <= bound[p]) break;
      char b[128];
      std::snprintf(b, sizeof b, " %.1f ms (cycle %d +%.1f s, receiver %d, t=%.1f s);", w.gap * 1e3, w.cycle,
                    w.inCycle, w.receiver, w.at);
      list += b;
    }
    fail("frame gaps (%s): %llu of %llu gaps exceed %.1f ms (2 x %.1f ms + encode time %.1f ms), %llu twice that; "
         "at most %llu may, none twice:%s",
         kPhaseNames[p], static_cast<unsigned long long>(over[p]), static_cast<unsigned long long>(gaps[p].count),
         bound[p] * 1e3, interval * 1e3, encode[p] * 1e3, static_cast<unsigned long long>(far),
         static_cast<unsigned long long>(allowed), list.c_str());
  }
  if (gaps[Normal].count == 0) fail("no frame gap was judged: the healthy receivers received nothing");
  std::printf("\nsummary (seed %llu, %dx%d at %.0f fps, up to %d receivers)\n",
              static_cast<unsigned long long>(opt.seed), opt.width, opt.height, opt.fps, opt.receivers);
  std::printf("  cycles %zu, frames rendered %ld, frames received by normal readers %ld\n", cycles.size(),
              framesRendered, framesReceived);
  std::printf("  receivers %d (connected %d):", receiversTotal, connectsTotal);
  for (auto& [k, n] : kinds) std::printf(" %s %d,", k.c_str(), n);
  std::printf("\n  changes: size %d, colour space %d, bitrate %d, name %d; idle spans checked %d; "
              "DNS-SD registrations %d (failed %d)\n",
              sizeChanges, csChanges, rateChanges, nameChanges, idleChecks, bonjourOk, bonjourFailed);
  std::printf("  drops (at 64 MiB or after 10 s of nothing read): %d never-readers", dropsTotal);
  if (!dropFillSeconds.empty()) {
    double mx = *std::max_element(dropFillSeconds.begin(), dropFillSeconds.end());
    double mn = *std::min_element(dropFillSeconds.begin(), dropFillSeconds.end());
    std::printf(" (%.1f-%.1f s to the drop at %.0f Mb/s)", mn, mx, opt.dropMbps);
  }
  std::printf("; slow readers dropped %d; short-lived never-readers (with the reconnect loop) %d\n", slowDropped,
              neverClosed);
  for (int p = 0; p < kPhases; ++p) {
    std::printf("  %-13s render->arrival p50 %6.1f p99 %6.1f max %6.1f ms (%llu frames); gaps p50 %5.1f p99 %6.1f "
                "max %6.1f ms (%llu), bound %6.1f ms, over %llu\n",
                kPhaseNames[p], latency[p].quantile(0.5) * 1e3, latency[p].quantile(0.99) * 1e3, latency[p].max * 1e3,
                static_cast<unsigned long long>(latency[p].count), gaps[p].quantile(0.5) * 1e3,
                gaps[p].quantile(0.99) * 1e3, gaps[p].max * 1e3, static_cast<unsigned long long>(gaps[p].count),
                bound[p] * 1e3, static_cast<unsigned long long>(over[p]));
  }
  std::printf("  gaps not judged: longest across a rebuild %.1f ms, across a host pause %.1f ms, "
              "during a teardown %.1f ms\n",
              maxExcludedRebuild * 1e3, maxExcludedPause * 1e3, maxExcludedTeardown * 1e3);
  for (auto& r : residue) std::printf("  left by the first instance (process-wide): %s\n", r.c_str());
  if (!cycles.empty()) {
    double maxSettle = 0, maxDestroy = 0;
    for (auto& c : cycles) {
      maxSettle = std::max(maxSettle, c.settle);
      maxDestroy = std::max(maxDestroy, c.destroyMs);
    }
    std::printf("  destroy: longest %.1f ms; threads and descriptors back within %.1f s\n", maxDestroy, maxSettle);
  }
  checkMemory();
}

int Soak::run() {
  if (!setUp()) return 2;
  runStart = steadyNow();
  const double runEnd = runStart + opt.seconds;
  stream.size = sizes[0];
  stream.name = newName();
  stream.mbps = 10;
  std::printf("halvex-soak: %dx%d at %.0f fps, up to %d receivers, %.0f s, cycle %.0f s, seed %llu%s\n", opt.width,
              opt.height, opt.fps, opt.receivers, opt.seconds, opt.cycle, static_cast<unsigned long long>(opt.seed),
              soak::underSanitizer() ? " (sanitizer build)" : "");
  std::fflush(stdout);
  for (int cycle = 0; steadyNow() < runEnd || cycle < 4; ++cycle) {
    runCycle(cycle, runEnd);
    if (failureCount() >= 50) break;
  }
  report();
  churn.reset();
  log.reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  const size_t n = failureCount();
  if (n) {
    std::printf("halvex-soak: FAILED (%zu checks)\n", n);
    return 1;
  }
  std::printf("halvex-soak: passed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) return 2;
  Soak soak(o);
  return soak.run();
}
