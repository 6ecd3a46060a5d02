// halvex-play: a demo OFX host. Loads the Halvex bundle with dlopen,
// creates one instance and renders a panning test picture through it in real
// time, so receivers can watch the stream.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <limits.h>
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/system.h"
#include "policy/colorspace.h"
#include "tools/picture/picture.h"
#include "tools/testhost/testhost.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set by the signal handler and read at the head of the render loop, so an interrupt lets the
// current frame finish and main still destroys the instance and runs its destructors.
static std::atomic<bool> gStop{false};
static void onSignal(int) { gStop = true; }

// The private home of a run, gone with it however main ends.
struct PrivateHome {
  // Empty while no folder was made, as with --keep-home; the destructor then removes nothing.
  // Otherwise the folder and all in it belong to this object.
  std::string path;
  ~PrivateHome() {
    if (path.empty()) return;
    // The error_code form reports a failed removal instead of throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Returns an empty string when the path cannot be had; defaultBundle then skips its searches
// around the executable.
static std::string executablePath() {
#if defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return "";
  char real[PATH_MAX];
  // Links are resolved so that the parent folder is the real one; if that fails, the path as
  // reported still serves.
  return realpath(buf, real) ? real : buf;
#else
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length; -1 on
  // failure gives the empty string.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
#endif
}

// $HALVEX_BUNDLE; run from the build, the build's bundle; installed, the
// installed one, looked for below each folder above us first so that a tree
// unpacked elsewhere (dpkg -x) finds its own.
static std::string defaultBundle() {
  // A variable that is set but empty counts as not set.
  if (const char* p = std::getenv("HALVEX_BUNDLE"); p && *p) return p;
  const fs::path exe = executablePath();
#ifdef HALVEX_PLAY_BUILD_DIR
  std::error_code ec;
  // equivalent compares the folders themselves, not their spelling, so links do not matter. An
  // error gives false, and the search goes on below.
  if (!exe.empty() && fs::equivalent(exe.parent_path(), HALVEX_PLAY_BUILD_DIR, ec))
    return testhost::Host::defaultBundlePath();
#endif
#ifdef HALVEX_INSTALLED_BUNDLE
  const fs::path installed = HALVEX_INSTALLED_BUNDLE;
  // With the program in /opt/x/usr/bin and the bundle installed as /usr/lib/B, this tries
  // /opt/x/usr/bin/usr/lib/B, then /opt/x/usr/usr/lib/B, then finds /opt/x/usr/lib/B.
  // relative_path drops the leading slash; with it, the / operator would discard up.
  for (fs::path up = exe.parent_path(); !up.empty(); up = up.parent_path()) {
    std::error_code ec2;
    const fs::path there = up / installed.relative_path();
    if (fs::exists(there, ec2)) return there.string();
    // The parent of the root is the root again, so up never becomes empty for an absolute path and
    // the loop must end here.
    if (up == up.root_path()) break;
  }
  // Returned without a check that it exists; a missing bundle then shows as a load error that
  // names this path.
  return installed.string();
#else
  return testhost::Host::defaultBundlePath();
#endif
}

// The port the plug-in listens on, from this process's own sockets: the
// stream's listening TCP socket is the only one a demo host has. Learnt so,
// it needs nothing of the log. 0 while there is none.
static unsigned listeningPort() {
  unsigned port = 0;
  // Each entry here is a descriptor open in this process, named by its number.
  DIR* d = opendir("/dev/fd");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    // The descriptor that reads the folder is in the list too.
    if (fd == dirfd(d)) continue;
    int listening = 0, type = 0;
    socklen_t len = sizeof listening;
    // On a descriptor that is no socket getsockopt fails, so files and pipes drop out here along
    // with connected sockets.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    // getsockopt and getsockname write the used length back into len, so it is set anew before
    // each call.
    len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage sa{};
    len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) continue;
    // The port is stored in network byte order. Another family, such as a local socket, leaves
    // port 0 and the search goes on.
    if (sa.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    else if (sa.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    if (port) break;
  }
  closedir(d);
  return port;
}

// Shows the plug-in's new log lines. Only a regular file of ours is read,
// without blocking: a FIFO, a device or a link planted under the log's name
// is left alone (the plug-in does not write through one either).
struct LogTail {
  fs::path file;
  // Offset of the first byte not yet read. It outlives the descriptor, so pump can open the file
  // afresh each time.
  off_t pos = 0;
  // The start of a line whose newline has not been written yet; the next pump completes it.
  std::string partial;
  bool warned = false;

  // Returns a descriptor that the caller must close, or -1. A log that does not exist yet gives -1
  // without a message, so the caller can simply try again at the next frame.
  int open() {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer and stall the render loop.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // O_NOFOLLOW turns a link into ELOOP. The other kinds are told apart by fstat on the open
    // descriptor, so the file checked is the very file that is read.
    if ((fd < 0 && errno == ELOOP) || (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))) {
      if (!warned) std::fprintf(stderr, "halvex-play: %s is not a regular file: the plug-in's lines are not shown\n",
                                file.c_str());
      warned = true;
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  // Called before the bundle is loaded, so that with --keep-home the lines of earlier runs are not
  // shown again. Without a file pos stays 0 and the new log is shown from its start.
  void skipExisting() {
    const int fd = open();
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0) pos = st.st_size;
    ::close(fd);
  }
  // Reads all that was added since the last call, then takes out whole lines: "ab\ncd" prints ab
  // and keeps cd in partial. With quiet the lines are still consumed, only not printed.
  void pump(bool quiet) {
    const int fd = open();
    if (fd < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, pos)) > 0) {
      pos += n;
      partial.append(buf, size_t(n));
    }
    ::close(fd);
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      if (!quiet) std::fprintf(stderr, "plugin: %s\n", partial.substr(0, nl).c_str());
      partial.erase(0, nl + 1);
    }
  }
};

