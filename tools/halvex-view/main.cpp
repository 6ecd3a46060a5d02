// halvex-view: watches a Halvex stream in a window. mpv decodes, displays
// and colour-manages (PQ and HLG tone-mapped for an ordinary display); this
// program finds the stream, feeds it to mpv in-process and draws the
// interface around it.
#include <mpv/client.h>
#include <mpv/stream_cb.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/halvex-recv/discovery.h"
#include "tools/halvex-recv/exit_codes.h"
#include "tools/halvex-recv/safe_text.h"
#include "tools/halvex-view/feed.h"

namespace {

const char kUsage[] =
    "usage: halvex-view                 find streams with DNS-SD; open the only one,\n"
    "                                   or choose one by number\n"
    "       halvex-view --name NAME     open the stream of that name (DNS-SD)\n"
    "       halvex-view HOST:PORT       open the stream at that address\n"
    "\n"
    "Shows a Halvex stream with the lowest delay the player allows. When the\n"
    "sender stops, the viewer says so and waits; when it comes back (found\n"
    "again by its name) the picture returns on its own.\n"
    "\n"
    "Keys: i  information overlay (size, frame rate, colour space, bitrate,\n"
    "         latency)\n"
    "      f  fullscreen on/off\n"
    "      q  quit\n"
    "\n"
    "The overlay's latency is this machine's clock minus the frame's time\n"
    "stamp, taken by the sender's clock when the frame was encoded. It means\n"
    "something only when sender and viewer run on one machine or their clocks\n"
    "are synchronised (NTP/PTP); otherwise it shows the clocks' offset too.\n"
    "\n"
    "Options:\n"
    "  --name NAME        the stream's DNS-SD name\n"
    "  --timeout S        DNS-SD browse and connect timeout (default 2); with\n"
    "                     --screenshot/--frames the run gives up when the stream\n"
    "                     cannot be found or reached in that time\n"
    "  --fullscreen       start in fullscreen\n"
    "  --info             start with the overlay shown\n"
    "  --screenshot FILE  after --frames N displayed frames of one connection\n"
    "                     (default 1), write the window's content to FILE (PNG)\n"
    "                     and exit\n"
    "  --frames N         with --screenshot: when; alone: exit after N frames\n"
    "  --ipc PATH         mpv's JSON IPC server on PATH (for scripts and tests)\n"
    "  --mpv-msg LEVELS   mpv's messages on stderr (default all=error; e.g.\n"
    "                     all=v for a report on the video output)\n"
    "  -h, --help         this text\n"
    "\n"
    "On exit one line goes to stdout:\n"
    "  received=R displayed=N last_displayed=D dropped=X connections=C\n"
    "  added_latency_p50_ms=A added_latency_p99_ms=B latency_p50_ms=L\n"
    "added latency runs from a frame's arrival to mpv showing it; last_displayed\n"
    "counts the frames shown of the last connection; dropped the frames skipped\n"
    "to catch up when the player fell behind.\n"
    "\n"
    "Exit status (as halvex-recv's): 0 success, 1 protocol violation, 2 usage\n"
    "or bad address, 3 cannot resolve, discover or connect, 4 the stream closed\n"
    "or went silent before the frames were shown, 5 the player or the screenshot\n"
    "failed. Without --screenshot/--frames the viewer waits for a stream that\n"
    "went away and says why on stderr.\n";

// Must equal the fps option set for mpv below, or positions would turn into wrong frame indexes.
constexpr double kFpsBase = 25.0;  // the made-up rate the shown position counts in

// Filled by parseArgs and, when no target is given, chooseStream. frames 0 means run until the
// user quits; name and hostPort are not both set once parseArgs has succeeded.
struct Options {
  FeedTarget target;
  double timeout = 2.0;
  bool fullscreen = false;
  bool info = false;
  std::string screenshot;
  long long frames = 0;
  std::string ipc;
  std::string mpvMessages = "all=error";
};

std::atomic<bool> gStop{false};
// The feed that mpv's stream callbacks read. mpv 0.35 may call a stream's
// cancel callback after its close callback (the cancel hook outlives the
// stream), so a cookie is only the connection number and owns nothing.
std::atomic<Feed*> gFeed{nullptr};

}  // namespace

// Sets a flag and no more, because mpv's functions may not be called from a signal handler; the
// main loop turns it into a quit command.
static void onSignal(int) { gStop = true; }

