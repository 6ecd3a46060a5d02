// Halvex against the pipe a user would script, in one run and interleaved:
// the built bundle driven as a host drives it, and ffmpeg + libx265
// (ultrafast, zerolatency, frame-threads=1, the same bitrate) fed the same
// panning texture as raw 10-bit frames on its stdin, sending over loopback
// TCP. Latency is each frame's arrival at the receiver against the moment it
// was ready: the start of the render call for Halvex, the start of its write
// into ffmpeg for the peer. PSNR-Y of both streams against the same 10-bit
// picture, decoded with ffmpeg.
//
//   halvex-bench-peer [--seconds 6] [--rounds 2] [--cpus N]
//                     [--workloads 1080p25,1080p50,720p25,2160p25,2160p25h]
//
// --cpus N confines the bundle, ffmpeg and libx265 to the first N CPUs of the
// set the bench was given; the painters and receivers run on the rest, so
// their cost is neither side's. A workload ending in h streams at Half (q:
// Quarter), Halvex only. Bitrates: 5 Mb/s at 720p, 20 at 1080p, 50 at 2160p.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"  // CFAbsoluteTimeGetCurrent: the clock of the stream's pts
#include "encoder/p010.h"
#include "tests/support/bench_figures.h"
#include "tests/support/receiver.h"
#include "tools/picture/picture.h"
#include "tools/testhost/testhost.h"

extern char** environ;

using halvex_test::ReceivedMessage;
using halvex_test::TestReceiver;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double steadySeconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// ---- CPUs -------------------------------------------------------------------------------------

static cpu_set_t gConfined, gOthers;  // the sides' CPUs; everything else (painters, receivers)
static bool gSplit = false;

static void runOnOthers() {
  if (gSplit) sched_setaffinity(0, sizeof gOthers, &gOthers);
}

// Threads of a process allowed on more CPUs than the confined set (the
// bench's own painters and receivers, on the other CPUs, aside).
static int threadsBeyond(const std::string& pid, int cores) {
  const int others = gSplit ? CPU_COUNT(&gOthers) : -1;
  int beyond = 0;
  std::error_code ec;
  for (auto& task : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string l; std::getline(in, l);)
      if (l.rfind("Cpus_allowed_list:", 0) == 0) {
        const int n = halvex_test::allowedCpus(l.substr(18));
        beyond += n > cores && n != others;
      }
  }
  return beyond;
}

// ---- pictures ---------------------------------------------------------------------------------

// 10-bit planar 4:2:0 of frame n, codes in the low bits (yuv420p10le), from
// the same conversion the plug-in runs.
static void tenBit(const float* bottomUp, int w, int h, std::vector<uint16_t>& p010, std::vector<uint16_t>& out) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  p010.resize(size_t(w) * h + size_t(2 * cw) * ch);
  P010Params p{};
  p.src = bottomUp;
  p.srcStride = ptrdiff_t(w) * 4;
  p.luma = p010.data();
  p.lumaStride = w;
  p.chroma = p010.data() + size_t(w) * h;
  p.chromaStride = 2 * cw;
  p.width = w;
  p.height = h;
  p010SetCoefficients(p, 0.2126f, 0.0722f);
  for (size_t i = 0; i < size_t(ch); ++i) p010RowPair(p, i);
  out.resize(size_t(w) * h + size_t(2) * cw * ch);
  for (size_t i = 0; i < size_t(w) * h; ++i) out[i] = p010[i] >> 6;
  uint16_t* cb = out.data() + size_t(w) * h;
  uint16_t* cr = cb + size_t(cw) * ch;
  for (size_t i = 0; i < size_t(cw) * ch; ++i) {
    cb[i] = p.chroma[2 * i] >> 6;
    cr[i] = p.chroma[2 * i + 1] >> 6;
  }
}

// Frames made ahead on two threads of their own, as a host's renderer (or a
// user's script) would; frame n stays valid until frame n + 1 is asked for.
template <class Buffer>
class Painter {
 public:
  using Paint = std::function<void(long n, Buffer&)>;
  Painter(std::function<std::unique_ptr<Buffer>()> make, Paint paint) : paint(std::move(paint)) {
    for (auto& b : slots) b = make();
    for (int t = 0; t < 2; ++t) threads.emplace_back([this, t] { run(t); });
  }
  ~Painter() {
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }
  Buffer* frame(long n) {
    std::unique_lock<std::mutex> lock(m);
    wanted = n;
    cv.notify_all();
    cv.wait(lock, [&] { return done[n % 4] == n; });
    return slots[n % 4].get();
  }

