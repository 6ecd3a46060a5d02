// Through the built bundle, as a host drives it, on a photo-like texture that
// pans 6 px a frame: render-action time next to a single-thread memcpy of the
// same bytes, frames delivered per second and submit-to-receiver latency at
// 25 fps, and the plug-in's CPU time per frame, with 1 and 16 receivers.
//
//   halvex-bench-stream [seconds per row, default 4] [--bitrate MBPS] [--sizes 1080,2160] [--receivers 1,16]
//
// Receivers run in a child process, so that their CPU time is not counted.
// On fewer cores: taskset -c 0-1 halvex-bench-stream (the header says how
// many cores the process may use and whether any thread left that set).
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"  // CFAbsoluteTimeGetCurrent: the clock of the stream's pts
#include "tests/support/bench_figures.h"
#include "tests/stream/receiver.h"
#include "tools/picture/picture.h"
#include "tools/testhost/testhost.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double cpuSeconds(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// ---- receivers, in a child process --------------------------------------------------------

struct Channel {
  FILE* to = nullptr;    // commands
  FILE* from = nullptr;  // answers
  std::string ask(const std::string& line) {
    std::fprintf(to, "%s\n", line.c_str());
    std::fflush(to);
    char buf[512] = {};
    if (!std::fgets(buf, sizeof buf, from)) return "";
    return buf;
  }
};

// Commands: "connect PORT N" -> "ready"; "stats T0 T1" -> "FPS P50 P99" over
// the frames stamped between T0 and T1 (wall clock, seconds since 2001), on
// every receiver; "drop" closes them; "quit".
static void receiverChild(FILE* in, FILE* out) {
  std::vector<std::unique_ptr<TestReceiver>> rs;
  char line[512];
  while (std::fgets(line, sizeof line, in)) {
    unsigned port = 0;
    int n = 0;
    double t0 = 0, t1 = 0;
    if (std::sscanf(line, "connect %u %d", &port, &n) == 2) {
      for (int i = 0; i < n; ++i) rs.push_back(std::make_unique<TestReceiver>(port));
      bool ok = true;
      for (auto& r : rs) ok = ok && r->waitFor([](auto& ms) { return !ms.empty(); }, 20.0);
      std::fprintf(out, ok ? "ready\n" : "failed\n");
    } else if (std::sscanf(line, "stats %lf %lf", &t0, &t1) == 2) {
      // Frames come in order: one stamped after the run (the idle refresh a
      // second later) says that every frame of the run is in.
      const uint64_t after = uint64_t(t1 * 1e6);
      for (auto& r : rs)
        r->waitFor(
            [&](auto& ms) {
              return std::any_of(ms.begin(), ms.end(),
                                 [&](auto& m) { return m.type == StreamEventType::Frame && m.pts >= after; });
            },
            15.0);
      std::vector<double> lat;
      size_t frames = 0;
      const double wallMinusSteady =
          CFAbsoluteTimeGetCurrent() - std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
      for (auto& r : rs)
        for (auto& m : r->messages()) {
          if (m.type != StreamEventType::Frame || !m.pts) continue;
          const double stamped = double(m.pts) * 1e-6;
          if (stamped < t0 || stamped >= t1) continue;
          ++frames;
          const double arrived = std::chrono::duration<double>(m.at.time_since_epoch()).count() + wallMinusSteady;
          lat.push_back((arrived - stamped) * 1000.0);
        }
      const double fps = rs.empty() ? 0 : double(frames) / double(rs.size()) / (t1 - t0);
      std::fprintf(out, "%.2f %.1f %.1f\n", fps, halvex_test::percentile(lat, 0.5), halvex_test::percentile(lat, 0.99));
    } else if (std::strncmp(line, "drop", 4) == 0) {
      rs.clear();
      std::fprintf(out, "dropped\n");
    } else {
      break;
    }
    std::fflush(out);
  }
  rs.clear();
}

static Channel startReceivers(pid_t* child) {
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) std::exit(1);
  *child = fork();
  if (*child == 0) {
    close(down[1]);
    close(up[0]);
    receiverChild(fdopen(down[0], "r"), fdopen(up[1], "w"));
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  return Channel{fdopen(down[1], "w"), fdopen(up[0], "r")};
}

