// halvex-play: a demo OFX host. Loads the built Halvex bundle with dlopen,
// creates one instance and renders a panning test picture through it in real
// time, so receivers can watch the stream.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/picture/picture.h"
#include "tools/testhost/testhost.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set by the signal handler and read once per pass of the render loop, so a signal ends the run
// after the current frame and its sleep, with the instance destroyed and the totals printed.
static std::atomic<bool> gStop{false};
static void onSignal(int) { gStop = true; }

struct Settings {
  int width = 1920, height = 1080;
  double fps = 25.0;
  int colorspace = 0;
  double bitrate = 8.0;
  std::string name = "Halvex Demo";
};

// One --change entry. at counts seconds from the start of the render loop. The value stays text
// until then, so apply() judges it when it falls due and not at start-up.
struct Change {
  double at;
  std::string key, value;
};

static void usage() {
  std::fprintf(stderr,
               "usage: halvex-play [options]\n"
               "  --bundle PATH        the Halvex.ofx binary (default: the build's bundle)\n"
               "  --size WxH           frame size (default 1920x1080)\n"
               "  --fps F              frame rate (default 25)\n"
               "  --colorspace C       0|rec709, 1|rec2100pq, 2|rec2100hlg (default 0)\n"
               "  --bitrate MBPS       target bitrate in Mb/s (default 8)\n"
               "  --name NAME          stream name (default \"Halvex Demo\"; \"\" = host name)\n"
               "  --duration S         stop after S seconds (default: until interrupted)\n"
               "  --change T:KEY=VAL   change size, fps, colorspace, bitrate or name at T seconds\n"
               "  --pause T:S          stop rendering at T seconds for S seconds (idle timeline)\n"
               "  --port-file FILE     write the listening port to FILE once known\n"
               "  --keep-home          log to the real $HOME/.local/state/halvex (default: a private folder)\n"
               "  --quiet              no plug-in log lines on stderr\n"
               "  --card               a flat test card (bars, grey ramp, a square sweeping every\n"
               "                       4 s) instead of the textured picture, for checks by eye or tool\n");
}

static int parseColorspace(const std::string& v) {
  if (v == "rec709") return 0;
  if (v == "rec2100pq") return 1;
  if (v == "rec2100hlg") return 2;
  return std::atoi(v.c_str());
}

// Serves both the command line and --change, so the keys are the option names without their
// dashes. False means an unknown key or a refused value. It touches nothing but s; passing the
// result on to the plug-in is up to the caller.
static bool apply(Settings& s, const std::string& key, const std::string& value) {
  if (key == "size") return std::sscanf(value.c_str(), "%dx%d", &s.width, &s.height) == 2 && s.width > 0 && s.height > 0;
  if (key == "fps") return (s.fps = std::atof(value.c_str())) > 0;
  if (key == "colorspace") return s.colorspace = parseColorspace(value), true;
  if (key == "bitrate") return (s.bitrate = std::atof(value.c_str())) > 0;
  if (key == "name") return s.name = value, true;
  return false;
}

// 5x7 digits, one row per byte, high bit left.
static const uint8_t kDigits[10][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}, {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},
};

// Picture coordinates run top-down; OFX rows run bottom-up.
static void put(testhost::Image& im, int x, int yTop, const float* c) {
  // Row 0 of a 1080-line picture lands in OFX row 1079. c must hold four floats, since 16 bytes
  // are copied, and the callers keep x and yTop inside the image.
  float* p = im.pixel(x, im.height() - 1 - yTop);
  std::memcpy(p, c, 16);
}