 private:
  void run(int t) {
    runOnOthers();
    std::unique_lock<std::mutex> lock(m);
    for (long n = t;; n += 2) {
      // Slot n % 4 held frame n - 4, released once n - 2 is asked for.
      cv.wait(lock, [&] { return stop || wanted >= n - 2; });
      if (stop) return;
      lock.unlock();
      paint(n, *slots[n % 4]);
      lock.lock();
      done[n % 4] = n;
      cv.notify_all();
    }
  }

  Paint paint;
  std::unique_ptr<Buffer> slots[4];
  long done[4] = {-1, -1, -1, -1};
  long wanted = 0;
  bool stop = false;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::thread> threads;
};

// The panning texture painted once as a strip wide enough for every frame of
// a run: frame n is the strip from column 6n (the pan step; even, so the
// chroma pairs line up too), in float RGBA for Halvex and in 10-bit planes
// for the peer. No frame is painted while the sides run.
struct Film {
  int w = 0, h = 0, stripWidth = 0;
  long frames = 0;
  std::unique_ptr<testhost::Image> strip;  // bottom-up float RGBA
  std::vector<uint16_t> planes;            // yuv420p10le of the strip
  Film(int w, int h, long frames) : w(w), h(h), stripWidth(w + picture::PanningTexture::kPanStep * int(frames)), frames(frames) {
    const picture::PanningTexture texture(stripWidth, h);
    strip = std::make_unique<testhost::Image>(OfxRectI{0, 0, stripWidth, h});
    texture.fill(strip->data, ptrdiff_t(stripWidth) * 4, 0);
    std::vector<uint16_t> p010;
    tenBit(strip->data, stripWidth, h, p010, planes);
  }
  long wrap(long n) const { return n % frames; }
  // Frame n as an image the host hands out: a view into the strip.
  void view(long n, testhost::Image& im) const {
    im.bounds = OfxRectI{0, 0, w, h};
    im.rowBytes = strip->rowBytes;
    im.data = strip->data + 4 * picture::PanningTexture::kPanStep * wrap(n);
    im.props.setPointer(kOfxImagePropData, 0, im.data);
    im.props.setInt(kOfxImagePropRowBytes, 0, im.rowBytes);
    for (int k = 0; k < 4; ++k) im.props.setInt(kOfxImagePropBounds, k, (&im.bounds.x1)[k]);
  }
  // Frame n's 10-bit planes, packed.
  void tenBitFrame(long n, std::vector<uint16_t>& out) const {
    const int cw = w / 2, ch = h / 2, scw = stripWidth / 2;
    const size_t x = size_t(picture::PanningTexture::kPanStep) * size_t(wrap(n));
    out.resize(size_t(w) * h + 2 * size_t(cw) * ch);
    const uint16_t* luma = planes.data();
    const uint16_t* cb = luma + size_t(stripWidth) * h;
    const uint16_t* cr = cb + size_t(scw) * ch;
    for (int r = 0; r < h; ++r) std::memcpy(&out[size_t(r) * w], luma + size_t(r) * stripWidth + x, size_t(w) * 2);
    uint16_t* ocb = out.data() + size_t(w) * h;
    uint16_t* ocr = ocb + size_t(cw) * ch;
    for (int r = 0; r < ch; ++r) {
      std::memcpy(ocb + size_t(r) * cw, cb + size_t(r) * scw + x / 2, size_t(cw) * 2);
      std::memcpy(ocr + size_t(r) * cw, cr + size_t(r) * scw + x / 2, size_t(cw) * 2);
    }
  }
  uint16_t luma(long n, int x, int y) const {
    return planes[size_t(y) * stripWidth + size_t(picture::PanningTexture::kPanStep) * size_t(wrap(n)) + x];
  }
};

// ---- PSNR-Y -----------------------------------------------------------------------------------

// Decodes an Annex B stream with ffmpeg and compares the luma of every
// step-th decoded frame k with source frame source[k]; PSNR of the summed error.
static double psnrY(const fs::path& stream, int w, int h, const std::vector<long>& source, const Film& film,
                    int step) {
  const std::string cmd = "ffmpeg -v error -i '" + stream.string() + "' -f rawvideo -pix_fmt yuv420p10le -";
  FILE* in = popen(cmd.c_str(), "r");
  if (!in) return 0;
  const size_t frameSamples = size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2);
  std::vector<uint16_t> decoded(frameSamples);
  double sse = 0;
  size_t samples = 0;
  for (size_t k = 0; k < source.size(); ++k) {
    if (std::fread(decoded.data(), 2, frameSamples, in) != frameSamples) break;
    if (k % size_t(step) != 0 || source[k] < 0) continue;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double d = double(decoded[size_t(y) * w + x]) - double(film.luma(source[k], x, y));
        sse += d * d;
      }
    samples += size_t(w) * h;
  }
  pclose(in);
  if (!samples) return 0;
  const double mse = sse / double(samples);
  return mse > 0 ? 10.0 * std::log10(1023.0 * 1023.0 / mse) : 99.0;
}

