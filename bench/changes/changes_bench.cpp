// Render-call time across stream changes, through the built bundle as a host
// drives it at 25 fps on the panning texture: 10 colour-space changes, then
// 10 size changes (1920x1080 and 1080x1920 in turn, taken at once). Renders
// are grouped as steady (no change within the last 25 frames) and as the
// first 25 after a change; a single-thread memcpy of one frame's bytes is the
// reference measured in the same run.
//
//   halvex-bench-changes [frames between changes, default 25]
//
// Run it in a network namespace of its own (it starts a stream server).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bench_figures.h"
#include "tools/picture/picture.h"
#include "tools/testhost/testhost.h"

using Clock = std::chrono::steady_clock;

static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Picture {
  std::unique_ptr<picture::PanningTexture> texture;
  std::unique_ptr<testhost::Image> src, dst;
};

static Picture makePicture(int w, int h) {
  Picture p;
  p.texture = std::make_unique<picture::PanningTexture>(w, h);
  p.src = std::make_unique<testhost::Image>(OfxRectI{0, 0, w, h});
  p.dst = std::make_unique<testhost::Image>(OfxRectI{0, 0, w, h});
  return p;
}

int main(int argc, char** argv) {
  const int gap = argc > 1 ? std::max(5, std::atoi(argv[1])) : 25;
  testhost::Host host;
  std::string err;
  if (!host.loadBundle(testhost::Host::defaultBundlePath(), false, &err) || host.bootstrap() != kOfxStatOK) {
    std::fprintf(stderr, "cannot load the bundle: %s\n", err.c_str());
    return 1;
  }
  OfxStatus st = kOfxStatFailed;
  testhost::Effect* fx = host.createInstance(&st);
  if (st != kOfxStatOK) return 1;
  fx->param("streamName")->stringValue = "Bench";
  fx->param("bitrateMbps")->doubleValue = 8.0;

  Picture wide = makePicture(1920, 1080), tall = makePicture(1080, 1920);
  std::vector<double> steady, afterChange, firstAfter;
  std::vector<double> worstPerChange;
  long frame = 0;
  auto next = Clock::now();
  int sinceChange = 1000;
  double worstThisChange = 0;

  auto renderOne = [&](Picture& p) {
    p.texture->fill(p.src->data, p.src->rowBytes / 4, frame);
    fx->clip("Source")->image = p.src.get();
    fx->clip("Output")->image = p.dst.get();
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(40);
    const auto t0 = Clock::now();
    host.render(fx, double(frame), OfxRectI{0, 0, p.src->width(), p.src->height()});
    const double t = ms(Clock::now() - t0);
    ++frame;
    if (sinceChange < gap) {
      afterChange.push_back(t);
      if (sinceChange == 0) firstAfter.push_back(t);
      worstThisChange = std::max(worstThisChange, t);
      if (sinceChange == gap - 1) worstPerChange.push_back(worstThisChange);
    } else {
      steady.push_back(t);
    }
    ++sinceChange;
  };

  // Warm-up: the first encoder and the texture's pages.
  for (int i = 0; i < 2 * gap; ++i) renderOne(wide);
  sinceChange = 1000;
  for (int i = 0; i < gap; ++i) renderOne(wide);
  for (int c = 0; c < 10; ++c) {
    fx->param("colorspace")->intValue = (c + 1) % 3;
    sinceChange = 0;
    worstThisChange = 0;
    for (int i = 0; i < gap; ++i) renderOne(wide);
    sinceChange = 1000;
    for (int i = 0; i < gap; ++i) renderOne(wide);
  }
  const size_t colourChanges = worstPerChange.size();
  for (int c = 0; c < 10; ++c) {
    Picture& p = c % 2 == 0 ? tall : wide;
    sinceChange = 0;
    worstThisChange = 0;
    for (int i = 0; i < gap; ++i) renderOne(p);
    sinceChange = 1000;
    for (int i = 0; i < gap; ++i) renderOne(p);
  }
  host.destroyInstance(fx);

  // Reference: one frame's bytes copied by one thread.
  std::vector<double> copies;
  std::vector<uint8_t> from(size_t(1920) * 1080 * 16, 1), to(from.size());
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    std::memcpy(to.data(), from.data(), from.size());
    copies.push_back(ms(Clock::now() - t0));
  }

  std::vector<double> colourWorst(worstPerChange.begin(), worstPerChange.begin() + long(colourChanges));
  std::vector<double> sizeWorst(worstPerChange.begin() + long(colourChanges), worstPerChange.end());
  std::printf("render call, ms (1080p, 25 fps, %d frames between changes)\n", gap);
  std::printf("%-34s %8s %8s %8s %8s\n", "", "p50", "p99", "max", "n");
  auto row = [](const char* label, const std::vector<double>& v) {
    std::printf("%-34s %8.2f %8.2f %8.2f %8zu\n", label, halvex_test::percentile(v, 0.5), halvex_test::percentile(v, 0.99),
                v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()), v.size());
  };
  row("steady renders", steady);
  row("renders within a change's gap", afterChange);
  row("first render after a change", firstAfter);
  row("worst render per colour change", colourWorst);
  row("worst render per size change", sizeWorst);
  row("memcpy of one frame (reference)", copies);
  const double over = (afterChange.empty() ? 0 : *std::max_element(afterChange.begin(), afterChange.end())) -
                      halvex_test::percentile(steady, 0.5);
  std::printf("worst render after a change beyond the steady p50: %.2f ms\n", over);
  return 0;
}
