// halvex-bench-memory: how much memory one stream holds, measured through the
// dlopen-ed bundle with receivers on real sockets. For each case it renders
// a panning textured picture at 25 fps and a high bitrate, first with no
// receiver (engine, encoder, pixel buffer pool), then with the case's
// receivers, some of which never read so that their backlog reaches the
// server's 64 MiB cap and they are dropped. A sampler thread records the
// peaks of RSS and of the allocator's in-use figure; VmHWM is reset per case.
// A second table shows what a destroyed instance leaves behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/videotoolbox/vt_testing.h"
#include "tests/soak/harness.h"
#include "tests/soak/proc_stats.h"
#include "tests/support/log_watch.h"
#include "tests/support/receiver.h"
#include "tools/halvex-recv/stream_parser.h"
#include "tools/testhost/testhost.h"

namespace fs = std::filesystem;
using namespace soak;
using halvex_test::ReadStep;

namespace {

// Texels the texture has beyond the largest picture on each axis. The pan offsets made in render()
// reach 127, so a view starting there still ends inside the texture.
constexpr int kPan = 128;
// Enters only the bound printed at the end of main(); the server holds its own cap, and changing
// this figure does not move it.
constexpr uint64_t kCap = 64ull << 20;

struct Case {
  int w, h;
  // neverReading is a part of receivers, not an addition: {16, 8} means 8 that read and 8 that do
  // not.
  int receivers, neverReading;
};

// Peaks of RSS and of the allocator's figure since the last reset.
class Sampler {
 public:
  // Started in the constructor body, once the mutex, the flag and both peaks are initialised,
  // because run() uses them at once.
  Sampler() { thread_ = std::thread([this] { run(); }); }
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  // Both peaks read 0 until the thread's next sample, so a caller has to let some time pass before
  // it asks for one.
  void reset() {
    std::lock_guard<std::mutex> lock(m_);
    rss_ = alloc_ = 0;
  }
  uint64_t peakRss() {
    std::lock_guard<std::mutex> lock(m_);
    return rss_;
  }
  uint64_t peakAlloc() {
    std::lock_guard<std::mutex> lock(m_);
    return alloc_;
  }