// ---- one side's run ---------------------------------------------------------------------------

struct Workload {
  std::string label;
  int w = 0, h = 0;
  double fps = 25, mbps = 20;
  int streamSize = 0;  // 0 Full, 1 Half, 2 Quarter
};

struct Result {
  double fps = 0, p50 = 0, p99 = 0, psnr = 0, mbps = 0;
  double renderP50 = 0, copyMs = 0;
  int beyond = 0;
  bool ok = false;
};

struct Run {
  double seconds = 6;
  int cores = 0;  // the sides' CPUs
  fs::path home, log;
  testhost::Host* host = nullptr;
};

// Paced at the rate, as a timeline plays; a late frame does not make the next one early.
static void play(double fps, double secs, const std::function<void()>& frame) {
  auto next = Clock::now();
  const auto end = Clock::now() + std::chrono::duration<double>(secs);
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  while (Clock::now() < end) {
    frame();
    next += interval;
    if (next < Clock::now()) next = Clock::now();
    std::this_thread::sleep_until(next);
  }
}

static void writeAnnexB(FILE* f, const std::vector<uint8_t>& payload) {
  static const uint8_t startCode[4] = {0, 0, 0, 1};
  for (size_t at = 0; at + 4 <= payload.size();) {
    const size_t n = size_t(payload[at]) << 24 | size_t(payload[at + 1]) << 16 | size_t(payload[at + 2]) << 8 |
                     payload[at + 3];
    if (at + 4 + n > payload.size()) break;
    std::fwrite(startCode, 1, 4, f);
    std::fwrite(payload.data() + at + 4, 1, n, f);
    at += 4 + n;
  }
}

