// halvex-recv: connects to a Halvex stream, validates it, reports on it and
// writes it out as an Annex B HEVC elementary stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/halvex-recv/discovery.h"
#include "tools/halvex-recv/exit_codes.h"
#include "tools/halvex-recv/safe_text.h"
#include "tools/halvex-recv/stream_parser.h"

namespace {

// Runs one receiving session from the command line to the exit status. parseArgs fills Options,
// which lead to a listing of advertised streams or to a connected socket, found by address or by
// DNS-SD name. The loop in main polls that socket, feeds what it reads to a StreamParser and hands
// the events to the handle lambda, which updates Stats and writes frames out. Setting reason ends
// the loop, while rc separately holds the exit status. Signals reach the loop through gSignalPipe,
// so an interrupted run still prints its summary.
constexpr double kUnixTo2001 = 978307200.0;  // seconds from 1970 to 2001 UTC

// Ends with the exit status heading because parseArgs prints the table from kExitCodeMeanings
// right after it, so new text belongs above that heading.
const char kUsage[] =
    "usage: halvex-recv HOST:PORT [options]\n"
    "       halvex-recv --name NAME [options]\n"
    "       halvex-recv --list [--timeout S]\n"
    "\n"
    "Receives a Halvex stream, checks every message and reports on it.\n"
    "HOST may be a name, an IPv4 address or an IPv6 address ([::1]:47810).\n"
    "\n"
    "  --name NAME      find the stream through DNS-SD (_halvex._tcp) by its name,\n"
    "                   ignoring case as DNS-SD does\n"
    "  --list           list the streams advertised on the network, then exit\n"
    "  -o FILE          write the stream as Annex B HEVC to FILE (- for stdout),\n"
    "                   e.g. halvex-recv HOST:PORT -o - | ffplay -\n"
    "  --duration S     stop after S seconds\n"
    "  --frames N       stop after N frames\n"
    "  --timeout S      DNS-SD and connect timeout in seconds (default 5)\n"
    "                   (a connected stream silent for 5 s is taken for gone:\n"
    "                   a live sender sends at least once a second)\n"
    "  --expect-open    treat the server closing the connection as a failure\n"
    "  --json           print the summary as one JSON object\n"
    "  -q, --quiet      no statistics once a second\n"
    "  -h, --help       this text\n"
    "\n"
    "Report lines go to stdout, or to stderr when -o - is given; statistics\n"
    "and errors always go to stderr.\n"
    "  metadata width=W height=H fps=F colorspace=CS codec=C name=NAME\n"
    "      on the first metadata and whenever it changes\n"
    "  frames=N keyframes=K bytes=B wire_bytes=WB messages=M metadata=U\n"
    "  duration=S bitrate_mbps=X latency_p50_ms=A latency_p99_ms=B\n"
    "  latency_samples=L width=W height=H fps=F colorspace=CS end=REASON name=NAME\n"
    "      the summary, one line at exit (with --json: one object, same keys).\n"
    "      bytes counts frame payloads, which bitrate_mbps is based on;\n"
    "      wire_bytes all bytes received; metadata how often the metadata\n"
    "      changed, the first counting; duration runs from the connection on.\n"
    "      Latency is now minus pts, from the frames whose latency lies in\n"
    "      [0, 60 s); \"none\" when there was none. REASON is eof, duration,\n"
    "      frames, signal, output-closed, silent, error. NAME is the rest of\n"
    "      the line.\n"
    "  --list: host=H port=P v=V w=W h=H cs=CS name=NAME\n"
    "      one line per stream that resolves; exit status 3 when there is none.\n"
    "Names, hosts and TXT values show control characters, invalid UTF-8 and\n"
    "text-reordering marks as \\xHH or \\uXXXX, and a backslash as \\\\.\n"
    "\n"
    "Exit status (4 on a close only with --expect-open or before any message):\n";

// An empty string means not given, and 0 in duration or frames means no limit. byName is kept
// apart from name so that --name with an empty value still counts as a chosen mode.
struct Options {
  std::string hostPort;
  std::string name;
  bool byName = false;
  bool list = false;
  std::string output;
  double duration = 0;
  long long frames = 0;
  double timeout = 5.0;
  bool expectOpen = false;
  bool json = false;
  bool quiet = false;
};

// Totals run from the connection to the exit, while the win fields start afresh at each tick, even
// with --quiet.
struct Stats {
  long long frames = 0;
  long long keyframes = 0;
  unsigned long long bytes = 0;
  unsigned long long wireBytes = 0;
  long long messages = 0;
  long long metadataChanges = 0;
  std::vector<uint32_t> latencies;  // microseconds
  // The current one-second window.
  long long winFrames = 0;
  unsigned long long winBytes = 0;
  std::vector<uint32_t> winLatencies;
  StreamMetadata meta;
  bool haveMeta = false;
};

// Read end first, then write end. Global because onSignal has no other way to reach it; -1 means
// there is no pipe, and the loop then polls the socket alone.
int gSignalPipe[2] = {-1, -1};

}  // namespace

