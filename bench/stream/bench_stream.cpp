// Through the built bundle, as a host drives it: render-action time per frame
// next to a plain copy of the same bytes, frames delivered per second, and
// encode-to-receiver latency, with one and with eight receivers.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

#include "tests/stream/receiver.h"
#include "tools/testhost/testhost.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double nowSince2001() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9 - 978307200.0;
}

static double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

static unsigned latestPort(const fs::path& log) {
  std::ifstream in(log);
  unsigned p = 0;
  for (std::string l; std::getline(in, l);) std::sscanf(l.c_str(), "HALVEX: listening on port %u", &p);
  return p;
}

struct Row {
  int w, h, receivers;
  double renderP50, renderP99, copyMs, deliveredFps, latP50, latP99;
};

static Row measure(testhost::Host& host, const fs::path& log, int w, int h, int nrecv, double seconds) {
  testhost::Effect* inst = host.createInstance();
  inst->param("streamName")->stringValue = "Bench";
  inst->param("bitrateMbps")->doubleValue = 20.0;
  testhost::Image src(OfxRectI{0, 0, w, h}), dst(OfxRectI{0, 0, w, h});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float* p = src.pixel(x, y);
      p[0] = float(x) / w, p[1] = float(y) / h, p[2] = 0.5f, p[3] = 1;
    }
  inst->clip("Source")->image = &src;
  inst->clip("Output")->image = &dst;
  OfxRectI win{0, 0, w, h};
  host.render(inst, 0, win);
  unsigned port = latestPort(log);
  std::vector<std::unique_ptr<TestReceiver>> rs;
  for (int i = 0; i < nrecv; ++i) rs.push_back(std::make_unique<TestReceiver>(port));
  for (auto& r : rs) r->waitFor([](auto& ms) { return !ms.empty(); });

  Row row{w, h, nrecv, 0, 0, 0, 0, 0, 0};
  // Paced at 25 fps: render time and latency as a timeline would see them.
  std::vector<double> renderMs;
  auto next = Clock::now();
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  size_t before = rs.empty() ? 0 : rs[0]->frames();
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    host.render(inst, 0, win);
    renderMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    next += std::chrono::milliseconds(40);
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> lat;
  for (auto& r : rs) {
    auto ms = r->messages();
    // Arrival time on the steady clock, mapped to the wall clock once.
    double wallMinusSteady = nowSince2001() - std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    for (auto& m : ms)
      if (m.type == StreamEventType::Frame && m.pts) {
        double arrived = std::chrono::duration<double>(m.at.time_since_epoch()).count() + wallMinusSteady;
        lat.push_back((arrived - m.pts * 1e-6) * 1000.0);
      }
  }
  row.renderP50 = pct(renderMs, 0.5);
  row.renderP99 = pct(renderMs, 0.99);
  row.latP50 = pct(lat, 0.5);
  row.latP99 = pct(lat, 0.99);

  // Unpaced: how many frames reach a receiver per second.
  if (!rs.empty()) {
    before = rs[0]->frames();
    auto t0 = Clock::now();
    auto stop = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < stop) host.render(inst, 0, win);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    row.deliveredFps = double(rs[0]->frames() - before) / std::chrono::duration<double>(stop - t0).count();
  }

  // The pass-through alone: one copy of the same bytes.
  std::vector<double> copyMs;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    std::memcpy(dst.data, src.data, size_t(w) * h * 16);
    copyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  row.copyMs = pct(copyMs, 0.5);
  rs.clear();
  host.destroyInstance(inst);
  return row;
}

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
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
  std::printf("%-10s %9s %12s %12s %9s %14s %12s %12s\n", "size", "receivers", "render p50", "render p99",
              "copy", "delivered fps", "latency p50", "latency p99");
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
    for (int n : {1, 8}) {
      Row r = measure(host, home / ".local/state/halvex/HalvexOFX.log", w, h, n, seconds);
      char size[32];
      std::snprintf(size, sizeof size, "%dx%d", w, h);
      std::printf("%-10s %9d %9.2f ms %9.2f ms %6.2f ms %14.1f %9.2f ms %9.2f ms\n", size, n, r.renderP50, r.renderP99,
                  r.copyMs, r.deliveredFps, r.latP50, r.latP99);
      std::fflush(stdout);
    }
  fs::remove_all(home);
  return 0;
}