static Result runHalvex(Run& run, const Workload& wl, const Film& film) {
  Result res;
  const int w = wl.w, h = wl.h;
  testhost::Effect* inst = run.host->createInstance();
  inst->param("streamName")->stringValue = "Bench";
  inst->param("bitrateMbps")->doubleValue = wl.mbps;
  if (wl.streamSize) {
    testhost::Param* size = inst->param("streamSize");
    if (!size) {
      std::fprintf(stderr, "this bundle has no Stream Size\n");
      run.host->destroyInstance(inst);
      return res;
    }
    size->intValue = wl.streamSize;
  }
  Painter<testhost::Image> painter([&] { return std::make_unique<testhost::Image>(OfxRectI{0, 0, 1, 1}); },
                                   [&](long n, testhost::Image& im) { film.view(n, im); });
  testhost::Image dst(OfxRectI{0, 0, w, h});
  inst->clip("Output")->image = &dst;
  inst->clip("Source")->props.setDouble(kOfxImageEffectPropFrameRate, 0, wl.fps);
  const OfxRectI win{0, 0, w, h};
  std::vector<double> starts;  // wall clock, seconds since 2001, of each render call
  std::vector<double> renderMs;
  bool record = false;
  auto render = [&] {
    const long n = long(starts.size());
    inst->clip("Source")->image = painter.frame(n);
    const auto t0 = Clock::now();
    starts.push_back(CFAbsoluteTimeGetCurrent());
    run.host->render(inst, 0, win);
    if (record) renderMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  render();
  std::unique_ptr<TestReceiver> recv;
  std::thread([&] {
    runOnOthers();
    recv = std::make_unique<TestReceiver>(halvex_test::latestListeningPort(run.log));
  }).join();
  if (!recv->waitFor([](auto& ms) { return !ms.empty(); }, 20.0)) {
    std::fprintf(stderr, "the receiver did not connect\n");
    run.host->destroyInstance(inst);
    return res;
  }
  play(wl.fps, 1.0, render);  // rate control and pools settle
  record = true;
  const double t0 = CFAbsoluteTimeGetCurrent();
  play(wl.fps, run.seconds, render);
  const double t1 = CFAbsoluteTimeGetCurrent();
  record = false;
  res.beyond = threadsBeyond("self", run.cores);
  // The idle refresh, a second on, says every frame of the run is in.
  recv->waitFor(
      [&](auto& ms) {
        return std::any_of(ms.begin(), ms.end(),
                           [&](auto& m) { return m.type == StreamEventType::Frame && m.pts >= uint64_t(t1 * 1e6); });
      },
      15.0);
  const std::vector<ReceivedMessage> ms = recv->messages();
  recv.reset();

  const double wallMinusSteady = CFAbsoluteTimeGetCurrent() - steadySeconds(Clock::now());
  std::vector<double> lat;
  std::vector<long> source;
  size_t bytes = 0;
  const fs::path file = run.home / "halvex.hevc";
  FILE* out = std::fopen(file.c_str(), "wb");
  bool started = false;
  for (const ReceivedMessage& m : ms) {
    if (m.type != StreamEventType::Frame || !m.pts) continue;
    if (!started && !m.keyframe) continue;
    started = true;
    const double stamped = double(m.pts) * 1e-6;
    // The render call whose submission stamped it: the last one that began before.
    const auto it = std::upper_bound(starts.begin(), starts.end(), stamped);
    const long n = it == starts.begin() ? -1 : long(it - starts.begin()) - 1;
    // A second frame of one render is the idle refresh, a second after the
    // run: in the file, for the pictures' order, but not a latency.
    const bool again = !source.empty() && n == source.back();
    writeAnnexB(out, m.payload);
    source.push_back(n);
    if (again || n < 0 || starts[size_t(n)] < t0 || starts[size_t(n)] >= t1) continue;
    lat.push_back((steadySeconds(m.at) + wallMinusSteady - starts[size_t(n)]) * 1000.0);
    bytes += m.payload.size();
  }
  std::fclose(out);
  res.fps = double(lat.size()) / (t1 - t0);
  res.p50 = halvex_test::percentile(lat, 0.5);
  res.p99 = halvex_test::percentile(lat, 0.99);
  res.mbps = double(bytes) * 8 / (t1 - t0) / 1e6;
  res.renderP50 = halvex_test::percentile(renderMs, 0.5);

  // The pass-through alone: one thread copying the same bytes.
  testhost::Image src(OfxRectI{0, 0, w, h});
  std::memset(src.data, 1, size_t(w) * h * 16);
  std::vector<double> copyMs;
  for (int i = 0; i < 15; ++i) {
    const auto c0 = Clock::now();
    std::memcpy(dst.data, src.data, size_t(w) * h * 16);
    copyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
  }
  res.copyMs = halvex_test::percentile(copyMs, 0.5);
  run.host->destroyInstance(inst);
  if (!wl.streamSize) res.psnr = psnrY(file, w, h, source, film, std::max(1, int(source.size() / 16)));
  res.ok = !lat.empty();
  return res;
}

static std::string gNumaNoop;

static Result runPeer(Run& run, const Workload& wl, const Film& film) {
  Result res;
  const int w = wl.w, h = wl.h;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return res;
  }
  const int port = ntohs(addr.sin_port);
  const int kbps = int(wl.mbps * 1000);
  char x265[256];
  std::snprintf(x265, sizeof x265, "frame-threads=1:aud=1:keyint=%d:vbv-maxrate=%d:vbv-bufsize=%d:log-level=error",
                int(std::lround(2 * wl.fps)), kbps, kbps / 2);
  char size[32], rate[32], bitrate[32], url[64];
  std::snprintf(size, sizeof size, "%dx%d", w, h);
  std::snprintf(rate, sizeof rate, "%g", wl.fps);
  std::snprintf(bitrate, sizeof bitrate, "%dk", kbps);
  std::snprintf(url, sizeof url, "tcp://127.0.0.1:%d", port);
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
                                   "yuv420p10le", "-video_size", size, "-framerate", rate, "-i", "pipe:0", "-c:v",
                                   "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", bitrate,
                                   "-x265-params", x265, "-flush_packets", "1", "-f", "hevc", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) envs.emplace_back(*e);
  envs.push_back("LD_PRELOAD=" + gNumaNoop);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return res;
  fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[0]);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start ffmpeg\n");
    close(pipeFds[1]);
    close(listener);
    return res;
  }

  // The receiver: every read's end offset and time, to date each access unit's last byte.
  std::vector<uint8_t> stream;
  std::vector<std::pair<size_t, Clock::time_point>> reads;
  std::thread reader([&] {
    runOnOthers();
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      const auto at = Clock::now();
      stream.insert(stream.end(), buf.begin(), buf.begin() + n);
      reads.emplace_back(stream.size(), at);
    }
    close(fd);
  });

  Painter<std::vector<uint16_t>> painter([] { return std::make_unique<std::vector<uint16_t>>(); },
                                         [&](long n, std::vector<uint16_t>& out) { film.tenBitFrame(n, out); });
  std::vector<Clock::time_point> ready;
  bool broken = false;
  auto write = [&] {
    if (broken) return;
    const std::vector<uint16_t>* f = painter.frame(long(ready.size()));
    ready.push_back(Clock::now());
    const auto* p = reinterpret_cast<const uint8_t*>(f->data());
    for (size_t left = f->size() * 2; left > 0;) {
      const ssize_t n = ::write(pipeFds[1], p, left);
      if (n <= 0) {
        broken = true;
        return;
      }
      p += n;
      left -= size_t(n);
    }
  };
  play(wl.fps, 1.0, write);
  const auto t0 = Clock::now();
  play(wl.fps, run.seconds / 2, write);
  res.beyond = threadsBeyond(std::to_string(pid), run.cores);
  play(wl.fps, run.seconds / 2, write);
  const auto t1 = Clock::now();
  close(pipeFds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  reader.join();
  close(listener);

  // Access units start at an access unit delimiter (aud=1): 00 00 01 then type 35.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && ((stream[i + 3] >> 1) & 0x3f) == 35)
      starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
  std::vector<double> lat;
  std::vector<long> source;
  size_t bytes = 0;
  for (size_t k = 0; k < starts.size() && k < ready.size(); ++k) {
    source.push_back(long(k));
    if (ready[k] < t0 || ready[k] >= t1) continue;
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    const auto got = std::lower_bound(reads.begin(), reads.end(), end,
                                      [](const auto& r, size_t e) { return r.first < e; });
    if (got == reads.end()) continue;
    lat.push_back(std::chrono::duration<double, std::milli>(got->second - ready[k]).count());
    bytes += end - starts[k];
  }
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  res.fps = double(lat.size()) / secs;
  res.p50 = halvex_test::percentile(lat, 0.5);
  res.p99 = halvex_test::percentile(lat, 0.99);
  res.mbps = double(bytes) * 8 / secs / 1e6;
  const fs::path file = run.home / "peer.hevc";
  if (FILE* out = std::fopen(file.c_str(), "wb")) {
    std::fwrite(stream.data(), 1, stream.size(), out);
    std::fclose(out);
  }
  res.psnr = psnrY(file, w, h, source, film, std::max(1, int(source.size() / 16)));
  res.ok = !lat.empty() && WIFEXITED(status);
  return res;
}