// What the options and the timed changes set through apply. setParams and resize carry the values
// over to the instance; writing here alone changes nothing in the stream.
struct Settings {
  int width = 1920, height = 1080;
  double fps = 25.0;
  int colorspace = 0;
  double bitrate = 8.0;
  std::string name = "Halvex Demo";
};

// A parsed --change, with at in seconds since the render loop began. Key and value are checked
// only when the change falls due.
struct Change {
  double at;
  std::string key, value;
};

// The bundle line shows the result of defaultBundle, so the help names the path this very run
// would load, $HALVEX_BUNDLE included.
static void usage(FILE* to) {
  std::fprintf(to,
               "usage: halvex-play [options]\n"
               "  --bundle PATH        the Halvex.ofx binary to load; by default $HALVEX_BUNDLE,\n"
               "                       else %s\n"
               "  --size WxH           frame size (default 1920x1080)\n"
               "  --fps F              frame rate (default 25)\n"
               "  --colorspace C       rec709, rec2100pq or rec2100hlg, or 0, 1, 2 (default rec709)\n"
               "  --bitrate MBPS       target bitrate in Mb/s (default 8)\n"
               "  --name NAME          stream name (default \"Halvex Demo\"; \"\" = host name)\n"
               "  --duration S         stop after S seconds (default: until interrupted)\n"
               "  --change T:KEY=VAL   change size, fps, colorspace, bitrate or name at T seconds\n"
               "  --pause T:S          stop rendering at T seconds for S seconds (idle timeline)\n"
               "  --port-file FILE     write the listening port to FILE once known\n"
               "  --keep-home          log to the real $HOME/.local/state/halvex (default: a private folder)\n"
               "  --quiet              no plug-in log lines on stderr\n"
               "  --card               a flat test card (bars, grey ramp, a square sweeping every\n"
               "                       4 s) instead of the textured picture, for checks by eye or tool\n"
               "  -h, --help           this text\n"
               "\n"
               "The port it streams on is printed once the plug-in listens (and written\n"
               "to --port-file). Without --keep-home the plug-in logs into a private\n"
               "folder under $TMPDIR (or /tmp), removed when halvex-play ends.\n",
               defaultBundle().c_str());
}

// An index or a name; -1 for anything else.
static int parseColorspace(const std::string& v) {
  // The index must match its plain decimal form: "1" is accepted, "01" and "+1" are not.
  for (int i = 0; i < kQZColorspaceCount; ++i)
    if (v == kQZColorspaces[i].name || v == std::to_string(i)) return i;
  return -1;
}

