// halvex-relay: republishes a Halvex stream, unchanged, over SRT, RTSP, UDP
// or into a file, for players and media servers beyond the local network.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/halvex-recv/exit_codes.h"
#include "tools/halvex-relay/muxer.h"
#include "tools/halvex-relay/relay.h"
#include "tools/halvex-relay/source.h"

namespace {

// The usage text states this period as 5 seconds, so the two change together.
constexpr double kStatusEvery = 5.0;

// The command line after parsing. Exactly one of source.name and source.hostPort ends up filled; a
// duration or frames of 0 means the option was not given, since the parser refuses 0.
struct Options {
  RelaySourceTarget source;
  std::string output;
  std::string format;
  double timeout = 5.0;
  double duration = 0;
  long long frames = 0;
  std::string rtspTransport = "tcp";
  bool quiet = false;
  bool verbose = false;
};

const char kUsage[] =
    "usage: halvex-relay HOST:PORT OUTPUT [options]\n"
    "       halvex-relay --name NAME OUTPUT [options]\n"
    "\n"
    "Republishes a Halvex stream to players and media servers beyond the local\n"
    "network: the HEVC pictures as they come (nothing is encoded again; the\n"
    "colour and HDR signalling travel in the stream), in a container written\n"
    "by libavformat. It follows size and colour changes, waits for a sender\n"
    "that went away, and opens an output that refused or dropped it again.\n"
    "\n"
    "OUTPUT:\n"
    "  srt://HOST:PORT?mode=listener&passphrase=SECRET&latency=US\n"
    "                   MPEG-TS over SRT. mode=listener waits for the player to\n"
    "                   connect (one at a time); mode=caller (the default)\n"
    "                   connects to an SRT listener. passphrase (10 to 79\n"
    "                   characters) turns on AES encryption; latency is in\n"
    "                   microseconds, as libavformat takes it (200000 = 200 ms)\n"
    "  rtsp://SERVER:PORT/PATH\n"
    "                   publish to an RTSP server (RTP over TCP)\n"
    "  udp://HOST:PORT  MPEG-TS over UDP: no encryption, no retransmission\n"
    "  FILE.ts, FILE.mkv\n"
    "                   a file; when the size or colour space changes, a .mkv\n"
    "                   goes on in FILE-2.mkv, FILE-3.mkv ...\n"
    "\n"
    "Options:\n"
    "  --name NAME      find the stream through DNS-SD (_halvex._tcp) by its name\n"
    "  --format FMT     the container when OUTPUT does not tell (a libavformat\n"
    "                   muxer: mpegts, matroska, ...)\n"
    "  --rtsp-transport T\n"
    "                   how RTP reaches an RTSP server: tcp (the default) or udp\n"
    "  --timeout S      DNS-SD and connect timeout in seconds (default 5)\n"
    "  --frames N       stop after N frames written\n"
    "  --duration S     stop after S seconds\n"
    "  -q, --quiet      no status line on stderr every 5 seconds\n"
    "  --verbose        libavformat's own messages on stderr too\n"
    "  -h, --help       this text\n"
    "\n"
    "Examples:\n"
    "  To ffplay on another machine, over SRT, encrypted; the player connects:\n"
    "    halvex-relay --name \"Edit Bay\" \\\n"
    "      'srt://0.0.0.0:9000?mode=listener&passphrase=a-long-secret&latency=200000'\n"
    "    ffplay 'srt://RELAY-HOST:9000?passphrase=a-long-secret&latency=200000'\n"
    "  To an RTSP server, from which many can watch:\n"
    "    halvex-relay 192.168.1.20:47810 rtsp://media.example.com:8554/editbay\n"
    "  Into a file (stop with Ctrl-C; the file is then complete):\n"
    "    halvex-relay --name \"Edit Bay\" take1.mkv\n"
    "\n"
    "Every 5 seconds one line goes to stderr:\n"
    "  in=N out=M dropped=D bitrate=X Mb/s output=STATE\n"
    "dropped counts frames that came in while the output could not keep up\n"
    "(it then goes on at the next keyframe). On exit one line goes to stdout:\n"
    "  frames_in=N frames_out=M dropped=D bytes_out=B output_opens=O\n"
    "  source_connections=C added_latency_p50_ms=A added_latency_p99_ms=B\n"
    "  cpu_ms_per_frame=U end=REASON\n"
    "added latency runs from a frame's arrival to the muxer's write returning;\n"
    "REASON is signal, frames, duration or output-error.\n"
    "\n"
    "Exit status: 0 stopped (a signal, --frames, --duration), 2 usage, 5 the\n"
    "output file cannot be written. A sender or a network output that is not\n"
    "there is waited for, with a line on stderr.\n";

// A signal handler gets no context argument of its own, so the pipe's write end is kept here.
int gWakeWrite = -1;

// Leaves one byte for the poll loop to find, so the stopping work runs in main() and not in signal
// context, where write() is allowed but locks and stdio are not.
void onSignal(int) {
  const char c = 's';
  if (write(gWakeWrite, &c, 1) < 0) {
  }
}

void say(const std::string& line) {
  std::fprintf(stderr, "halvex-relay: %s\n", line.c_str());
  std::fflush(stderr);
}

int usage(const std::string& why) {
  say(why + " (see --help)");
  return kExitUsage;
}

// Takes a positive, finite number that fills the whole argument: 2.5 passes; 5s, 0, inf and an
// empty text do not. !(d > 0) also turns away NaN. out keeps its default on failure.
bool parseSeconds(const char* v, double& out) {
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  if (!end || *end || !(d > 0) || !std::isfinite(d)) return false;
  out = d;
  return true;
}

// User plus system time of the whole process, its threads included, in seconds.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument whatever it looks like, so a value may begin with a dash.
    auto value = [&](const char*& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--name" || a == "--format" || a == "--timeout" || a == "--frames" || a == "--duration" ||
               a == "--rtsp-transport") {
      if (!value(v)) return usage("option " + a + " needs a value");
      if (a == "--name") {
        o.source.name = v;
        if (o.source.name.empty()) return usage("--name needs a name");
      } else if (a == "--format") {
        o.format = v;
      } else if (a == "--rtsp-transport") {
        o.rtspTransport = v;
        if (o.rtspTransport != "tcp" && o.rtspTransport != "udp")
          return usage("--rtsp-transport: tcp or udp, not '" + o.rtspTransport + "'");
      } else if (a == "--timeout") {
        if (!parseSeconds(v, o.timeout)) return usage("--timeout: bad number of seconds '" + std::string(v) + "'");
      } else if (a == "--duration") {
        if (!parseSeconds(v, o.duration)) return usage("--duration: bad number of seconds '" + std::string(v) + "'");
      } else {
        char* end = nullptr;
        o.frames = std::strtoll(v, &end, 10);
        if (!end || *end || o.frames < 1) return usage("--frames: bad count '" + std::string(v) + "'");
      }
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      return usage("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  // --name replaces HOST:PORT, so one positional argument is then left, the output. Counted after
  // the loop, because options may stand before or after the positionals.
  const size_t wanted = o.source.name.empty() ? 2 : 1;
  if (positional.size() != wanted) {
    if (positional.empty()) return usage("no stream and no output given");
    if (positional.size() < wanted) return usage("no output given");
    return usage(o.source.name.empty() ? "give HOST:PORT and OUTPUT" : "give --name NAME or HOST:PORT, not both");
  }
  if (wanted == 2) o.source.hostPort = positional[0];
  o.output = positional.back();
  std::string host, port;
  if (!o.source.hostPort.empty() && !qzRelaySplitHostPort(o.source.hostPort, host, port))
    return usage("bad address '" + o.source.hostPort + "': expected HOST:PORT or [IPv6]:PORT, port 1-65535");

  av_log_set_level(o.verbose ? AV_LOG_INFO : AV_LOG_QUIET);
  avformat_network_init();
  std::string why;
  const std::string format = qzRelayFormatFor(o.output, o.format, why);
  if (format.empty()) return usage(why);

  int wake[2];
  if (pipe(wake) != 0) {
    say(std::string("pipe: ") + std::strerror(errno));
    return kExitOutput;
  }
  // Must come before sigaction(): a signal in between would otherwise write to descriptor -1.
  gWakeWrite = wake[1];
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A write to a closed pipe or socket then returns an error and does not end the process.
  signal(SIGPIPE, SIG_IGN);

  RelayOptions ro;
  ro.url = o.output;
  ro.format = format;
  ro.maxFrames = o.frames;
  ro.rtspTransport = o.rtspTransport;
  Relay relay(ro, say);
  int exitCode = kExitOk;
  // The output runs on its own thread, so a slow or waiting write does not hold up the poll loop.
  // exitCode is set before the byte goes into the pipe, and main() reads it after that byte or
  // after join(). The lambda uses relay, wake and exitCode by reference, so join() must come
  // before any of them goes away.
  std::thread output([&] {
    exitCode = relay.run();
    const char c = 'o';
    if (write(wake[1], &c, 1) < 0) {
    }
  });

  const double start = qzRelayNow();
  const double cpuStart = cpuSeconds();
  std::string end = "signal";
  uint32_t connections = 0;
  {
    // Lives in its own block so that it is destroyed before relay.stop() and before relay, which
    // its callback uses. The connection count has to be read before the block closes.
    RelaySource source(o.source, o.timeout, RelaySourceCallbacks{[&](RelayFrame&& f) { relay.offer(std::move(f)); }, say});
    double nextStatus = start + kStatusEvery;
    for (;;) {
      const double now = qzRelayNow();
      double until = nextStatus;
      if (o.duration > 0) until = std::min(until, start + o.duration);
      pollfd p{wake[0], POLLIN, 0};
      // The cast drops part of a millisecond and the 1 makes up for it, so 0.4 ms left waits 1 ms
      // and does not spin at 0. A deadline already past is clamped to 0, because poll() takes a
      // negative timeout as no timeout. A poll() cut short by a signal returns -1 and falls
      // through to the time checks; the byte is found in the next round.
      const int n = poll(&p, 1, std::max(0, int((until - now) * 1000) + 1));
      if (n > 0) {
        char c = 0;
        // An o byte means that relay.run() returned by itself: kExitOk is reported as frames,
        // another code as output-error. An s byte leaves end at signal.
        if (read(wake[0], &c, 1) == 1 && c == 'o') {
          end = exitCode == kExitOk ? "frames" : "output-error";
        }
        break;
      }
      if (o.duration > 0 && qzRelayNow() >= start + o.duration) {
        end = "duration";
        break;
      }
      if (qzRelayNow() >= nextStatus) {
        if (!o.quiet) {
          const RelayCounters c = relay.counters();
          std::fprintf(stderr, "halvex-relay: in=%llu out=%llu dropped=%llu bitrate=%.2f Mb/s output=%s\n",
                       (unsigned long long)c.framesIn, (unsigned long long)c.framesOut, (unsigned long long)c.dropped,
                       c.bitrateMbps, c.outputState.c_str());
          std::fflush(stderr);
        }
        // Steps from the planned time and not from now, so the lines do not drift. It also moves
        // under --quiet; a deadline left in the past would make poll() return at once, again and
        // again.
        nextStatus += kStatusEvery;
      }
    }
    connections = source.connections();
  }
  relay.stop();
  // Waits for run() to return, so the counters and exitCode read below are final and the thread no
  // longer writes to the pipe closed further down.
  output.join();

  const RelayCounters c = relay.counters();
  // CPU time since the loop was set up, shared over the frames that came in: 1.2 s over 600 frames
  // prints 2.000. With no frames the line shows 0 and nothing is divided.
  const double cpu = cpuSeconds() - cpuStart;
  std::printf(
      "frames_in=%llu frames_out=%llu dropped=%llu bytes_out=%llu output_opens=%llu source_connections=%u "
      "added_latency_p50_ms=%.3f added_latency_p99_ms=%.3f cpu_ms_per_frame=%.3f end=%s\n",
      (unsigned long long)c.framesIn, (unsigned long long)c.framesOut, (unsigned long long)c.dropped,
      (unsigned long long)c.bytesOut, (unsigned long long)c.outputOpens, connections, c.addedLatencyP50Ms,
      c.addedLatencyP99Ms, c.framesIn ? cpu * 1000.0 / double(c.framesIn) : 0.0, end.c_str());
  std::fflush(stdout);
  close(wake[0]);
  close(wake[1]);
  avformat_network_deinit();
  // The code from run(), also after a signal or --duration, so an output failure still shows when
  // the loop ended for another reason.
  return exitCode;
}