static void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* fmt, ...) {
  std::fputs("halvex-view: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

static int cookieGeneration(void* cookie) { return int(reinterpret_cast<intptr_t>(cookie)); }

// mpv calls this from a thread of its own, and it may block until the connection has bytes. 0 ends
// the file for mpv, -1 reports an error.
static int64_t streamRead(void* cookie, char* buf, uint64_t size) {
  Feed* feed = gFeed.load();
  return feed ? feed->read(cookieGeneration(cookie), buf, size) : -1;
}

static void streamClose(void*) {}

// Breaks a read that is blocked in another thread. The feed remembers the number, so a cancel that
// comes before the read works too.
static void streamCancel(void* cookie) {
  if (Feed* feed = gFeed.load()) feed->cancel(cookieGeneration(cookie));
}

// "halvex://G": the bytes of connection G.
static int streamOpen(void*, char* uri, mpv_stream_cb_info* info) {
  int gen = 0;
  // Connections are numbered from 1, so 0 and negative numbers name none.
  if (!gFeed.load() || std::sscanf(uri, "halvex://%d", &gen) != 1 || gen < 1) return MPV_ERROR_LOADING_FAILED;
  info->cookie = reinterpret_cast<void*>(intptr_t(gen));
  info->read_fn = streamRead;
  info->seek_fn = nullptr;  // a live stream: no seeking, no size
  info->size_fn = nullptr;
  info->close_fn = streamClose;
  info->cancel_fn = streamCancel;
  return 0;
}

static bool runtimeDirUsable() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  return dir && dir[0] == '/' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

static bool setOpt(mpv_handle* mpv, const char* name, const char* value) {
  int e = mpv_set_option_string(mpv, name, value);
  // A refusal is reported and startup goes on, so a player that lacks one of the options still
  // runs.
  if (e < 0) say("mpv refused %s=%s: %s", name, value, mpv_error_string(e));
  return e >= 0;
}

// Options for the shortest road from a received frame to the screen.
static void lowLatencyOptions(mpv_handle* mpv) {
  static const char* const kOpts[][2] = {
      // Show each picture the moment it is decoded: a live stream has no
      // timeline worth waiting for, and raw HEVC carries no time stamps.
      {"untimed", "yes"},
      // Number the pictures ourselves (pts = index / 25), so that the shown
      // position names the frame on screen.
      {"correct-pts", "no"},
      {"fps", "25"},
      // Start showing at the first decoded picture instead of the second.
      {"video-latency-hacks", "yes"},
      {"framedrop", "no"},
      // No cache and no read-ahead: bytes go to the demuxer as they come.
      {"cache", "no"},
      {"cache-pause", "no"},
      {"cache-pause-initial", "no"},
      {"demuxer-readahead-secs", "0"},
      {"stream-buffer-size", "4KiB"},
      // The format is known: no probing, no stream analysis.
      {"demuxer-lavf-format", "hevc"},
      {"demuxer-lavf-probesize", "32"},
      {"demuxer-lavf-analyzeduration", "0"},
      {"demuxer-lavf-probe-info", "nostreams"},
      {"demuxer-lavf-o", "fflags=+nobuffer"},
      {"demuxer-lavf-buffersize", "4096"},
      // Slice (wavefront) threads decode one picture on several cores;
      // frame threads would hold one picture back per thread.
      {"vd-lavc-o", "thread_type=slice"},
      {"swapchain-depth", "1"},
      {"aid", "no"},
      {"sid", "no"},
  };
  for (auto& o : kOpts) setOpt(mpv, o[0], o[1]);
}

// The pointers lead into args, a copy that lives until mpv_command returns, and the list ends with
// the null pointer mpv requires. A failure is reported and not passed on.
static void command(mpv_handle* mpv, std::vector<std::string> args) {
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int e = mpv_command(mpv, argv.data());
  if (e < 0) say("mpv %s failed: %s", args[0].c_str(), mpv_error_string(e));
}

static std::string prop(mpv_handle* mpv, const char* name) {
  char* s = mpv_get_property_string(mpv, name);
  // A property without a value gives a null pointer, turned into an empty string here; the text is
  // copied before mpv's buffer is freed.
  std::string out = s ? s : "";
  mpv_free(s);
  return out;
}

// Stream names go into ASS text; its override braces and escapes must not.
static std::string assSafe(const std::string& text) {
  std::string out;
  // The text {\b1}Cam becomes (/b1)Cam and is drawn as written instead of switching to bold.
  for (char c : qzTerminalSafe(text)) out += c == '{' ? '(' : c == '}' ? ')' : c == '\\' ? '/' : c;
  return out;
}

// Overlay 1 is the information panel and 2 the message in the middle; one id replaces its own text
// and leaves the other alone. Empty text removes it.
static void overlay(mpv_handle* mpv, int id, const std::string& ass) {
  if (ass.empty())
    command(mpv, {"osd-overlay", std::to_string(id), "none", ""});
  else
    command(mpv, {"osd-overlay", std::to_string(id), "ass-events", ass});
}

// Takes v by value because it sorts it. The index is p times the size, cut down and held to the
// last entry: four values give the third for 0.5 and the fourth for 0.99. An empty list gives NaN,
// which the summary line prints.
static double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Sets code only when browsing fails, so the caller passes it in as 0 and can tell a failure from
// an empty result.
static std::vector<FoundStream> browseAll(double timeout, int& code) {
  std::vector<FoundStream> found, out;
  std::string err;
  if (!qzBrowseStreams(timeout, nullptr, found, err)) {
    say("%s", qzTerminalSafe(err).c_str());
    code = kExitConnect;
    return out;
  }
  // DNS-SD may still answer for a sender that stopped without saying so;
  // only a stream that takes a connection is listed.
  for (auto& s : found) {
    if (!s.resolved) continue;
    bool alive = false;
    std::string why;
    for (const std::string& addr : qzStreamAddresses(s, timeout, why)) {
      addrinfo hints{}, *res = nullptr;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      if (getaddrinfo(addr.c_str(), std::to_string(s.port).c_str(), &hints, &res) != 0) continue;
      for (addrinfo* a = res; a && !alive; a = a->ai_next) {
        // The test connection is closed at once. Addresses are tried one after the other, so the
        // cap of one second keeps a dead one from using up a longer --timeout; with --timeout 0.5
        // the limit is 0.5 s.
        int fd = qzConnectAddress(a, std::min(timeout, 1.0), -1, why);
        if (fd >= 0) close(fd), alive = true;
      }
      freeaddrinfo(res);
      if (alive) break;
    }
    if (alive) out.push_back(s);
  }
  return out;
}

// No target given: list what DNS-SD finds and take one.
static int chooseStream(Options& o) {
  int code = 0;
  std::vector<FoundStream> found = browseAll(o.timeout, code);
  if (code) return code;
  if (found.empty()) {
    say("no Halvex streams found on the network; start one, or give HOST:PORT");
    return kExitConnect;
  }
  if (found.size() == 1) {
    // The name is kept, not the address, so the feed looks the stream up again after a loss.
    o.target.name = found[0].name;
    say("opening the only stream, \"%s\" (%s port %u)", qzTerminalSafe(found[0].name).c_str(),
        qzTerminalSafe(found[0].host).c_str(), found[0].port);
    return 0;
  }
  std::printf("Streams found:\n");
  for (size_t i = 0; i < found.size(); ++i)
    std::printf("  %zu) %s   %s port %u, %sx%s %s\n", i + 1, qzTerminalSafe(found[i].name).c_str(),
                qzTerminalSafe(found[i].host).c_str(), found[i].port, qzTerminalSafe(found[i].w).c_str(),
                qzTerminalSafe(found[i].h).c_str(), qzTerminalSafe(found[i].cs).c_str());
  std::printf("Open which (1-%zu)? ", found.size());
  // The prompt has no newline, so it could stay in the buffer while getline waits.
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::printf("\n");
    say("no stream chosen: the input ended");
    return kExitUsage;
  }
  char* end = nullptr;
  // Digits at the start are enough: 2x picks stream 2. No digits leave end at the start, and a
  // number too large becomes LONG_MAX, which the range test refuses.
  long n = std::strtol(line.c_str(), &end, 10);
  if (end == line.c_str() || n < 1 || n > long(found.size())) {
    say("no stream numbered '%s'", qzTerminalSafe(line).c_str());
    return kExitUsage;
  }
  o.target.name = found[size_t(n - 1)].name;
  return 0;
}

// Returns 0 to go on, -1 after --help, which main turns into success, or an exit status.
static int parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so the loop does not take it for an option. The value is used
    // whatever it looks like: --name --info asks for a stream called --info.
    auto need = [&]() -> const char* {
      if (i + 1 >= argc) {
        say("option %s needs a value", a.c_str());
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return -1;
    } else if (a == "--name") {
      if (!(v = need())) return kExitUsage;
      o.target.name = v;
    } else if (a == "--timeout") {
      if (!(v = need())) return kExitUsage;
      o.timeout = std::atof(v);
      // atof gives 0 for text that is not a number; written with a negation, the test refuses NaN
      // as well.
      if (!(o.timeout > 0)) return say("bad timeout '%s'", v), kExitUsage;
    } else if (a == "--screenshot") {
      if (!(v = need())) return kExitUsage;
      o.screenshot = v;
    } else if (a == "--frames") {
      if (!(v = need())) return kExitUsage;
      o.frames = std::atoll(v);
      // 0 is refused because it stands for no limit inside the program.
      if (o.frames < 1) return say("bad frame count '%s'", v), kExitUsage;
    } else if (a == "--ipc") {
      if (!(v = need())) return kExitUsage;
      o.ipc = v;
    } else if (a == "--mpv-msg") {
      if (!(v = need())) return kExitUsage;
      o.mpvMessages = v;
    } else if (a == "--fullscreen") {
      o.fullscreen = true;
    } else if (a == "--info") {
      o.info = true;
    } else if (!a.empty() && a[0] != '-' && o.target.hostPort.empty()) {
      // A second address finds hostPort filled and ends up as an unknown argument.
      o.target.hostPort = a;
    } else {
      say("unknown argument %s", qzTerminalSafe(a).c_str());
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
  }
  if (!o.target.name.empty() && !o.target.hostPort.empty()) return say("give --name or HOST:PORT, not both"), kExitUsage;
  if (!o.target.hostPort.empty()) {
    std::string host, port, why;
    // The parts are thrown away; the feed splits the address again. Testing it here ends a run
    // with a bad address at once, where the feed would go on retrying.
    if (!qzParseHostPort(o.target.hostPort, host, port, why)) return say("%s", why.c_str()), kExitUsage;
  }
  if (!o.screenshot.empty() && o.frames == 0) o.frames = 1;
  return 0;
}

int main(int argc, char** argv) {
  Options o;
  int code = parseArgs(argc, argv, o);
  if (code) return code < 0 ? kExitOk : code;
  if (o.target.name.empty() && o.target.hostPort.empty() && (code = chooseStream(o))) return code;

  mpv_handle* mpv = mpv_create();
  if (!mpv) return say("cannot create the player"), kExitOutput;
  // Only our own configuration and keys: a user's mpv.conf could undo the
  // latency settings, and mpv's default keys would clash with ours.
  setOpt(mpv, "config", "no");
  setOpt(mpv, "load-scripts", "no");
  setOpt(mpv, "osc", "no");
  setOpt(mpv, "ytdl", "no");
  setOpt(mpv, "input-default-bindings", "no");
  setOpt(mpv, "input-vo-keyboard", "yes");
  setOpt(mpv, "terminal", "yes");
  setOpt(mpv, "input-terminal", "no");
  setOpt(mpv, "msg-level", o.mpvMessages.c_str());
  // Keeps mpv running with no file loaded: the first one is loaded only after a connection, and
  // the searching message needs the window forced open below.
  setOpt(mpv, "idle", "yes");
  setOpt(mpv, "force-window", "yes");
  // The last picture stays when a connection ends, but the player must not
  // pause there: a pause outlives the file, and the next connection would
  // stand on its first picture.
  setOpt(mpv, "keep-open", "always");
  setOpt(mpv, "keep-open-pause", "no");
  setOpt(mpv, "vo", "gpu");
  setOpt(mpv, "gpu-api", "opengl");
  // Without a Wayland session and a runtime folder, mpv's first probe
  // (Wayland) cannot work, and libwayland complains about XDG_RUNTIME_DIR on
  // the terminal: go to X directly.
  if (!std::getenv("WAYLAND_DISPLAY") && !runtimeDirUsable()) setOpt(mpv, "gpu-context", "x11egl");
  // Mesa's software renderer is what a headless check has; mpv would skip it.
  setOpt(mpv, "gpu-sw", "yes");
  setOpt(mpv, "screenshot-format", "png");
  setOpt(mpv, "osd-font-size", "30");
  setOpt(mpv, "title", o.target.name.empty() ? ("Halvex " + o.target.hostPort).c_str() : o.target.name.c_str());
  if (o.fullscreen) setOpt(mpv, "fullscreen", "yes");
  if (!o.ipc.empty()) setOpt(mpv, "input-ipc-server", o.ipc.c_str());
  lowLatencyOptions(mpv);
  if (int e = mpv_initialize(mpv); e < 0) {
    say("cannot start the player: %s", mpv_error_string(e));
    mpv_terminate_destroy(mpv);
    return kExitOutput;
  }
  mpv_stream_cb_add_ro(mpv, "halvex", nullptr, streamOpen);
  say("mpv ready (%s)", prop(mpv, "mpv-version").c_str());
  // Stands in for mpv's default keys, which are off. The i key sends a script message that comes
  // back to the loop below as a client message; q and the window's close button end mpv itself.
  command(mpv, {"define-section", "halvex",
                "i script-message halvex-info\n"
                "f cycle fullscreen\n"
                "ESC set fullscreen no\n"
                "q quit\n"
                "Q quit\n"
                "CLOSE_WIN quit\n",
                "force"});
  command(mpv, {"enable-section", "halvex"});
  // The numbers 1 to 4 come back as reply_userdata and tell the loop which property changed.
  mpv_observe_property(mpv, 1, "time-pos", MPV_FORMAT_DOUBLE);
  mpv_observe_property(mpv, 2, "video-params/w", MPV_FORMAT_INT64);
  mpv_observe_property(mpv, 3, "video-params/h", MPV_FORMAT_INT64);
  mpv_observe_property(mpv, 4, "video-params/gamma", MPV_FORMAT_STRING);

  // The feed's thread wakes the loop below; it must not once mpv is gone.
  std::mutex wakeMutex;
  // Guarded by wakeMutex. Both are declared before the feed, so they outlive its thread, which
  // uses them by reference.
  mpv_handle* wakeTarget = mpv;
  auto feedOwner = std::make_unique<Feed>(o.target, o.timeout, [&wakeMutex, &wakeTarget] {
    std::lock_guard<std::mutex> lock(wakeMutex);
    if (wakeTarget) mpv_wakeup(wakeTarget);
  });
  Feed& feed = *feedOwner;
  // Set before the first loadfile, since streamOpen refuses to open without a feed.
  gFeed = &feed;

  bool showInfo = o.info;
  int playingGen = 0;
  // shownInConn is the highest frame index shown on the current connection plus one; displayed
  // adds these up over the connections.
  long long shownInConn = 0, displayed = 0;
  FeedState lastState = FeedState::Searching;
  // status starts with a text that want cannot take, so the first pass sends the overlay whatever
  // the state is.
  std::string lastError, saidGone, title, status = "-", picture;
  std::vector<double> added, e2e;
  double lastInfo = 0;
  bool shot = false, quit = false, failed = false, namesChecked = false;
  int64_t vw = 0, vh = 0;
  std::string gamma;
  code = kExitOk;

  // Ctrl-C and kill end the viewer like 'q', summary line included.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!quit) {
    // Taking the flag clears it, so the quit is not sent again on the next pass; the loop goes on
    // until mpv answers with its shutdown event.
    if (gStop.exchange(false)) command(mpv, {"quit"});
    // Returns on an event, on the feed's mpv_wakeup or after 0.25 s. Without an event the code
    // below the switch still runs, which is how feed changes are noticed. ev belongs to mpv and is
    // valid until the next call.
    mpv_event* ev = mpv_wait_event(mpv, 0.25);
    const double now = qzMonoNow();
    switch (ev->event_id) {
      case MPV_EVENT_SHUTDOWN:
        quit = true;
        break;
      case MPV_EVENT_CLIENT_MESSAGE: {
        auto* m = static_cast<mpv_event_client_message*>(ev->data);
        if (m->num_args >= 1 && std::strcmp(m->args[0], "halvex-info") == 0) {
          showInfo = !showInfo;
          // Makes the panel due at once instead of up to half a second later.
          lastInfo = 0;
          say("overlay %s", showInfo ? "on" : "off");
          if (!showInfo) overlay(mpv, 1, "");
        }
        break;
      }
      case MPV_EVENT_PROPERTY_CHANGE: {
        auto* p = static_cast<mpv_event_property*>(ev->data);
        if (ev->reply_userdata == 1 && p->format == MPV_FORMAT_DOUBLE && playingGen) {
          // Undoes pts = index / 25: 0.12 s times 25 is 3. Rounding absorbs the error of the
          // division.
          long long idx = std::llround(*static_cast<double*>(p->data) * kFpsBase);
          if (idx + 1 > shownInConn) {
            // mpv can merge position changes, so a jump counts the frames between: with 3 shown,
            // index 5 adds 3 and makes it 6. Repeated or earlier positions add nothing.
            displayed += idx + 1 - shownInConn;
            shownInConn = idx + 1;
            double arrival = 0;
            uint64_t pts = 0;
            if (feed.frameTimes(playingGen, idx, &arrival, &pts)) {
              added.push_back((now - arrival) * 1000);
              // Wall clock against the sender's stamp, in milliseconds; a pts of 0 is taken as
              // unknown and left out.
              if (pts) e2e.push_back((qzWallMicros2001() - (long long)pts) / 1000.0);
            }
          }
        } else if (ev->reply_userdata == 2 || ev->reply_userdata == 3) {
          (ev->reply_userdata == 2 ? vw : vh) = p->format == MPV_FORMAT_INT64 ? *static_cast<int64_t*>(p->data) : 0;
        } else if (ev->reply_userdata == 4) {
          // Copied, because the event's data is gone after the next mpv_wait_event.
          gamma = p->format == MPV_FORMAT_STRING ? *static_cast<char**>(p->data) : "";
        }
        break;
      }
      default:
        break;
    }

    const std::string pic = vw && vh ? std::to_string(vw) + "x" + std::to_string(vh) + " " + gamma : "";
    // Width, height and gamma arrive as separate events; nothing is printed until the three are
    // known, and then only for a change.
    if (!pic.empty() && pic != picture && !gamma.empty()) {
      picture = pic;
      say("showing %s", picture.c_str());
    }

    // One copy serves the decisions of this pass, so state, reason and number belong together even
    // while the feed moves on.
    FeedStatus st = feed.status();
    // The state is tested too, so a connection that has ended before this pass is not loaded.
    if (st.generation != playingGen && st.state == FeedState::Connected) {
      playingGen = st.generation;
      // Counting starts over with the new connection, so --frames needs its N frames from a single
      // one.
      shownInConn = 0;
      shot = false;
      say("connected to %s (connection %d)", qzTerminalSafe(st.peer).c_str(), playingGen);
      command(mpv, {"loadfile", "halvex://" + std::to_string(playingGen), "replace"});
      namesChecked = false;
    }
    if (st.haveMeta && !namesChecked && st.generation == playingGen) {
      namesChecked = true;
      const std::string mismatch = o.target.name.empty() ? "" : qzNameMismatch(o.target.name, st.meta.name);
      if (!mismatch.empty()) say("%s", mismatch.c_str());
    }
    if (st.haveMeta && st.meta.name != title) {
      // title keeps the raw name for the comparison while the filtered text goes to mpv; a name
      // that the filter alters would otherwise be set again on each pass.
      title = st.meta.name;
      mpv_set_property_string(mpv, "title", qzTerminalSafe(title).c_str());
    }
    const std::string who = assSafe(!title.empty() ? title : !o.target.name.empty() ? o.target.name
                                                                                     : o.target.hostPort);
    // Stays empty while connected, which takes the message away. \N starts a new line in ASS text,
    // and the second line is set smaller.
    std::string want;
    if (st.state == FeedState::Searching)
      want = "Looking for \"" + who + "\"…" + (st.lastError.empty() ? "" : "\\N{\\fs20}" + assSafe(st.lastError));
    else if (st.state == FeedState::Gone)
      want = "Stream \"" + who + "\" is gone\\N{\\fs22}" + assSafe(st.lastError) +
             " — waiting for it to come back";
    // Failed attempts with the same reason and state print one line, not one for each retry.
    if (st.state != lastState || st.lastError != lastError) {
      if (st.state == FeedState::Gone && lastState == FeedState::Connected) {
        say("stream gone: %s", st.lastError.c_str());
        saidGone = st.lastError;
      }
      else if (!st.lastError.empty() && st.state != FeedState::Connected && !o.frames)
        say("%s; still trying", st.lastError.c_str());
      lastState = st.state;
      lastError = st.lastError;
    }
    // A headless run that cannot get its frames ends with the reason.
    if (o.frames && !shot && !failed) {
      const bool neverConnected = st.generation == 0 && st.failedAttempts > 0;
      // One failed look-up or one lost connection ends a --frames run; without --frames the
      // retries go on. With 100 frames asked for and 40 shown when the sender closes, the status
      // is kExitClosed.
      if (neverConnected || st.endedConnections > 0) {
        failed = true;
        if (neverConnected) {
          say("%s", st.lastError.c_str());
          code = kExitConnect;
        } else {
          if (saidGone != st.endReason) say("stream gone: %s", st.endReason.c_str());
          code = st.endFailure == FeedFailure::Protocol ? kExitProtocol : kExitClosed;
        }
        command(mpv, {"quit"});
      }
    }
    if (want != status) {
      status = want;
      overlay(mpv, 2, want.empty() ? "" : "{\\an5\\fs36\\bord3}" + want);
    }

    // Twice a second at most, apart from a switch-on; the 0.25 s wait above keeps it moving when
    // no event comes.
    if (showInfo && now - lastInfo >= 0.5) {
      lastInfo = now;
      char text[1024];
      double arrival = 0;
      uint64_t pts = 0;
      std::string lat = "-";
      // shownInConn - 1 is the index of the last frame shown. The dash stays when there is none,
      // its times were forgotten or it has no pts.
      if (shownInConn && feed.frameTimes(playingGen, shownInConn - 1, &arrival, &pts) && pts) {
        char b[64];
        // Measured while drawing, not when the frame appeared, so it grows as one picture stands
        // still.
        std::snprintf(b, sizeof b, "%.0f ms", (qzWallMicros2001() - (long long)pts) / 1000.0);
        lat = b;
      }
      std::snprintf(text, sizeof text,
                    "{\\an9\\fs20\\bord2}%s\\N"
                    "size %dx%d (showing %lldx%lld)\\N"
                    "frame rate %.3f (arriving %.0f/s)\\N"
                    "colour space %s (%s %s)\\N"
                    "bitrate %.2f Mb/s\\N"
                    "latency %s (pts vs this clock)\\N"
                    "%s",
                    who.c_str(), st.meta.width, st.meta.height, (long long)vw, (long long)vh, st.meta.fps,
                    st.arrivalFps, st.meta.colorspace.c_str(), prop(mpv, "video-params/colormatrix").c_str(),
                    gamma.c_str(), st.bitrateMbps, lat.c_str(), assSafe(st.peer).c_str());
      overlay(mpv, 1, text);
      static std::atomic<int> logged{0};
      if (logged++ < 1) say("overlay drawn");
    }

    // The count can jump past N, hence the >=; shot keeps the following passes from taking a
    // second picture.
    if (o.frames && !shot && shownInConn >= o.frames) {
      shot = true;
      if (!o.screenshot.empty()) {
        int e = 0;
        const char* args[] = {"screenshot-to-file", o.screenshot.c_str(), "window", nullptr};
        if ((e = mpv_command(mpv, args)) < 0) {
          say("screenshot failed: %s", mpv_error_string(e));
          code = kExitOutput;
        } else {
          say("wrote %s after %lld frames", o.screenshot.c_str(), shownInConn);
        }
      }
      command(mpv, {"quit"});
    }
  }

  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    // The feed's thread is still running here and may report a change while mpv is being
    // destroyed; from now on its callback finds null.
    wakeTarget = nullptr;
  }
  // mpv cancels and closes its reads of the feed before it returns.
  mpv_terminate_destroy(mpv);
  // Cleared after mpv is gone, since its callbacks read through it until then, and before the feed
  // is destroyed.
  gFeed = nullptr;
  const long long received = feed.status().totalFrames, dropped = feed.status().dropped;
  feedOwner.reset();
  // connections is the number of the last connection loaded. Without samples the latencies print
  // as nan.
  std::printf("received=%lld displayed=%lld last_displayed=%lld dropped=%lld connections=%d "
              "added_latency_p50_ms=%.1f added_latency_p99_ms=%.1f latency_p50_ms=%.1f\n",
              received, displayed, shownInConn, dropped, playingGen, percentile(added, 0.5), percentile(added, 0.99),
              percentile(e2e, 0.5));
  return code;
}