// The flat test card: 75% bars over the top two thirds, a black-to-white
// ramp below, and a white square on the bars' lower edge sweeping left to
// right every four seconds (its position tells which frame is on a screen).
static void drawCard(testhost::Image& im, double t) {
  const int w = im.width(), h = im.height();
  static const float bars[7][4] = {{.75f, .75f, .75f, 1}, {.75f, .75f, 0, 1}, {0, .75f, .75f, 1}, {0, .75f, 0, 1},
                                   {.75f, 0, .75f, 1},    {.75f, 0, 0, 1},    {0, 0, .75f, 1}};
  const int barsBottom = h * 2 / 3;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (y < barsBottom) {
        // Splits the width into seven bars: at 1920 wide, column 274 gives 1918 / 1920 = 0 and
        // column 275 gives 1925 / 1920 = 1.
        put(im, x, y, bars[std::min(6, x * 7 / std::max(1, w))]);
      } else {
        const float v = w > 1 ? float(x) / float(w - 1) : 0.f;
        const float c[4] = {v, v, v, 1};
        put(im, x, y, c);
      }
    }
  const int box = std::max(2, h / 8);
  const int span = std::max(1, w - box);
  // At 1920x1080 the box is 135 pixels and span 1785, so t = 1 s gives 0.25 * 1785, column 446.
  // The fraction stays below 1, which keeps the box inside the right edge.
  const int bx = int(std::fmod(t / 4.0, 1.0) * span);
  const int by = std::max(0, barsBottom - box / 2);
  static const float white[4] = {1, 1, 1, 1};
  for (int y = by; y < std::min(h, by + box); ++y)
    for (int x = bx; x < std::min(w, bx + box); ++x) put(im, x, y, white);
}

// Frame counter, top left, white on black.
static void drawCounter(testhost::Image& im, long frame) {
  const int w = im.width(), h = im.height();
  static const float white[4] = {1, 1, 1, 1};
  static const float black[4] = {0, 0, 0, 1};
  // 1080 lines give a scale of 12, hence digit cells of 72x108 and a black field 444 wide. Below
  // 180 lines the scale is 1.
  const int scale = std::max(1, h / 90);
  char digits[16];
  // The remainder keeps the text at six digits, which is what the loop below reads; frame 1000000
  // shows as 000000.
  std::snprintf(digits, sizeof digits, "%06ld", frame % 1000000);
  const int cw = 6 * scale, chh = 9 * scale;
  for (int y = 0; y < std::min(h, chh); ++y)
    for (int x = 0; x < std::min(w, cw * 6 + scale); ++x) put(im, x, y, black);
  for (int i = 0; i < 6; ++i) {
    const uint8_t* g = kDigits[digits[i] - '0'];
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c)
        if (g[r] & (0x10 >> c))
          for (int sy = 0; sy < scale; ++sy)
            for (int sx = 0; sx < scale; ++sx) {
              int x = scale + i * cw + c * scale + sx, y = scale + r * scale + sy;
              if (x < w && y < h) put(im, x, y, white);
            }
  }
}

// The panning texture with a band of 75% colour bars over its top third and
// the counter: the texture gives the encoder the work of real footage, the
// bars a known picture to check.
static void drawPattern(testhost::Image& im, const picture::PanningTexture& texture, long frame) {
  const int w = im.width(), h = im.height();
  texture.fill(im.data, im.rowBytes / 4, frame, true);
  static const float bars[7][4] = {{.75f, .75f, .75f, 1}, {.75f, .75f, 0, 1}, {0, .75f, .75f, 1}, {0, .75f, 0, 1},
                                   {.75f, 0, .75f, 1},    {.75f, 0, 0, 1},    {0, 0, .75f, 1}};
  for (int y = 0; y < h / 3; ++y)
    for (int x = 0; x < w; ++x) put(im, x, y, bars[std::min(6, x * 7 / std::max(1, w))]);
  // The counter comes last because its field lies over the top left of the bars.
  drawCounter(im, frame);
}