static double monoNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Microseconds since 2001-01-01 UTC, the clock of the pts.
static long long wallMicros2001() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Whole numbers keep the microseconds exact: 978307201 s and 500000 ns give 1000000 + 500 =
  // 1000500.
  return (long long)(ts.tv_sec - (long long)kUnixTo2001) * 1000000LL + ts.tv_nsec / 1000;
}

// Does no more than an async-signal-safe write, which makes the read end readable and so wakes
// poll in main. A full pipe makes the write fail, which does no harm, as the bytes already in it
// wake the loop.
static void onSignal(int) {
  // The handler can run between a failed call and the code that reads its errno, so the value is
  // put back before returning.
  int saved = errno;
  char c = 1;
  if (write(gSignalPipe[1], &c, 1) < 0) {
  }
  errno = saved;
}

static void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void fail(const char* fmt, ...) {
  std::fputs("halvex-recv: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

static std::string lineSafe(const std::string& s) { return qzTerminalSafe(s); }

static std::string jsonEscape(const std::string& s) { return qzJsonEscape(s); }

// Takes the text only if strtod uses up all of it without a range error and the result is finite
// and not negative: "1.5" passes, while "5s", "", "inf" and "-1" do not.
static bool parseNumber(const char* s, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s, &end);
  return errno == 0 && end != s && *end == '\0' && std::isfinite(out) && out >= 0;
}

static int parseArgs(int argc, char** argv, Options& o) {
  // Takes i by reference so that the loop skips the value handed out: for "--frames 10" i moves on
  // to "10", and the loop's ++i then goes past it.
  auto need = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      fail("option %s needs a value", argv[i]);
      return nullptr;
    }
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      for (const ExitCodeMeaning& e : kExitCodeMeanings) std::printf("  %d  %s\n", int(e.code), e.meaning);
      std::exit(kExitOk);
    } else if (a == "--name") {
      if (!(v = need(i))) return kExitUsage;
      o.name = v;
      o.byName = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "-o" || a == "--output") {
      if (!(v = need(i))) return kExitUsage;
      o.output = v;
      if (o.output.empty()) {
        fail("-o needs a file name or -");
        return kExitUsage;
      }
    } else if (a == "--duration" || a == "--timeout") {
      if (!(v = need(i))) return kExitUsage;
      double d;
      if (!parseNumber(v, d) || (a == "--timeout" && d <= 0)) {
        fail("%s: bad number of seconds '%s'", a.c_str(), v);
        return kExitUsage;
      }
      (a == "--duration" ? o.duration : o.timeout) = d;
    } else if (a == "--frames") {
      if (!(v = need(i))) return kExitUsage;
      char* end = nullptr;
      errno = 0;
      o.frames = std::strtoll(v, &end, 10);
      if (errno || end == v || *end || o.frames < 1) {
        fail("--frames: bad count '%s'", v);
        return kExitUsage;
      }
    } else if (a == "--expect-open") {
      o.expectOpen = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      fail("unknown option %s (see --help)", a.c_str());
      return kExitUsage;
    } else if (o.hostPort.empty()) {
      o.hostPort = a;
    } else {
      fail("unexpected argument '%s'", a.c_str());
      return kExitUsage;
    }
  }
  int modes = !o.hostPort.empty() + o.byName + o.list;
  if (modes != 1) {
    fail(modes ? "give only one of HOST:PORT, --name and --list" : "no stream given (see --help)");
    return kExitUsage;
  }
  return kExitOk;
}

// "host:port", "[v6]:port", or a bare v6 address with the port after the last colon.
static bool splitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  long p = std::strtol(port.c_str(), nullptr, 10);
  return p >= 1 && p <= 65535;
}

// The numeric flags avoid a reverse lookup, which could stall. The brackets keep an IPv6 address
// apart from its port.
static std::string describe(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return "?";
  return sa->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv : std::string(host) + ":" + serv;
}