// ---- the table --------------------------------------------------------------------------------

static bool parseWorkload(const std::string& s, Workload* wl) {
  int lines = 0, fps = 0;
  char tail[8] = {};
  if (std::sscanf(s.c_str(), "%dp%d%7s", &lines, &fps, tail) < 2 || lines < 64 || fps < 1) return false;
  wl->label = s;
  wl->h = lines;
  wl->w = (lines * 16 / 9 + 1) & ~1;
  wl->fps = fps;
  wl->mbps = lines <= 720 ? 5 : lines <= 1080 ? 20 : 50;
  wl->streamSize = tail[0] == 'h' ? 1 : tail[0] == 'q' ? 2 : 0;
  return true;
}

static double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Run run;
  int rounds = 2, confine = 0;
  std::string workloads = "1080p25,1080p50,720p25,2160p25,2160p25h";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      run.seconds = std::atof(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--cpus" && i + 1 < argc)
      confine = std::atoi(argv[++i]);
    else if (a == "--workloads" && i + 1 < argc)
      workloads = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: halvex-bench-peer [--seconds S] [--rounds R] [--cpus N] [--workloads 1080p25,2160p25h,...]\n");
      return 2;
    }
  }
  std::vector<Workload> list;
  std::stringstream in(workloads);
  for (std::string part; std::getline(in, part, ',');) {
    Workload wl;
    if (!parseWorkload(part, &wl)) {
      std::fprintf(stderr, "bad workload %s (e.g. 1080p25, 2160p25h)\n", part.c_str());
      return 2;
    }
    list.push_back(wl);
  }
  gNumaNoop = (fs::path(argv[0]).parent_path() / "libhalvex_numa_noop.so").string();
  if (!fs::exists(gNumaNoop)) gNumaNoop = HALVEX_NUMA_NOOP;

  // Before any thread exists: the sides on the first N CPUs, the rest for the bench's own work.
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&gConfined);
  CPU_ZERO(&gOthers);
  int seen = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      if (confine <= 0 || seen < confine)
        CPU_SET(c, &gConfined);
      else
        CPU_SET(c, &gOthers);
      ++seen;
    }
  gSplit = CPU_COUNT(&gOthers) > 0;
  sched_setaffinity(0, sizeof gConfined, &gConfined);
  run.cores = CPU_COUNT(&gConfined);

  char tmpl[] = "/tmp/halvex-peer-XXXXXX";
  run.home = mkdtemp(tmpl);
  fs::create_directories(run.home / "Library/Logs");
  setenv("HOME", run.home.c_str(), 1);
  unsetenv("XDG_STATE_HOME");
  run.log = run.home / ".local/state/halvex/HalvexOFX.log";
  testhost::Host host;
  std::string err;
  if (!host.loadBundle(testhost::Host::defaultBundlePath(), false, &err) || host.bootstrap() != kOfxStatOK) {
    std::fprintf(stderr, "cannot load the bundle: %s\n", err.c_str());
    return 1;
  }
  run.host = &host;
  auto loadAverage = [] {
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "re")) {
      if (std::fscanf(f, "%lf", &load) != 1) load = 0;
      std::fclose(f);
    }
    return load;
  };
  std::printf("panning texture, %.0f s a run, %d rounds interleaved, sides on %d CPUs (%d for the bench's "
              "own threads), load average %.1f\n",
              run.seconds, rounds, run.cores, CPU_COUNT(&gOthers), loadAverage());
  std::printf("%-9s %4s | %-30s | %-30s | %-20s | %s\n", "workload", "Mb/s", "Halvex fps   p50   p99 PSNR Mb/s",
              "peer   fps   p50   p99 PSNR Mb/s", " fps  p50  p99    dB", "render ms (/ memcpy)");
  int beyond = 0;
  for (const Workload& wl : list) {
    // Every frame of a run, the copy after it and some to spare.
    const Film film(wl.w, wl.h, long(std::ceil((run.seconds + 1.5) * wl.fps)) + 16);
    std::vector<double> hf, h50, h99, hq, hm, pf, p50, p99, pq, pm, render, ratio;
    for (int r = 0; r < rounds; ++r) {
      const Result a = runHalvex(run, wl, film);
      if (a.ok) {
        hf.push_back(a.fps), h50.push_back(a.p50), h99.push_back(a.p99), hq.push_back(a.psnr), hm.push_back(a.mbps);
        render.push_back(a.renderP50);
        if (a.copyMs > 0) ratio.push_back(a.renderP50 / a.copyMs);
      }
      beyond = std::max(beyond, a.beyond);
      if (wl.streamSize) continue;
      const Result b = runPeer(run, wl, film);
      if (b.ok) pf.push_back(b.fps), p50.push_back(b.p50), p99.push_back(b.p99), pq.push_back(b.psnr), pm.push_back(b.mbps);
      beyond = std::max(beyond, b.beyond);
    }
    char halvex[64], peer[64] = "-", ratios[64] = "-";
    std::snprintf(halvex, sizeof halvex, "%5.1f %5.1f %5.1f %5.2f %4.1f", mean(hf), mean(h50), mean(h99), mean(hq),
                  mean(hm));
    if (!pf.empty()) {
      std::snprintf(peer, sizeof peer, "%5.1f %5.1f %5.1f %5.2f %4.1f", mean(pf), mean(p50), mean(p99), mean(pq),
                    mean(pm));
      std::snprintf(ratios, sizeof ratios, "%4.2f %4.2f %4.2f %+5.2f", mean(hf) / mean(pf), mean(h50) / mean(p50),
                    mean(h99) / mean(p99), mean(hq) - mean(pq));
    }
    std::printf("%-9s %4.0f | %-30s | %-30s | %-20s | %5.2f (%.2f)\n", wl.label.c_str(), wl.mbps, halvex, peer, ratios,
                mean(render), mean(ratio));
    std::fflush(stdout);
  }
  std::printf("ratios: Halvex / peer (PSNR-Y: Halvex minus peer, dB); latency in ms, ready to last byte received; Mb/s as "
              "received; "
              "load average %.1f at the end\n",
              loadAverage());
  if (beyond) std::printf("note: %d threads ran outside the %d CPUs given\n", beyond, run.cores);
  fs::remove_all(run.home);
  return 0;
}