 private:
  // Takes both readings outside the lock and holds it only to merge them. With 5 ms between
  // samples, a spike shorter than that can be missed; run() therefore reports the kernel's VmHWM
  // beside the sampled RSS peak.
  void run() {
    while (!stop_) {
      const uint64_t r = rssBytes(), a = allocatedBytes();
      {
        std::lock_guard<std::mutex> lock(m_);
        rss_ = std::max(rss_, r);
        alloc_ = std::max(alloc_, a);
      }
      sleepFor(0.005);
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex m_;
  uint64_t rss_ = 0, alloc_ = 0;
  std::thread thread_;
};

// A loopback receiver: reads and parses, or never reads until told.
struct Receiver {
  // reads and port are plain fields that the thread looks at without a lock, so they must be set
  // before start(). What changes afterwards is atomic.
  bool reads = true;
  unsigned port = 0;
  // drain lets a never-reader start emptying its socket. eof is also set when the connection could
  // not be made.
  std::atomic<bool> stop{false}, eof{false}, drain{false};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint32_t> largest{0};  // whole frame message
  std::atomic<long> frames{0};
  std::atomic<int> localPort{0};
  std::thread thread;

  void start() { thread = std::thread([this] { run(); }); }
  // Needed before the object is destroyed, since destroying a std::thread that is still joinable
  // ends the program. It can be called again, or without start(), because of the joinable() test.
  void join() {
    stop = true;
    if (thread.joinable()) thread.join();
  }

 private:
  void run() {
    const int fd = halvex_test::connectLoopback(uint16_t(port), true, reads ? 0 : 4096);
    if (fd < 0) {
      eof = true;
      return;
    }
    StreamParser parser;
    std::vector<uint8_t> buf(256 * 1024);
    auto note = [&](const StreamEvent& ev) {
      // Only this thread writes largest, so a separate compare and store is enough; the main
      // thread just loads it.
      if (ev.type == StreamEventType::Frame && ev.size > largest) largest = uint32_t(ev.size);
    };
    while (!stop) {
      // A waiting never-reader leaves its bytes in the socket, which is what makes the server's
      // backlog grow. It wakes every 10 ms to look at stop and drain.
      if (!reads && !drain) {
        sleepFor(0.01);
        continue;
      }
      size_t got = 0;
      // A never-reader's bytes are counted, not parsed.
      const ReadStep step = halvex_test::readStream(fd, reads ? &parser : nullptr, buf, buf.size(), 20, note, &got);
      bytes += got;
      if (step == ReadStep::Eof || step == ReadStep::Reset) {
        eof = true;
        break;
      }
    }
    ::close(fd);
  }
};

// One line of the first table. When no port was found, run() returns early and the fields beyond
// the baselines, case and bitrate stay 0.
struct Row {
  Case c;
  // Taken just before the instance is created; the other memory figures are differences from these
  // two.
  uint64_t base = 0, baseRss = 0;
  uint64_t encoderPeak = 0, encoderSteady = 0;  // allocator, over base, no receiver
  uint64_t peakAlloc = 0, peakRss = 0, hwm = 0;  // over base, with receivers
  uint64_t afterDrops = 0;                       // allocator over base once the never-readers went
  // Can fall below the baseline. The unsigned difference then wraps, and main() casts it back to
  // int64_t to print a negative number.
  uint64_t afterDestroy = 0;
  uint32_t largest = 0;
  int drops = 0;
  // From the start of the receivers until the log shows the last never-reader dropped; 0 if the
  // case has none or the deadline passes first.
  double fillSeconds = 0;
  double fps = 0;
  double mbps = 0;
};

// Drives one plug-in instance at a time through a single host. setUp() must succeed first; after
// that each measurement calls newInstance(), renders, and ends with destroy(). The sampler is
// declared last, so its thread is joined before the other members go.
class Bench {
 public:
  bool setUp(const std::string& bundle, int maxW, int maxH);
  Row run(const Case& c, double mbps);
  uint64_t x265Alone(int w, int h, double mbps);
  void residue(int w, int h, int instances, double mbps);
  void idle(int w, int h, double mbps, double seconds);

 private:
  unsigned newInstance(int w, int h, double mbps);
  void render(int w, int h);
  void renderFor(int w, int h, double seconds);
  int countLog(const std::string& prefix, size_t from);
  size_t logSize();

  fs::path home, logFile;
  testhost::Host host;
  // src and dst point into these two vectors, so neither may be resized while an instance is in
  // use.
  std::vector<float> texture, output;
  int texW = 0, texH = 0;
  testhost::Effect* fx = nullptr;
  std::unique_ptr<testhost::Image> src, dst;
  // Runs on across instances and is never reset; callers that count frames subtract a starting
  // value.
  long frame = 0;
  Sampler sampler;
};

// maxW and maxH must cover the sizes rendered later, as the texture and the output are allocated
// once here. Smaller cases view a corner of the same texture.
bool Bench::setUp(const std::string& bundle, int maxW, int maxH) {
  home = halvex_test::makePrivateHome("halvex-bench-memory");
  if (home.empty()) return false;
  logFile = halvex_test::logFilePath();
  std::string err;
  if (!host.loadBundle(bundle, false, &err)) {
    std::fprintf(stderr, "halvex-bench-memory: cannot load %s: %s\n", bundle.c_str(), err.c_str());
    return false;
  }
  if (host.bootstrap() != kOfxStatOK) return false;
  texW = maxW + kPan;
  texH = maxH + kPan;
  // Fixed arguments, so that runs encode comparable pictures.
  makeTexture(texture, texW, texH, 12345, 0.5);
  output.assign(size_t(maxW) * size_t(maxH) * 4, 0.f);
  return true;
}

// A log that cannot be sized counts as empty, which makes later searches start at its beginning.
size_t Bench::logSize() {
  std::error_code ec;
  auto n = fs::file_size(logFile, ec);
  return ec ? 0 : size_t(n);
}

// Counts the lines that begin with prefix from byte offset from onwards. Callers take the offset
// from logSize() before the events they wait for, which keeps lines of earlier instances out of
// the count.
int Bench::countLog(const std::string& prefix, size_t from) {
  std::ifstream in(logFile);
  in.seekg(std::streamoff(from));
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l.rfind(prefix, 0) == 0;
  return n;
}

// Creates the instance, sets its parameters and images, renders one frame and then polls the log
// for the port. Gives up after 500 tries 10 ms apart, about 5 s, and returns 0.
unsigned Bench::newInstance(int w, int h, double mbps) {
  OfxStatus st = kOfxStatFailed;
  fx = host.createInstance(&st);
  fx->param("streamName")->stringValue = "Memory bench";
  fx->param("colorspace")->intValue = 0;
  fx->param("bitrateMbps")->doubleValue = mbps;
  fx->clip("Source")->props.setDouble(kOfxImageEffectPropFrameRate, 0, 25.0);
  // A pixel is four floats, 16 bytes. The source keeps the full texture's row pitch although only
  // w columns are shown, while the output is packed to w.
  src = viewImage(w, h, texture.data(), texW * 16);
  dst = viewImage(w, h, output.data(), w * 16);
  fx->clip("Source")->image = src.get();
  fx->clip("Output")->image = dst.get();
  // Must be read before the first render, so that this instance's listening line falls after the
  // offset and an older port is not picked up.
  const size_t from = logSize();
  render(w, h);
  unsigned port = 0;
  for (int i = 0; i < 500 && !port; ++i) {
    std::ifstream in(logFile);
    in.seekg(std::streamoff(from));
    for (std::string l; std::getline(in, l);) std::sscanf(l.c_str(), "HALVEX: listening on port %u", &port);
    if (!port) sleepFor(0.01);
  }
  return port;
}

// Moves the source view to the frame's pan offset and renders; no pixels are copied for the pan.
void Bench::render(int w, int h) {
  // A triangle wave from 0 up to span and back, so the picture never jumps. With span 127, frame
  // 42 gives dx = 126, and frame 43 gives 129, folded to 254 - 129 = 125.
  auto tri = [](long t, int span) {
    long m = t % (2 * span);
    return int(m < span ? m : 2 * span - m);
  };
  const int dx = tri(frame * 3, kPan - 1), dy = tri(frame * 2, kPan - 1);
  pointAt(*src, texture.data() + (size_t(dy) * size_t(texW) + size_t(dx)) * 4);
  host.render(fx, double(frame), OfxRectI{0, 0, w, h});
  std::lock_guard<std::recursive_mutex> lock(host.mutex);
  // Emptied after each frame, so that call records do not pile up and show as memory held by the
  // stream.
  host.calls.clear();
  ++frame;
}

void Bench::renderFor(int w, int h, double seconds) {
  const double end = steadyNow() + seconds;
  double next = steadyNow();
  while (steadyNow() < end) {
    render(w, h);
    // The schedule advances in fixed steps of 1/25 s. A slow render shortens the next sleep
    // instead of pushing later frames back.
    next += 0.04;
    sleepFor(next - steadyNow());
  }
}

// The plug-in's destroy runs while the Effect still exists; only then is its owner in
// host.instances erased. fx is cleared last because the predicate compares against it.
static void destroy(testhost::Host& host, testhost::Effect*& fx) {
  host.destroyInstance(fx);
  std::lock_guard<std::recursive_mutex> lock(host.mutex);
  std::erase_if(host.instances, [&](const std::unique_ptr<testhost::Effect>& e) { return e.get() == fx; });
  fx = nullptr;
}

// Measures one case in stages: baselines, stream alone, receivers attached, never-readers dropped,
// instance destroyed. The sampler is reset once, so the later peaks also cover the start-up and
// the stream alone.
Row Bench::run(const Case& c, double mbps) {
  Row row;
  row.c = c;
  row.mbps = mbps;
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from the current RSS
  row.baseRss = trimmedRssBytes();
  row.base = allocatedBytes();
  sampler.reset();

  const unsigned port = newInstance(c.w, c.h, mbps);
  if (!port) {
    std::fprintf(stderr, "halvex-bench-memory: no port\n");
    return row;
  }
  // The stream alone: engine, encoder and pool, frames encoded and dropped
  // by the server for want of receivers.
  renderFor(c.w, c.h, 4.0);
  row.encoderPeak = sampler.peakAlloc() - row.base;
  row.encoderSteady = allocatedBytes() - row.base;

  std::vector<std::unique_ptr<Receiver>> rs;
  for (int i = 0; i < c.receivers; ++i) {
    auto r = std::make_unique<Receiver>();
    // The first neverReading indices do not read: with 16 and 8, receivers 0 to 7 stay silent and
    // 8 to 15 read.
    r->reads = i >= c.neverReading;
    r->port = port;
    r->start();
    rs.push_back(std::move(r));
  }
  const size_t logFrom = logSize();
  const double t0 = steadyNow();
  const long f0 = frame;
  double next = steadyNow();
  int drops = 0;
  // Until every never-reader is dropped (then 2 s more), else 20 s.
  double until = t0 + (c.neverReading ? 120.0 : 20.0);
  while (steadyNow() < until) {
    render(c.w, c.h);
    next += 0.04;
    sleepFor(next - steadyNow());
    // Looks at the log every fifth frame, about 0.2 s apart, which is also the resolution of
    // fillSeconds. For scale, 64 MiB at 100 Mb/s is 537 Mbit, some 5.4 s of stream.
    if (c.neverReading && drops < c.neverReading && frame % 5 == 0) {
      drops = countLog("HALVEX: client fd ", logFrom);
      if (drops >= c.neverReading) {
        row.fillSeconds = steadyNow() - t0;
        // Replaces the 120 s deadline. The 2 s give the server time to release the dropped
        // backlogs before afterDrops is read.
        until = steadyNow() + 2.0;
        // Only once all the drops are logged: reading sooner would empty the backlogs the case is
        // meant to fill.
        for (auto& r : rs) r->drain = true;
      }
    }
  }
  row.fps = double(frame - f0) / (steadyNow() - t0);
  row.drops = drops;
  row.peakAlloc = sampler.peakAlloc() - row.base;
  row.peakRss = sampler.peakRss() - row.baseRss;
  row.hwm = statusBytes("VmHWM:") - row.baseRss;
  // The instance and the reading receivers are still alive here, so this is the running stream
  // without its dropped clients.
  row.afterDrops = allocatedBytes() - row.base;
  for (auto& r : rs) row.largest = std::max(row.largest, r->largest.load());

  // The instance goes first, while receivers may still be connected. join() then sets stop, so a
  // receiver ends even if it has seen no end of stream, and rs.clear() frees their memory before
  // the last reading.
  destroy(host, fx);
  for (auto& r : rs) r->join();
  rs.clear();
  sleepFor(3.5);  // the dispatch pool's idle workers leave
  row.afterDestroy = allocatedBytes() - row.base;
  return row;
}

// An x265 encoder with the session's settings, on its own (this program's
// copy of the library): its peak in-use bytes while coding 50 frames.
uint64_t Bench::x265Alone(int w, int h, double mbps) {
  const x265_api* api = halvex::vt::x265Main10();
  if (!api) return 0;
  halvex::vt::X265Settings set;
  // Rounded up to even for 4:2:0: 1921 becomes 1922, and 1080 stays.
  set.codedWidth = (w + 1) & ~1;
  set.codedHeight = (h + 1) & ~1;
  set.fps = 25;
  set.bitrate = int(mbps * 1e6);
  set.colorPrimaries = set.transferCharacteristics = set.matrixCoeffs = 1;
  const size_t cw = size_t(set.codedWidth / 2), ch = size_t(set.codedHeight / 2);
  // 512 is neutral chroma in 10 bits, shifted into the upper bits of the 16-bit sample. Only the
  // luma changes from frame to frame.
  std::vector<uint16_t> y(size_t(set.codedWidth) * size_t(set.codedHeight)), u(cw * ch, 512 << 6), v(cw * ch, 512 << 6);
  // Taken after the three planes are allocated, which leaves them out of the encoder's figure.
  const uint64_t base = allocatedBytes();
  sampler.reset();
  x265_param* p = halvex::vt::newX265Param(set);
  x265_encoder* enc = p ? api->encoder_open(p) : nullptr;
  x265_picture* pic = api->picture_alloc();
  api->picture_init(p, pic);
  pic->bitDepth = 16;
  pic->colorSpace = X265_CSP_I420;
  pic->planes[0] = y.data();
  pic->planes[1] = u.data();
  pic->planes[2] = v.data();
  // Strides are in bytes, two for each sample.
  pic->stride[0] = set.codedWidth * 2;
  pic->stride[1] = pic->stride[2] = int(cw) * 2;
  for (int f = 0; f < 50 && enc; ++f) {
    // The bench's texture, panned, as luma codes in P010's upper bits.
    for (int r = 0; r < set.codedHeight; ++r) {
      // Moves one row and one column a frame. f stays below 50, so the view remains inside the
      // texture's margin. Luma comes from the green channel: 0 gives code 64, 1 gives 940.
      const float* row = texture.data() + (size_t(r + f % kPan) * size_t(texW) + size_t(f % kPan)) * 4;
      for (int c = 0; c < set.codedWidth; ++c)
        y[size_t(r) * size_t(set.codedWidth) + size_t(c)] = uint16_t(int(64 + 876 * row[4 * c + 1]) << 6);
    }
    pic->pts = f;
    pic->sliceType = f == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    uint32_t n = 0;
    api->encoder_encode(enc, &nals, &n, pic, nullptr);
  }
  // Read before the encoder is closed and the picture freed, while the sampler still holds the
  // coding peak.
  const uint64_t peak = sampler.peakAlloc() - base;
  if (enc) api->encoder_close(enc);
  api->picture_free(pic);
  api->param_free(p);
  return peak;
}

// Builds and destroys instances at one size: what each leaves allocated.
void Bench::residue(int w, int h, int instances, double mbps) {
  std::printf("\nresidue of destroyed instances, %dx%d at %.0f Mb/s, 25 frames each (allocator, MiB over the first)\n",
              w, h, mbps);
  uint64_t first = 0, prev = 0;
  std::vector<double> steps;
  for (int i = 0; i < instances; ++i) {
    newInstance(w, h, mbps);
    // newInstance() has already rendered one frame, so 24 more make the 25 of the heading.
    for (int k = 0; k < 24; ++k) render(w, h);
    destroy(host, fx);
    sleepFor(0.2);
    const uint64_t a = allocatedBytes();
    if (i == 0) first = a;
    // The first two instances are left out, as one-time allocations fall there; 8 instances give 6
    // steps. The signed casts keep a shrinking step negative.
    if (i >= 2) steps.push_back(double(int64_t(a) - int64_t(prev)));
    prev = a;
    std::printf("  instance %2d: %+8.3f  (malloc arenas %d)\n", i + 1, mibSigned(int64_t(a) - int64_t(first)),
                mallocArenas());
  }
  if (!steps.empty()) {
    std::sort(steps.begin(), steps.end());
    std::printf("  median growth per instance after the second: %.1f KiB\n", steps[steps.size() / 2] / 1024.0);
    // x265 builds a 0.5 MiB table the first time the process codes at a
    // quantiser and keeps it (82 at most); the rest is what instances lose.
    double tables = 0;
    int tableSteps = 0;
    std::vector<double> rest;
    for (double step : steps) {
      // The limit sits below the 512 KiB of a table, so a step still counts as one when the
      // instance gave back a little otherwise. A step of 520 KiB goes to the tables, one of 12 KiB
      // to the rest.
      if (step >= 384 * 1024.0) {
        tables += step;
        ++tableSteps;
      } else {
        rest.push_back(step);  // still sorted
      }
    }
    std::printf("  x265's tables (steps of 0.5 MiB and more): %.3f MiB in %d steps; the other steps: median %.1f KiB\n",
                tables / 1048576.0, tableSteps, rest.empty() ? 0.0 : rest[rest.size() / 2] / 1024.0);
  }
}

// Connections that never read (small receive buffers, no thread each here)
// beside one receiver that reads: what they cost the host over the stream
// with that one receiver alone.
void Bench::idle(int w, int h, double mbps, double seconds) {
  std::printf("\nidle connections, %dx%d at %.0f Mb/s, %.0f s each, one reading receiver beside them\n", w, h, mbps,
              seconds);
  std::printf("%-6s | %-9s %-9s | %-8s %-8s | %-8s %-7s %-7s\n", "idle", "RSS +pk", "RSS +end", "threads", "+peak",
              "rendered", "fps", "refused");
  for (int n : {0, 64, 300}) {
    const unsigned port = newInstance(w, h, mbps);
    Receiver healthy;
    healthy.port = port;
    healthy.start();
    renderFor(w, h, 3.0);  // the stream and its receiver settle
    // From here the peaks and baselines include the stream and its receiver, so the differences
    // show what the added connections cost.
    sampler.reset();
    const uint64_t rss0 = rssBytes();
    const int threads0 = countThreads();
    int threadsPeak = threads0;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int small = 4096;
      // Set before connect(), because the receive window is settled from the buffer size during
      // the handshake.
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(uint16_t(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
        fds.push_back(fd);
      else
        ::close(fd);
    }
    const long f0 = healthy.frames.load(), r0 = frame;
    const double t0 = steadyNow();
    double next = t0;
    while (steadyNow() < t0 + seconds) {
      render(w, h);
      // Sampled once a frame, so a thread that lives between two frames can go unseen.
      threadsPeak = std::max(threadsPeak, countThreads());
      next += 0.04;
      sleepFor(next - steadyNow());
    }
    const double fps = double(healthy.frames.load() - f0) / (steadyNow() - t0);
    const double rendered = double(frame - r0) / (steadyNow() - t0);
    int refused = 0;
    for (int fd : fds) {
      // Counts the connections the server has ended. The peek does not block and returns 0 only at
      // end of stream; a socket with unread bytes returns 1 and one that is merely silent returns
      // -1, and neither counts. It has to run before the descriptors are closed.
      pollfd p{fd, POLLIN, 0};
      char b;
      refused += ::poll(&p, 1, 0) > 0 && ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    std::printf("%-6d | %9.1f %9.1f | %8d %+8d | %8.1f %7.1f %7d\n", n,
                mibSigned(int64_t(sampler.peakRss()) - int64_t(rss0)), mibSigned(int64_t(rssBytes()) - int64_t(rss0)),
                threads0, threadsPeak - threads0, rendered, fps, refused);
    std::fflush(stdout);
    for (int fd : fds) ::close(fd);
    destroy(host, fx);
    healthy.join();
    sleepFor(1.0);
  }
}

// Bytes of one two-plane 10-bit 4:2:0 buffer with rows padded to 64 bytes. At 1920x1080, luma is
// 3840 x 1080 and chroma 3840 x 540, together 6,220,800. A width of 1281 needs 2562 bytes a row,
// padded to 2624.
double x420Bytes(int w, int h) {
  auto align = [](size_t v) { return (v + 63) / 64 * 64; };
  const size_t cw = size_t(w) / 2 + size_t(w) % 2, ch = size_t(h) / 2 + size_t(h) % 2;
  return double(align(size_t(w) * 2) * size_t(h) + align(cw * 4) * ch);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bundle = testhost::Host::defaultBundlePath();
  double mbps = 100;
  bool quick = false;
  int residueOnly = 0;
  double idleSeconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bundle" && i + 1 < argc) bundle = argv[++i];
    else if (a == "--mbps" && i + 1 < argc) mbps = std::atof(argv[++i]);
    else if (a == "--quick") quick = true;
    else if (a == "--residue" && i + 1 < argc) residueOnly = std::atoi(argv[++i]);
    else if (a == "--idle" && i + 1 < argc) idleSeconds = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: halvex-bench-memory [--bundle PATH] [--mbps B] [--quick | --residue N | --idle S]\n"
                           "  --quick       1080p with 1 and 4 receivers only\n"
                           "  --residue N   only build and destroy N instances at 1080p\n"
                           "  --idle S      only 0, 64 and 300 idle connections at 720p, 20 Mb/s, S seconds each\n");
      return 2;
    }
  }
  std::vector<Case> cases = {{1920, 1080, 1, 0}, {1920, 1080, 16, 8}, {3840, 2160, 1, 0}, {3840, 2160, 16, 8}};
  if (quick) cases = {{1920, 1080, 1, 0}, {1920, 1080, 4, 2}};
  int maxW = 0, maxH = 0;
  // The largest width and height over the cases, so a single setUp() serves them all.
  for (auto& c : cases) maxW = std::max(maxW, c.w), maxH = std::max(maxH, c.h);

  Bench b;
  // Tested before --residue, so --idle wins when both are given.
  if (idleSeconds > 0) {
    if (!b.setUp(bundle, 1280, 720)) return 1;
    b.idle(1280, 720, 20, idleSeconds);
    return 0;
  }
  if (residueOnly) {
    if (!b.setUp(bundle, 1920, 1080)) return 1;
    b.residue(1920, 1080, residueOnly, mbps);
    return 0;
  }
  if (!b.setUp(bundle, maxW, maxH)) return 1;
  std::printf("halvex-bench-memory: %.0f Mb/s, panning texture at 25 fps; allocator figure: %s\n", mbps,
              allocatorName());
  std::printf("MiB over the figures before the instance; 'stream alone' is the first 4 s with no receiver\n\n");
  std::printf("%-9s %-9s | %-13s %-13s | %-9s %-9s %-9s | %-9s %-6s %-7s %-6s | %-9s %-9s\n", "size", "receivers",
              "alone peak", "alone steady", "alloc pk", "RSS pk", "VmHWM", "largest", "drops", "fill s", "fps",
              "after drop", "after end");
  std::vector<Row> rows;
  std::vector<std::pair<Case, uint64_t>> alone;
  for (const Case& c : cases) {
    Row r = b.run(c, mbps);
    rows.push_back(r);
    char rec[32];
    std::snprintf(rec, sizeof rec, "%d (%d idle)", c.receivers, c.neverReading);
    std::printf("%4dx%-4d %-9s | %13.1f %13.1f | %9.1f %9.1f %9.1f | %9.2f %6d %7.1f %6.1f | %9.1f %9.2f\n", c.w, c.h,
                rec, mib(r.encoderPeak), mib(r.encoderSteady), mib(r.peakAlloc), mibSigned(int64_t(r.peakRss)),
                mibSigned(int64_t(r.hwm)), mib(r.largest), r.drops, r.fillSeconds, r.fps, mib(r.afterDrops),
                mibSigned(int64_t(r.afterDestroy)));
    std::fflush(stdout);
  }

  // Runs after the cases, so this program's own encoder does not disturb their baselines, and once
  // for each size: four cases need two runs.
  for (const Case& c : cases) {
    bool seen = false;
    for (auto& a : alone) seen = seen || (a.first.w == c.w && a.first.h == c.h);
    if (!seen) alone.push_back({c, b.x265Alone(c.w, c.h, mbps)});
  }
  std::printf("\nx265 alone (session settings, this program's copy of libx265, 50 frames): ");
  for (auto& a : alone) std::printf(" %dx%d %.1f MiB;", a.first.w, a.first.h, mib(a.second));
  std::printf("\n");

  // X: the encoder's own state; B: one x420 buffer, 16 the pool's cap; S: the
  // session's planar chroma (and luma, for odd sizes); M: one frame message,
  // held three times on the way out (coded block, payload, message); per
  // receiver the 64 MiB cap plus the message that passes the test and the
  // one being written. Mvbv: the largest picture the rate control allows,
  // half a second of the bitrate.
  const double mvbv = 0.5 * mbps * 1e6 / 8 + 24;
  std::printf("\nupper bound per stream = X + 16 B + S + 3 M + R (64 MiB + 2 M), MiB\n");
  std::printf("%-9s %-3s | %7s %7s %5s | %6s %9s | %6s %9s | %9s\n", "size", "R", "X", "16 B", "S", "M", "bound",
              "Mvbv", "bound", "alloc pk");
  for (const Row& r : rows) {
    uint64_t x = 0;
    for (auto& a : alone)
      if (a.first.w == r.c.w && a.first.h == r.c.h) x = a.second;
    const double B = x420Bytes(r.c.w, r.c.h);
    const double cw = double(r.c.w / 2 + r.c.w % 2), ch = double(r.c.h / 2 + r.c.h % 2);
    // Two chroma planes of 16-bit samples, 2,073,600 bytes at 1080p. The luma term applies when
    // either dimension is odd, and is 0 for the cases listed here.
    const double S = cw * ch * 2 * 2 + ((r.c.w | r.c.h) & 1 ? double(r.c.w + 1) * double(r.c.h + 1) * 2 : 0);
    // At 1080p and 100 Mb/s, m = Mvbv is 5.96 MiB. With 16 receivers that gives 94.9 + 2.0 + 17.9
    // + 16 x 75.9, about 1330 MiB on top of X. The receivers' share dominates.
    auto bound = [&](double m) { return double(x) + 16 * B + S + 3 * m + r.c.receivers * (double(kCap) + 2 * m); };
    std::printf("%4dx%-4d %-3d | %7.1f %7.1f %5.1f | %6.2f %9.0f | %6.2f %9.0f | %9.0f\n", r.c.w, r.c.h,
                r.c.receivers, mib(x), 16 * B / 1048576, S / 1048576, mib(r.largest),
                bound(double(r.largest)) / 1048576, mvbv / 1048576, bound(mvbv) / 1048576, mib(r.peakAlloc));
  }
  // These reuse the host and the texture set up for the largest case, so they must not ask for a
  // bigger picture.
  if (!quick) {
    b.idle(1280, 720, 20, 20);
    b.residue(1920, 1080, 8, mbps);
    b.residue(640, 360, 8, mbps);
  }
  return 0;
}