// Tries every address of host:port in order; returns the socket or -1.
static int connectTo(const std::string& host, const std::string& port, double timeout, bool numeric,
                     std::string& peer) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
  addrinfo* res = nullptr;
  int g = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (g != 0) {
    fail("cannot resolve host '%s': %s", host.c_str(), gai_strerror(g));
    return -1;
  }
  std::string errors;
  int fd = -1;
  // Each address gets the full timeout, so two that do not answer at 5 s can take 10 s. The first
  // that connects ends the loop; the reasons gathered from the others are printed only if none
  // does.
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    std::string why;
    fd = qzConnectAddress(a, timeout, -1, why);
    if (fd >= 0) {
      peer = describe(a->ai_addr, a->ai_addrlen);
    } else {
      errors += (errors.empty() ? "" : "; ") + describe(a->ai_addr, a->ai_addrlen) + ": " + why;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) fail("cannot connect to %s:%s: %s", host.c_str(), port.c_str(), errors.c_str());
  return fd;
}

// 'A', 'B' and 'C'
static std::string nameList(const std::vector<FoundStream>& found) {
  std::string out;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i) out += i + 1 == found.size() ? " and " : ", ";
    out += "'" + lineSafe(found[i].name) + "'";
  }
  return out;
}

// Unresolved streams are named on stderr and not counted, so a network with nothing but those
// still ends in kExitConnect.
static int listStreams(const Options& o) {
  std::vector<FoundStream> found;
  std::string err;
  if (!qzBrowseStreams(o.timeout, nullptr, found, err)) {
    fail("%s", err.c_str());
    return kExitConnect;
  }
  int listed = 0;
  for (const FoundStream& s : found) {
    if (!s.resolved) {
      // Still in the daemon's cache, but nobody answers for it: stopped.
      fail("'%s' is advertised but did not resolve within %.1f s (stopped?)", lineSafe(s.name).c_str(), o.timeout);
      continue;
    }
    std::printf("host=%s port=%u v=%s w=%s h=%s cs=%s name=%s\n", lineSafe(s.host).c_str(), s.port,
                lineSafe(s.v).c_str(), lineSafe(s.w).c_str(), lineSafe(s.h).c_str(), lineSafe(s.cs).c_str(),
                lineSafe(s.name).c_str());
    ++listed;
  }
  std::fflush(stdout);
  if (listed == 0) {
    fail("no _halvex._tcp stream found within %.1f s", o.timeout);
    return kExitConnect;
  }
  return kExitOk;
}

// Browses for the name, picks an entry that resolved, then tries its addresses in turn. Sets
// advertised to the name as DNS-SD gave it, which may differ in case from o.name and which main
// later compares with the name in the first metadata. Returns -1 after printing why.
static int connectByName(const Options& o, std::string& peer, std::string& advertised) {
  std::vector<FoundStream> found;
  std::string err;
  if (!qzBrowseStreams(o.timeout, &o.name, found, err)) {
    fail("%s", err.c_str());
    return -1;
  }
  const FoundStream* s = nullptr;
  bool seen = false;
  // One name can come up in several domains, so an unresolved entry does not end the search. For
  // the messages below, seen separates a stream that is advertised but did not resolve from one
  // that was not found.
  for (const FoundStream& f : found) {
    if (!qzSameStreamName(f.name, o.name)) continue;
    seen = true;
    if (f.resolved) {
      s = &f;
      break;
    }
  }
  if (!s) {
    if (seen)
      fail("stream '%s' is advertised but did not resolve within %.1f s (stopped?)", lineSafe(o.name).c_str(),
           o.timeout);
    else if (found.empty())
      fail("no stream named '%s' found within %.1f s, and no other stream either", lineSafe(o.name).c_str(),
           o.timeout);
    else
      fail("no stream named '%s' found within %.1f s; found %s", lineSafe(o.name).c_str(), o.timeout,
           nameList(found).c_str());
    return -1;
  }
  const FoundStream chosen = *s;
  s = &chosen;
  advertised = s->name;
  std::vector<std::string> addrs = qzStreamAddresses(*s, o.timeout, err);
  if (addrs.empty()) {
    fail("stream '%s' at %s port %u: %s", lineSafe(s->name).c_str(), lineSafe(s->host).c_str(), s->port,
         err.c_str());
    return -1;
  }
  std::string port = std::to_string(s->port);
  for (const std::string& a : addrs) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(a.c_str(), port.c_str(), &hints, &res) != 0) continue;
    std::string why;
    int fd = qzConnectAddress(res, o.timeout, -1, why);
    // Has to come before freeaddrinfo, because the sockaddr belongs to res.
    if (fd >= 0) peer = describe(res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (fd >= 0) {
      std::fprintf(stderr, "halvex-recv: found '%s' at %s port %u\n", lineSafe(s->name).c_str(),
                   lineSafe(s->host).c_str(), s->port);
      return fd;
    }
    err += (err.empty() ? "" : "; ") + a + ": " + why;
  }
  fail("cannot connect to stream '%s' at %s port %u: %s", lineSafe(s->name).c_str(), lineSafe(s->host).c_str(),
       s->port, err.c_str());
  return -1;
}