static const char* colorspaceName(int c) {
  return c >= 0 && c < kQZColorspaceCount ? kQZColorspaces[c].name : "unknown";
}

// Takes the whole string or nothing: "25" passes, while "", "25fps", "0" and "-1" fail and leave
// out as it was. strtod also reads "inf" and "nan", which isfinite turns away. The loop divides by
// fps and relies on it being above zero.
static bool parsePositive(const std::string& v, double& out) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (end == v.c_str() || *end || !std::isfinite(d) || d <= 0) return false;
  out = d;
  return true;
}

// Shared by the command line and --change, whose keys are the option names without the dashes.
// When it returns false, s is unchanged, so the caller can go on with the old settings.
static bool apply(Settings& s, const std::string& key, const std::string& value) {
  if (key == "size") {
    int w = 0, h = 0, used = 0;
    // %n stores how many characters were read and does not count in the result, hence the 2. For
    // "1920x1080p" used is 9 but the size is 10, so trailing text is refused.
    if (std::sscanf(value.c_str(), "%dx%d%n", &w, &h, &used) != 2 || size_t(used) != value.size() || w < 1 || h < 1)
      return false;
    s.width = w;
    s.height = h;
    return true;
  }
  if (key == "fps") return parsePositive(value, s.fps);
  if (key == "colorspace") {
    const int c = parseColorspace(value);
    if (c < 0) return false;
    s.colorspace = c;
    return true;
  }
  if (key == "bitrate") return parsePositive(value, s.bitrate);
  // The comma operator assigns and then returns true; any name is accepted, an empty one too.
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
  // At height 1080 the top row 0 lands in OFX row 1079. The 16 bytes copied are the four floats of
  // one RGBA pixel. Callers clip x and yTop to the picture first.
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
        // The integer division gives seven nearly equal bars: at width 1920, x = 274 is still bar
        // 0 and x = 275 is bar 1.
        put(im, x, y, bars[std::min(6, x * 7 / std::max(1, w))]);
      } else {
        // Dividing by w - 1 makes the last column exactly 1.0; a picture one pixel wide would
        // divide by zero and gets black instead.
        const float v = w > 1 ? float(x) / float(w - 1) : 0.f;
        const float c[4] = {v, v, v, 1};
        put(im, x, y, c);
      }
    }
  const int box = std::max(2, h / 8);
  const int span = std::max(1, w - box);
  // At 1920x1080 the box is 135 and the span 1785; t = 5 s is a quarter into the second sweep, so
  // bx is 446. Position follows time, not the frame count, so a late frame does not slow the
  // sweep.
  const int bx = int(std::fmod(t / 4.0, 1.0) * span);
  const int by = std::max(0, barsBottom - box / 2);
  static const float white[4] = {1, 1, 1, 1};
  // The box is at least 2 pixels, which can exceed a tiny picture, so both loops stop at its
  // edges.
  for (int y = by; y < std::min(h, by + box); ++y)
    for (int x = bx; x < std::min(w, bx + box); ++x) put(im, x, y, white);
}

// Frame counter, top left, white on black.
static void drawCounter(testhost::Image& im, long frame) {
  const int w = im.width(), h = im.height();
  static const float white[4] = {1, 1, 1, 1};
  static const float black[4] = {0, 0, 0, 1};
  // Everything is measured in this unit: at height 1080 it is 12, a digit cell is 72 by 108 and
  // the black field 444 by 108.
  const int scale = std::max(1, h / 90);
  char digits[16];
  // The modulo keeps the text at six digits, which the loop below and its lookup in kDigits rely
  // on: frame 1234567 shows as 234567.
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
              // Digit i starts one unit in plus i cells. A glyph is five units wide in a cell of
              // six, which leaves the gap; each set bit becomes a square of scale by scale pixels.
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
  // The texture covers the whole picture, so it has to come first. The stride is passed in floats,
  // hence rowBytes / 4.
  texture.fill(im.data, im.rowBytes / 4, frame, true);
  static const float bars[7][4] = {{.75f, .75f, .75f, 1}, {.75f, .75f, 0, 1}, {0, .75f, .75f, 1}, {0, .75f, 0, 1},
                                   {.75f, 0, .75f, 1},    {.75f, 0, 0, 1},    {0, 0, .75f, 1}};
  for (int y = 0; y < h / 3; ++y)
    for (int x = 0; x < w; ++x) put(im, x, y, bars[std::min(6, x * 7 / std::max(1, w))]);
  // Last, because the counter lies in the same corner as the first bar.
  drawCounter(im, frame);
}