// ---- the host side ------------------------------------------------------------------------

// Frames are painted one ahead on a thread of their own, as a host's
// renderer would; its CPU time is not the plug-in's and is taken out.
class Painter {
 public:
  Painter(int w, int h) : texture(w, h) {
    for (auto& im : images) im = std::make_unique<testhost::Image>(OfxRectI{0, 0, w, h});
    texture.fill(images[0]->data, ptrdiff_t(w) * 4, 0);
    ready = 0;
    thread = std::thread([this] { run(); });
  }
  ~Painter() {
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }
  // Frame n, painted; the previous frame's image may be painted over from now on.
  testhost::Image* frame(long n) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready >= n; });
    wanted = n + 1;
    cv.notify_all();
    return images[n % 2].get();
  }
  double cpu() const { return cpuUsed.load(); }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || wanted > ready; });
      if (stop) return;
      const long n = ready + 1;
      lock.unlock();
      const double c0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      texture.fill(images[n % 2]->data, ptrdiff_t(texture.width()) * 4, n);
      cpuUsed.store(cpuUsed.load() + cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0);
      lock.lock();
      ready = n;
      cv.notify_all();
    }
  }

  picture::PanningTexture texture;
  std::unique_ptr<testhost::Image> images[2];
  std::mutex m;
  std::condition_variable cv;
  long ready = -1, wanted = 0;
  bool stop = false;
  std::atomic<double> cpuUsed{0};
  std::thread thread;
};

struct Row {
  int w = 0, h = 0, receivers = 0;
  double renderP50 = 0, renderP99 = 0, copyMs = 0, fps = 0, latP50 = 0, latP99 = 0, cpuMs = 0;
  int beyond = 0;  // threads allowed on more cores than the process
};

static int threadsBeyond(int cores);
static int gCores = 0;

static Row measure(testhost::Host& host, Channel& recv, const fs::path& log, int w, int h, int nrecv, double seconds,
                   double mbps) {
  Row row;
  row.w = w, row.h = h, row.receivers = nrecv;
  testhost::Effect* inst = host.createInstance();
  inst->param("streamName")->stringValue = "Bench";
  inst->param("bitrateMbps")->doubleValue = mbps;
  Painter painter(w, h);
  testhost::Image dst(OfxRectI{0, 0, w, h});
  inst->clip("Output")->image = &dst;
  inst->clip("Source")->props.setDouble(kOfxImageEffectPropFrameRate, 0, 25.0);
  const OfxRectI win{0, 0, w, h};
  long n = 0;
  auto render = [&] {
    inst->clip("Source")->image = painter.frame(n++);
    return host.render(inst, 0, win);
  };
  render();
  if (recv.ask("connect " + std::to_string(halvex_test::latestListeningPort(log)) + " " + std::to_string(nrecv)).rfind("ready", 0) != 0)
    std::fprintf(stderr, "receivers did not connect\n");

  // Paced at 25 fps, as a timeline plays; a late frame does not make the next one early.
  std::vector<double> renderMs;
  auto play = [&](double secs, bool record) {
    auto next = Clock::now();
    const auto end = Clock::now() + std::chrono::duration<double>(secs);
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      render();
      if (record) renderMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      next += std::chrono::milliseconds(40);
      if (next < Clock::now()) next = Clock::now();
      std::this_thread::sleep_until(next);
    }
  };
  play(1.0, false);  // the encoder's rate control and the pool settle
  const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), paint0 = painter.cpu();
  const double t0 = CFAbsoluteTimeGetCurrent();
  play(seconds, true);
  const double t1 = CFAbsoluteTimeGetCurrent();
  const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - (painter.cpu() - paint0);
  row.beyond = threadsBeyond(gCores);  // while the encoder's threads are alive
  char stats[512];
  std::snprintf(stats, sizeof stats, "stats %.6f %.6f", t0, t1);
  std::sscanf(recv.ask(stats).c_str(), "%lf %lf %lf", &row.fps, &row.latP50, &row.latP99);
  recv.ask("drop");
  row.renderP50 = halvex_test::percentile(renderMs, 0.5);
  row.renderP99 = halvex_test::percentile(renderMs, 0.99);
  row.cpuMs = renderMs.empty() ? 0 : cpu * 1000.0 / double(renderMs.size());

  // The pass-through alone: one thread copying the same bytes.
  testhost::Image* src = painter.frame(n);
  std::vector<double> copyMs;
  for (int i = 0; i < 15; ++i) {
    const auto c0 = Clock::now();
    std::memcpy(dst.data, src->data, size_t(w) * h * 16);
    copyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
  }
  row.copyMs = halvex_test::percentile(copyMs, 0.5);
  host.destroyInstance(inst);
  return row;
}