// A pipe may take only part of the data, so each round goes on from where the last write stopped.
// errno is handed back through err, as later calls could change it.
static bool writeAll(int fd, const char* p, size_t n, int& err) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Takes a copy because nth_element reorders its input, and needs at least one sample, as size() -
// 1 would wrap round; the callers check that. With 4 samples, q = 0.5 gives 0.5 * 3 + 0.5 = 2, the
// third smallest, and q = 0.99 gives 3.47, cut to 3, the largest.
static double percentileMs(std::vector<uint32_t> v, double q) {
  size_t k = size_t(q * double(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k] / 1000.0;
}

static void printMetadata(FILE* to, const StreamMetadata& m) {
  std::fprintf(to, "metadata width=%d height=%d fps=%.3f colorspace=%s codec=%s name=%s\n", m.width, m.height, m.fps,
               m.colorspace.c_str(), m.codec.c_str(), lineSafe(m.name).c_str());
  std::fflush(to);
}

// The rate divides by the time really passed, as a tick can come late: 1250000 bytes in 2 s are
// 1250000 * 8 / 2 / 1e6 = 5 Mbps. The latency shown is the window's median.
static void printTick(const Stats& st, double elapsed, double window) {
  char lat[64] = "latency=n/a";
  if (!st.winLatencies.empty()) std::snprintf(lat, sizeof lat, "latency=%.1f ms", percentileMs(st.winLatencies, 0.5));
  std::fprintf(stderr, "[%6.1fs] frames=%lld (+%lld) keyframes=%lld bitrate=%.2f Mbps %s\n", elapsed, st.frames,
               st.winFrames, st.keyframes, window > 0 ? st.winBytes * 8.0 / window / 1e6 : 0.0, lat);
}

static void printSummary(FILE* to, const Options& o, const Stats& st, double duration, const char* reason) {
  char p50[32] = "none", p99[32] = "none";
  if (!st.latencies.empty()) {
    std::snprintf(p50, sizeof p50, "%.2f", percentileMs(st.latencies, 0.50));
    std::snprintf(p99, sizeof p99, "%.2f", percentileMs(st.latencies, 0.99));
  }
  double mbps = duration > 0 ? st.bytes * 8.0 / duration / 1e6 : 0.0;
  const StreamMetadata& m = st.meta;
  if (o.json) {
    // A missing percentile becomes null, printed without quotes like the numbers, because a bare
    // none is not valid JSON.
    auto num = [](const char* s) { return std::strcmp(s, "none") ? std::string(s) : std::string("null"); };
    std::fprintf(to,
                 "{\"frames\":%lld,\"keyframes\":%lld,\"bytes\":%llu,\"wire_bytes\":%llu,\"messages\":%lld,"
                 "\"metadata\":%lld,\"duration\":%.3f,\"bitrate_mbps\":%.3f,\"latency_p50_ms\":%s,"
                 "\"latency_p99_ms\":%s,\"latency_samples\":%zu,\"width\":%d,\"height\":%d,\"fps\":%.3f,"
                 "\"colorspace\":\"%s\",\"end\":\"%s\",\"name\":\"%s\"}\n",
                 st.frames, st.keyframes, st.bytes, st.wireBytes, st.messages, st.metadataChanges, duration, mbps,
                 num(p50).c_str(), num(p99).c_str(), st.latencies.size(), m.width, m.height, m.fps,
                 m.colorspace.c_str(), reason, jsonEscape(m.name).c_str());
  } else {
    std::fprintf(to,
                 "frames=%lld keyframes=%lld bytes=%llu wire_bytes=%llu messages=%lld metadata=%lld duration=%.3f "
                 "bitrate_mbps=%.3f latency_p50_ms=%s latency_p99_ms=%s latency_samples=%zu width=%d height=%d "
                 "fps=%.3f colorspace=%s end=%s name=%s\n",
                 st.frames, st.keyframes, st.bytes, st.wireBytes, st.messages, st.metadataChanges, duration, mbps, p50,
                 p99, st.latencies.size(), m.width, m.height, m.fps, m.colorspace.empty() ? "none" : m.colorspace.c_str(),
                 reason, lineSafe(m.name).c_str());
  }
  std::fflush(to);
}

int main(int argc, char** argv) {
  Options o;
  if (int rc = parseArgs(argc, argv, o)) return rc;
  if (o.list) return listStreams(o);

  // Makes a write to a pipe whose reader has gone fail with EPIPE, which handle reports as
  // output-closed; the default action would kill the process before the summary.
  signal(SIGPIPE, SIG_IGN);
  bool toStdout = o.output == "-";
  FILE* report = toStdout ? stderr : stdout;
  int outFd = -1;
  if (toStdout) {
    outFd = STDOUT_FILENO;
  } else if (!o.output.empty()) {
    // Opened before connecting, so a path that cannot be written ends the run without looking for
    // the stream. O_TRUNC has emptied an existing file by then, whether or not the connection
    // succeeds.
    outFd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0) {
      fail("cannot open %s: %s", o.output.c_str(), std::strerror(errno));
      return kExitOutput;
    }
  }

  std::string peer, advertised;
  int sock;
  if (o.byName) {
    sock = connectByName(o, peer, advertised);
  } else {
    std::string host, port;
    if (!splitHostPort(o.hostPort, host, port)) {
      fail("bad address '%s': expected HOST:PORT or [IPv6]:PORT", o.hostPort.c_str());
      return kExitUsage;
    }
    sock = connectTo(host, port, o.timeout, false, peer);
  }
  if (sock < 0) return kExitConnect;
  if (!o.quiet) std::fprintf(stderr, "halvex-recv: connected to %s\n", peer.c_str());

  // The pipe must exist before the handlers that write to it. If it cannot be made, they are left
  // out too, and SIGINT and SIGTERM keep the effect they had while connecting.
  if (pipe(gSignalPipe) == 0) {
    for (int fd : gSignalPipe) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }

  StreamParser parser;
  Stats st;
  std::vector<uint8_t> buf(256 * 1024);
  std::string annexB;
  double start = monoNow();
  double nextTick = start + 1.0, lastTick = start;
  double lastData = start;
  // Null while the loop is to go on; the texts it is set to are the end= values of the summary.
  const char* reason = nullptr;
  int rc = kExitOk;

  // Takes in one event and returns false when the loop must stop, having set reason first. rc
  // changes only for a write error other than a closed pipe.
  auto handle = [&](const StreamEvent& ev) -> bool {
    ++st.messages;
    if (ev.type != StreamEventType::Frame) {
      // Done for the first metadata only. A mismatch is a note and leaves the exit status alone.
      if (!st.haveMeta && o.byName) {
        const std::string mismatch = qzNameMismatch(advertised, ev.meta.name);
        if (!mismatch.empty()) fail("note: %s", mismatch.c_str());
      }
      // Compares the json member rather than the separate fields; the first metadata counts as a
      // change.
      if (!st.haveMeta || ev.meta.json != st.meta.json) {
        printMetadata(report, ev.meta);
        ++st.metadataChanges;
      }
      st.meta = ev.meta;
      st.haveMeta = true;
      return true;
    }
    ++st.frames;
    ++st.winFrames;
    st.keyframes += ev.keyframe;
    st.bytes += ev.payloadSize;
    st.winBytes += ev.payloadSize;
    long long lat = wallMicros2001() - (long long)ev.pts;
    // A pts of 0 gives no sample, nor does a negative latency, as when the sender's clock is
    // ahead, or one of 60 s or more. The upper bound also keeps the value well within uint32_t.
    if (ev.pts != 0 && lat >= 0 && lat < 60000000LL) {
      st.latencies.push_back(uint32_t(lat));
      st.winLatencies.push_back(uint32_t(lat));
    }
    if (outFd >= 0) {
      annexB.clear();
      qzAppendAnnexB(ev.payload, ev.payloadSize, annexB);
      int err = 0;
      if (!writeAll(outFd, annexB.data(), annexB.size(), err)) {
        // A reader that quits, such as a player being closed, is a normal end, so rc stays 0. The
        // frame is already in the counts by now.
        if (err == EPIPE) {
          if (!o.quiet) fail("output closed by its reader");
          reason = "output-closed";
        } else {
          fail("writing %s failed: %s", toStdout ? "stdout" : o.output.c_str(), std::strerror(err));
          reason = "error";
          rc = kExitOutput;
        }
        return false;
      }
    }
    // Tested after the write, so with --frames 1 the first frame has been written before the run
    // stops.
    if (o.frames && st.frames >= o.frames) {
      reason = "frames";
      return false;
    }
    return true;
  };

  auto protocolError = [&]() {
    const StreamError& e = parser.error();
    fail("protocol error at offset %llu: %s", (unsigned long long)e.offset, e.message.c_str());
    reason = "error";
    rc = kExitProtocol;
  };

  while (!reason) {
    double now = monoNow();
    if (o.duration > 0 && now - start >= o.duration) {
      reason = "duration";
      break;
    }
    if (now - lastData >= kQZRecvSilenceSeconds) {
      fail("no data for %.0f s after %llu bytes: the stream went silent (a live sender sends at least once a second)",
           kQZRecvSilenceSeconds, (unsigned long long)st.wireBytes);
      reason = "silent";
      rc = kExitClosed;
      break;
    }
    if (now >= nextTick) {
      if (!o.quiet) printTick(st, now - start, now - lastTick);
      st.winFrames = 0;
      st.winBytes = 0;
      st.winLatencies.clear();
      lastTick = now;
      // Adding 1 to the old deadline keeps small delays from piling up: due at 10.0 and run at
      // 10.003, the next is 11.0. After a stall until 12.5, 11.0 is already past, so the next
      // becomes 13.5 and the missed ticks are dropped.
      nextTick += 1.0;
      if (nextTick < now) nextTick = now + 1.0;
    }
    double wake = std::min(nextTick, lastData + kQZRecvSilenceSeconds);
    if (o.duration > 0) wake = std::min(wake, start + o.duration);
    // Rounded up, because 0.4 ms cut to 0 would make poll return at once and the loop spin until
    // the deadline.
    int waitMs = std::max(0, int(std::ceil((wake - now) * 1000)));
    pollfd fds[2] = {{sock, POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
    int n = poll(fds, gSignalPipe[0] >= 0 ? 2 : 1, waitMs);
    if (n < 0 && errno != EINTR) {
      fail("poll: %s", std::strerror(errno));
      reason = "error";
      rc = kExitConnect;
      break;
    }
    // Looked at before the socket, so a stream that has data ready at each turn cannot hold off a
    // stop.
    if (n > 0 && gSignalPipe[0] >= 0 && fds[1].revents) {
      reason = "signal";
      break;
    }
    // revents is not compared with POLLIN, since a hang-up or socket error must also go on to
    // recv, which tells them apart. An interrupted poll ends up here too and goes round again.
    if (n <= 0 || !fds[0].revents) continue;
    ssize_t got = recv(sock, buf.data(), buf.size(), 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno != ECONNRESET) {
        fail("receive failed: %s", std::strerror(errno));
        reason = "error";
        rc = kExitConnect;
        break;
      }
      got = 0;  // a reset ends the stream like a close
    }
    if (got == 0) {
      // The parser is asked first whether the stream may end here; an error from it outranks the
      // close and gives kExitProtocol.
      if (parser.finish() == StreamStatus::Error) {
        protocolError();
        break;
      }
      reason = "eof";
      fail("the server closed the connection after %llu bytes", (unsigned long long)st.wireBytes);
      if (o.expectOpen || st.messages == 0) rc = kExitClosed;
      break;
    }
    st.wireBytes += size_t(got);
    lastData = monoNow();
    parser.feed(buf.data(), size_t(got));
    StreamEvent ev;
    StreamStatus s;
    // One read can complete several messages or none, so events are drawn until the parser has no
    // more. If handle stops early, s is still Event, so no protocol error is reported on top.
    while ((s = parser.next(ev)) == StreamStatus::Event)
      if (!handle(ev)) break;
    if (s == StreamStatus::Error) protocolError();
  }

  double duration = monoNow() - start;
  close(sock);
  // close runs even after an earlier failure, because rc is tested last, but its error is reported
  // only if nothing else went wrong. Some file systems report a failed write only at this point.
  // stdout is left open.
  if (outFd >= 0 && !toStdout && close(outFd) != 0 && rc == kExitOk) {
    fail("writing %s failed: %s", o.output.c_str(), std::strerror(errno));
    rc = kExitOutput;
  }
  printSummary(report, o, st, duration, reason);
  return rc;
}