// Reads the options, sets up signals and the log folder, loads the bundle, then renders until a
// signal or --duration ends the loop. Exit code 2 means a bad option, 1 a failed start.
int main(int argc, char** argv) {
  Settings s;
  double duration = -1;
  std::vector<Change> changes;
  std::vector<std::pair<double, double>> pauses;
  std::string bundle, portFile;
  bool keepHome = false, quiet = false, card = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the value, so the option loop does not take it for an option. std::exit runs no
    // destructors of main's locals, which is fine here because the private folder is made only
    // later.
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
      // The key is the option without its dashes: --fps becomes "fps".
      if (!apply(s, a.substr(2), v)) {
        std::fprintf(stderr, "halvex-play: bad value for %s: %s\n", a.c_str(), v.c_str());
        return 2;
      }
    } else if (a == "--duration") {
      const std::string v = need();
      if (!parsePositive(v, duration)) {
        std::fprintf(stderr, "halvex-play: bad value for --duration: %s\n", v.c_str());
        return 2;
      }
    }
    else if (a == "--change") {
      std::string v = need();
      size_t colon = v.find(':'), eq = v.find('=');
      // "10:size=1280x720" splits into 10, size and 1280x720. Only the first colon and the first
      // equals sign count, so a name may contain more of either.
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
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "halvex-play: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (bundle.empty()) bundle = defaultBundle();
  // The render loop walks the changes with a single index and stops at the first that is not due,
  // so they must be in order of time. std::sort promises no order between equal times.
  std::sort(changes.begin(), changes.end(), [](const Change& x, const Change& y) { return x.at < y.at; });

  // Before the private home exists, so that no signal ends us with it left.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGHUP, onSignal);
  // A write to a closed pipe or socket then fails with EPIPE; the default action would end the
  // process with the private folder left behind.
  std::signal(SIGPIPE, SIG_IGN);

  // The plug-in logs to $HOME/.local/state/halvex; a private folder keeps the demo
  // from touching the user's and lets us show the lines.
  PrivateHome privateHome;
  if (!keepHome) {
    const char* tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is passed over, because HOME must be an absolute path.
    std::string tmpl = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/halvex-play-XXXXXX";
    // mkdtemp replaces the X's in place and creates the folder for this user alone, so tmpl holds
    // the real name only after it succeeds.
    if (!mkdtemp(tmpl.data())) {
      std::fprintf(stderr, "halvex-play: cannot make a private folder %s: %s\n", tmpl.c_str(), std::strerror(errno));
      return 1;
    }
    // Set only now, so that the destructor cannot remove a path this run did not create.
    privateHome.path = tmpl;
    // Both changes come before qzLogFolder and before the bundle is loaded. By the XDG convention
    // XDG_STATE_HOME goes before $HOME/.local/state, so left set it could lead away from the
    // private folder.
    setenv("HOME", tmpl.c_str(), 1);
    unsetenv("XDG_STATE_HOME");
  }
  // The plug-in's own folder rule (each new level 0700).
  LogTail pluginLog;
  const std::string logDir = qzLogFolder();
  // Without a folder the file name stays empty, and pumpLog skips the log but still looks for the
  // port.
  if (!logDir.empty()) {
    pluginLog.file = fs::path(logDir) / "HalvexOFX.log";
    pluginLog.skipExisting();
  }

  // Declared after privateHome and thus destroyed before it: the host is gone when the folder is
  // removed.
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
  // Runs once per turn of the loop, paused or not, and once after the instance is gone. The log is
  // read each time; the search for the port ends once it is found, so the message and the port
  // file are written once.
  auto pumpLog = [&]() {
    if (!pluginLog.file.empty()) pluginLog.pump(quiet);
    if (port) return;
    port = listeningPort();
    if (!port) return;
    std::printf("halvex-play: streaming on port %u (connect: halvex-recv 127.0.0.1:%u)\n", port, port);
    std::fflush(stdout);
    if (!portFile.empty()) std::ofstream(portFile) << port << "\n";
  };

  // Called at the start and after each accepted change, always before the next render.
  auto setParams = [&]() {
    inst->param("streamName")->stringValue = s.name;
    inst->param("colorspace")->intValue = s.colorspace;
    inst->param("bitrateMbps")->doubleValue = s.bitrate;
    inst->clip("Source")->props.setDouble(kOfxImageEffectPropFrameRate, 0, s.fps);
  };
  std::unique_ptr<testhost::Image> src, dst;
  std::unique_ptr<picture::PanningTexture> texture;
  // The clips hold plain pointers to images owned by src and dst. Replacing an image frees the old
  // one, so both clips are pointed at the new ones before anything renders again.
  auto resize = [&]() {
    texture = std::make_unique<picture::PanningTexture>(s.width, s.height);
    src = std::make_unique<testhost::Image>(OfxRectI{0, 0, s.width, s.height});
    dst = std::make_unique<testhost::Image>(OfxRectI{0, 0, s.width, s.height});
    inst->clip("Source")->image = src.get();
    inst->clip("Output")->image = dst.get();
  };
  setParams();
  resize();
  std::printf("halvex-play: rendering %dx%d at %.3f fps, colorspace %s, %.1f Mb/s, name \"%s\"\n", s.width, s.height,
              s.fps, colorspaceName(s.colorspace), s.bitrate, s.name.c_str());
  std::fflush(stdout);

  const auto t0 = Clock::now();
  // When the next frame is due. It advances by whole frame times, so the time spent rendering does
  // not add to the interval.
  auto next = t0;
  long frame = 0;
  size_t nextChange = 0;
  double renderMsTotal = 0;
  while (!gStop) {
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    if (duration >= 0 && t >= duration) break;
    // Takes all changes that have fallen due, several in one turn if a frame was slow.
    while (nextChange < changes.size() && changes[nextChange].at <= t) {
      const Change& c = changes[nextChange++];
      // Kept to see whether the size really changed, since resize allocates new images and a new
      // texture.
      Settings before = s;
      if (!apply(s, c.key, c.value)) {
        std::fprintf(stderr, "halvex-play: ignoring bad change %s=%s\n", c.key.c_str(), c.value.c_str());
        continue;
      }
      std::printf("halvex-play: t=%.1fs %s=%s\n", t, c.key.c_str(),
                  c.key == "colorspace" ? colorspaceName(s.colorspace) : c.value.c_str());
      std::fflush(stdout);
      setParams();
      if (s.width != before.width || s.height != before.height) resize();
    }
    bool paused = false;
    // Each pause is half open: 10:5 stops from 10 s up to but not including 15 s. The frame number
    // stands still meanwhile, so the counter resumes without a gap.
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
      // The render time is the frame number, not seconds, and the window covers the same area as
      // both images.
      OfxStatus rs = host.render(inst, double(frame), OfxRectI{0, 0, s.width, s.height});
      renderMsTotal += std::chrono::duration<double, std::milli>(Clock::now() - r0).count();
      if (rs != kOfxStatOK) std::fprintf(stderr, "halvex-play: render failed (%d)\n", rs);
      // A frame whose render failed counts as well, in the counter and in the average.
      ++frame;
    }
    pumpLog();
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s.fps));
    // After a late frame the schedule restarts from now; otherwise the loop would rush through
    // frames to make up the lost time.
    if (next < Clock::now()) next = Clock::now();
    std::this_thread::sleep_until(next);
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  // The instance goes while src and dst, which its clips point at, still exist. The pumpLog after
  // it shows what the plug-in logged while closing.
  host.destroyInstance(inst);
  pumpLog();
  std::printf("halvex-play: rendered %ld frames in %.1f s, render action %.2f ms/frame on average\n", frame, elapsed,
              frame ? renderMsTotal / frame : 0.0);
  return 0;
}