// Reads the options, settles where the plug-in logs, loads the bundle and creates the instance.
// One loop then applies due changes, renders a frame, forwards new log lines and sleeps until the
// next frame time. Usage errors return 2, a failed start 1.
int main(int argc, char** argv) {
  Settings s;
  // Negative means no limit; 0 stops before the first frame.
  double duration = -1;
  std::vector<Change> changes;
  std::vector<std::pair<double, double>> pauses;
  std::string bundle = testhost::Host::defaultBundlePath(), portFile;
  bool keepHome = false, quiet = false, card = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the argument after the current option and moves i on to it, so the loop does not
    // read it again as an option. With nothing left it ends the process with status 2.
    auto need = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "halvex-play: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--bundle") bundle = need();
    else if (a == "--size" || a == "--fps" || a == "--colorspace" || a == "--bitrate" || a == "--name") {
      std::string v = need();
      if (!apply(s, a.substr(2), v)) {
        std::fprintf(stderr, "halvex-play: bad value for %s: %s\n", a.c_str(), v.c_str());
        return 2;
      }
    } else if (a == "--duration") duration = std::atof(need().c_str());
    else if (a == "--change") {
      std::string v = need();
      // The first colon and the first '=' split the entry, so the value may contain either again:
      // "10:name=a=b" gives 10, "name" and "a=b".
      size_t colon = v.find(':'), eq = v.find('=');
      if (colon == std::string::npos || eq == std::string::npos || eq < colon) {
        std::fprintf(stderr, "halvex-play: --change wants T:KEY=VALUE, got %s\n", v.c_str());
        return 2;
      }
      changes.push_back({std::atof(v.substr(0, colon).c_str()), v.substr(colon + 1, eq - colon - 1), v.substr(eq + 1)});
    } else if (a == "--pause") {
      std::string v = need();
      double at = 0, len = 0;
      if (std::sscanf(v.c_str(), "%lf:%lf", &at, &len) != 2) {
        std::fprintf(stderr, "halvex-play: --pause wants T:S, got %s\n", v.c_str());
        return 2;
      }
      pauses.emplace_back(at, len);
    } else if (a == "--port-file") portFile = need();
    else if (a == "--keep-home") keepHome = true;
    else if (a == "--quiet") quiet = true;
    else if (a == "--card") card = true;
    else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "halvex-play: unknown option %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  // The render loop walks this list with one index and stops at the first entry still in the
  // future, which needs ascending times.
  std::sort(changes.begin(), changes.end(), [](const Change& x, const Change& y) { return x.at < y.at; });

  // The plug-in logs to $HOME/.local/state/halvex; a private folder keeps the demo
  // from touching the user's and lets us show the lines.
  fs::path logDir;
  if (!keepHome) {
    char tmpl[] = "/tmp/halvex-play-XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("halvex-play: mkdtemp");
      return 1;
    }
    setenv("HOME", tmpl, 1);
    // XDG_STATE_HOME goes before HOME in the path built below, so leaving it set would lead away
    // from the private folder.
    unsetenv("XDG_STATE_HOME");
  }
  const char* home = std::getenv("HOME");
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is ignored. The result has to be the folder the plug-in itself
  // picks, or pumpLog() finds no lines and the port stays unknown.
  logDir = state && state[0] == '/' ? fs::path(state) / "halvex" : fs::path(home ? home : "/tmp") / ".local/state/halvex";
  std::error_code ec;
  fs::create_directories(logDir, ec);
  const fs::path logFile = logDir / "HalvexOFX.log";
  std::ifstream::pos_type logPos = 0;
  // Skips what earlier runs logged; otherwise an old "listening on port" line would be taken for
  // the port of this run.
  if (fs::exists(logFile)) logPos = fs::file_size(logFile);

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  testhost::Host host;
  std::string err;
  if (!host.loadBundle(bundle, false, &err)) {
    std::fprintf(stderr, "halvex-play: cannot load %s: %s\n", bundle.c_str(), err.c_str());
    return 1;
  }
  if (host.bootstrap() != kOfxStatOK) {
    std::fprintf(stderr, "halvex-play: the plug-in refused to load\n");
    return 1;
  }
  OfxStatus st = kOfxStatFailed;
  testhost::Effect* inst = host.createInstance(&st);
  if (st != kOfxStatOK) {
    std::fprintf(stderr, "halvex-play: instance creation failed (%d)\n", st);
    return 1;
  }

  unsigned port = 0;
  // Forwards the log lines added since the last call and picks the port out of them. The file is
  // opened anew each time, so one that does not exist yet just means nothing to show.
  auto pumpLog = [&]() {
    std::ifstream in(logFile);
    if (!in) return;
    in.seekg(logPos);
    std::string line;
    while (std::getline(in, line)) {
      if (!quiet) std::fprintf(stderr, "plugin: %s\n", line.c_str());
      unsigned p = 0;
      if (std::sscanf(line.c_str(), "HALVEX: listening on port %u", &p) == 1 && !port) {
        port = p;
        std::printf("halvex-play: streaming on port %u (connect: halvex-recv 127.0.0.1:%u)\n", port, port);
        std::fflush(stdout);
        if (!portFile.empty()) std::ofstream(portFile) << port << "\n";
      }
      logPos = in.tellg();
      if (logPos < 0) break;
    }
  };

  auto setParams = [&]() {
    inst->param("streamName")->stringValue = s.name;
    inst->param("colorspace")->intValue = s.colorspace;
    inst->param("bitrateMbps")->doubleValue = s.bitrate;
    inst->clip("Source")->props.setDouble(kOfxImageEffectPropFrameRate, 0, s.fps);
  };
  std::unique_ptr<testhost::Image> src, dst;
  std::unique_ptr<picture::PanningTexture> texture;
  // The clips hold raw pointers to images owned by src and dst, so both must be set again when the
  // images are replaced, before the next render. The texture gets the same size because
  // drawPattern() fills the whole image from it.
  auto resize = [&]() {
    texture = std::make_unique<picture::PanningTexture>(s.width, s.height);
    src = std::make_unique<testhost::Image>(OfxRectI{0, 0, s.width, s.height});
    dst = std::make_unique<testhost::Image>(OfxRectI{0, 0, s.width, s.height});
    inst->clip("Source")->image = src.get();
    inst->clip("Output")->image = dst.get();
  };
  setParams();
  resize();
  std::printf("halvex-play: rendering %dx%d at %.3f fps, colorspace %d, %.1f Mb/s, name \"%s\"\n", s.width, s.height,
              s.fps, s.colorspace, s.bitrate, s.name.c_str());
  std::fflush(stdout);

  const auto t0 = Clock::now();
  auto next = t0;
  long frame = 0;
  size_t nextChange = 0;
  double renderMsTotal = 0;
  while (!gStop) {
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    if (duration >= 0 && t >= duration) break;
    // A loop, since several changes can fall due within one pass.
    while (nextChange < changes.size() && changes[nextChange].at <= t) {
      const Change& c = changes[nextChange++];
      Settings before = s;
      if (!apply(s, c.key, c.value)) {
        std::fprintf(stderr, "halvex-play: ignoring bad change %s=%s\n", c.key.c_str(), c.value.c_str());
        continue;
      }
      std::printf("halvex-play: t=%.1fs %s=%s\n", t, c.key.c_str(), c.value.c_str());
      std::fflush(stdout);
      setParams();
      if (s.width != before.width || s.height != before.height) resize();
    }
    bool paused = false;
    // A pause of 5:3 covers 5 <= t < 8. Changes and log lines are still handled meanwhile. The
    // frame number stands still, so the texture resumes where it stopped, while the card's square
    // follows t and jumps ahead.
    for (auto& [at, len] : pauses)
      if (t >= at && t < at + len) paused = true;
    if (!paused) {
      if (card) {
        drawCard(*src, t);
        drawCounter(*src, frame);
      } else {
        drawPattern(*src, *texture, frame);
      }
      auto r0 = Clock::now();
      OfxStatus rs = host.render(inst, double(frame), OfxRectI{0, 0, s.width, s.height});
      renderMsTotal += std::chrono::duration<double, std::milli>(Clock::now() - r0).count();
      if (rs != kOfxStatOK) std::fprintf(stderr, "halvex-play: render failed (%d)\n", rs);
      ++frame;
    }
    pumpLog();
    // Counts from the previous deadline and not from now, 40 ms further at 25 fps, so the time
    // spent rendering is not added to the interval.
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s.fps));
    // After an overrun the schedule restarts from now instead of sending a burst of frames to
    // catch up.
    if (next < Clock::now()) next = Clock::now();
    std::this_thread::sleep_until(next);
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  // Goes before the last pumpLog() so that lines logged while the instance is torn down are shown
  // too.
  host.destroyInstance(inst);
  pumpLog();
  std::printf("halvex-play: rendered %ld frames in %.1f s, render action %.2f ms/frame on average\n", frame, elapsed,
              frame ? renderMsTotal / frame : 0.0);
  return 0;
}