// Threads of this process allowed on more cores than it was started with.
static int threadsBeyond(int cores) {
  int beyond = 0;
  for (auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "status");
    for (std::string l; std::getline(in, l);)
      if (l.rfind("Cpus_allowed_list:", 0) == 0) beyond += halvex_test::allowedCpus(l.substr(18)) > cores;
  }
  return beyond;
}

static std::vector<int> listOf(const char* s) {
  std::vector<int> v;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) v.push_back(std::atoi(part.c_str()));
  return v;
}

int main(int argc, char** argv) {
  double seconds = 4.0, mbps = 20.0;
  std::vector<int> sizes = {1080, 2160}, receivers = {1, 16};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bitrate" && i + 1 < argc)
      mbps = std::atof(argv[++i]);
    else if (a == "--sizes" && i + 1 < argc)
      sizes = listOf(argv[++i]);
    else if (a == "--receivers" && i + 1 < argc)
      receivers = listOf(argv[++i]);
    else
      seconds = std::atof(argv[i]);
  }
  // Before any thread exists.
  pid_t child = 0;
  Channel recv = startReceivers(&child);

  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  const int cores = gCores = CPU_COUNT(&set);
  char tmpl[] = "/tmp/halvex-bench-XXXXXX";
  fs::path home = mkdtemp(tmpl);
  fs::create_directories(home / "Library/Logs");
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_STATE_HOME");
  testhost::Host host;
  std::string err;
  if (!host.loadBundle(testhost::Host::defaultBundlePath(), false, &err) || host.bootstrap() != kOfxStatOK) {
    std::fprintf(stderr, "cannot load the bundle: %s\n", err.c_str());
    return 1;
  }
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "re")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("panning texture, 25 fps paced, %.0f Mb/s, %.0f s a row, %d cores allowed, load average %.1f\n", mbps,
              seconds, cores, load);
  std::printf("%-10s %5s %11s %11s %10s %7s %9s %9s %9s %12s\n", "size", "recv", "render p50", "render p99",
              "memcpy", "ratio", "fps", "lat p50", "lat p99", "CPU/frame");
  int beyond = 0;
  for (int lines : sizes)
    for (int nrecv : receivers) {
      const int h = lines, w = lines * 16 / 9;
      const Row r = measure(host, recv, home / ".local/state/halvex/HalvexOFX.log", w, h, nrecv, seconds, mbps);
      beyond = std::max(beyond, r.beyond);
      char size[32];
      std::snprintf(size, sizeof size, "%dx%d", w, h);
      std::printf("%-10s %5d %8.2f ms %8.2f ms %7.2f ms %7.2f %9.1f %6.0f ms %6.0f ms %9.1f ms\n", size, nrecv,
                  r.renderP50, r.renderP99, r.copyMs, r.copyMs > 0 ? r.renderP50 / r.copyMs : 0, r.fps, r.latP50,
                  r.latP99, r.cpuMs);
      std::fflush(stdout);
    }
  std::printf("ratio: render p50 / memcpy; CPU/frame: the whole process but the painter and the receivers\n");
  if (beyond)
    std::printf("note: %d threads ran allowed on more than the %d cores given (a library widened its affinity)\n",
                beyond, cores);
  recv.ask("quit");
  waitpid(child, nullptr, 0);
  fs::remove_all(home);
  return 0;
}
