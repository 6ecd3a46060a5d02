/*
 * Receives the stream over TCP on a thread of its own and hands each picture, converted to Annex
 * B, to the owner's callback. The thread loops through three steps: find and connect to the
 * target, read and parse until the connection ends, then wait with a growing back-off. An eventfd
 * shared by the waits lets the destructor cut them short. Callbacks run on that thread, so a slow
 * one delays reading from the socket.
 */
#include "tools/halvex-relay/source.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <thread>
#include <vector>

#include "tools/halvex-recv/discovery.h"

namespace {

// The sender refreshes at least once a second, even on a still timeline:
// this much silence is a dead stream.
constexpr double kSilenceGone = 5.0;
// Waits double from here up to the maximum: 0.25, 0.5, 1, 2, 2 seconds and so on.
constexpr double kFirstBackoff = 0.25;
constexpr double kMaxBackoff = 2.0;

}  // namespace

struct RelaySourceImpl {
  RelaySourceTarget target;
  double timeout = 5.0;
  RelaySourceCallbacks cb;
  // An eventfd the destructor makes readable. The polls here do not read it, so once signalled it
  // ends every later wait at once as well.
  int wakeFd = -1;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> connections{0};
  // Touched only by the source thread, so it needs no lock.
  std::string lastNotice;
  std::thread thread;
};

// Monotonic, so setting the wall clock disturbs neither the silence check nor a frame's age.
// Arrival times may be compared only with this clock.
double qzRelayNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Names come from the network: a newline or escape in one must not break up a log line. Bytes from
// 0x80 up stay, which keeps UTF-8 names readable.
static std::string lineSafe(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Splits at the last colon: [::1]:5000 gives ::1 and 5000, while ::1:5000 is refused as ambiguous.
// host and port may already be overwritten when this returns false.
bool qzRelaySplitHostPort(const std::string& hp, std::string& host, std::string& port) {
  const size_t colon = hp.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= hp.size()) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  // Five digits at most keep strtol within range; 70000 gets past this test and fails the one
  // below.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const long p = std::strtol(port.c_str(), nullptr, 10);
  return p >= 1 && p <= 65535;
}

// A line once, not again while the same thing (key) goes on.
static void notice(RelaySourceImpl& s, const std::string& line, bool always = false, const std::string& key = "") {
  const std::string& k = key.empty() ? line : key;
  if (!always && k == s.lastNotice) return;
  s.lastNotice = k;
  if (s.cb.onNotice) s.cb.onNotice(line);
}

// Sleeps, or returns early when stopped.
static void pause(RelaySourceImpl& s, double seconds) {
  // The destructor's signal makes wakeFd readable and ends the poll early; the caller then has to
  // test stop itself.
  pollfd p{s.wakeFd, POLLIN, 0};
  poll(&p, 1, int(seconds * 1000));
}

static int connectHostPort(RelaySourceImpl& s, const std::string& host, const std::string& port, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int g = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (g != 0) {
    why = "cannot resolve host '" + host + "': " + gai_strerror(g);
    return -1;
  }
  int fd = -1;
  // Tries the resolved addresses in order until one connects. why may keep an earlier address's
  // error, so it is cleared below on success.
  for (addrinfo* a = res; a && fd < 0 && !s.stop; a = a->ai_next) fd = qzConnectAddress(a, s.timeout, s.wakeFd, why);
  freeaddrinfo(res);
  if (fd >= 0) why.clear();
  return fd;
}

// Returns a connected socket that the caller must close, or -1 with why set. peer is filled in
// only on success.
static int connectTarget(RelaySourceImpl& s, std::string& peer, std::string& why) {
  std::string host, port;
  if (s.target.name.empty()) {
    qzRelaySplitHostPort(s.target.hostPort, host, port);  // checked at start
    const int fd = connectHostPort(s, host, port, why);
    if (fd >= 0) peer = s.target.hostPort;
    else why = "cannot connect to " + s.target.hostPort + ": " + why;
    return fd;
  }
  std::vector<FoundStream> found;
  auto matches = [&](const FoundStream& f) {
    return f.resolved && strcasecmp(f.name.c_str(), s.target.name.c_str()) == 0;
  };
  if (!qzBrowseStreams(std::min(s.timeout, 2.0), &s.target.name, found, why)) return -1;
  // The lookup by name may take the name's case as given: look at all.
  if (std::none_of(found.begin(), found.end(), matches)) {
    found.clear();
    if (!qzBrowseStreams(std::min(s.timeout, 2.0), nullptr, found, why)) return -1;
  }
  // Only the first match is tried: the body returns either way, after going through all of that
  // stream's addresses.
  for (const FoundStream& f : found) {
    // DNS-SD names compare without regard to case.
    if (!matches(f)) continue;
    std::string err;
    for (const std::string& addr : qzStreamAddresses(f, s.timeout, err)) {
      const int fd = connectHostPort(s, addr, std::to_string(f.port), err);
      if (fd >= 0) {
        // An IPv6 address gets brackets, so that its colons stay apart from the port's.
        peer = "'" + lineSafe(f.name) + "' at " + (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) +
               ":" + std::to_string(f.port);
        return fd;
      }
    }
    why = "cannot connect to stream '" + lineSafe(f.name) + "': " + err;
    return -1;
  }
  why = "no stream named '" + lineSafe(s.target.name) + "' on the network";
  return -1;
}

// One connection, until it ends; true when it delivered a keyframe.
static bool runConnection(RelaySourceImpl& s, int fd, const std::string& peer, std::string& why) {
  // Numbers start at 1. Each frame carries its connection's number, by which the relay knows to
  // restart its time line.
  const uint32_t connection = ++s.connections;
  notice(s, "source: connected to " + peer, true);
  StreamParser parser;
  // Replaced and never modified: frames already handed out keep the description they were sent
  // under.
  std::shared_ptr<const StreamMetadata> meta;
  bool keyed = false;
  bool warnedName = false;
  std::vector<uint8_t> buf(256 * 1024);
  double lastData = qzRelayNow();
  for (;;) {
    if (s.stop) return keyed;
    pollfd p[2] = {{fd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    // The timeout bounds how late silence is noticed: a stream quiet for 5 seconds is given up
    // within about 5.5.
    const int n = poll(p, 2, 500);
    if (n < 0 && errno != EINTR) {
      why = std::string("poll: ") + std::strerror(errno);
      return keyed;
    }
    if (s.stop) return keyed;
    // Covers a timeout, an interrupted poll and a wake-up without socket data; only these paths
    // check for silence.
    if (n <= 0 || !p[0].revents) {
      if (qzRelayNow() - lastData > kSilenceGone) {
        why = "the stream went silent";
        return keyed;
      }
      continue;
    }
    const ssize_t got = recv(fd, buf.data(), buf.size(), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      why = got == 0 ? "the sender closed the connection" : std::strerror(errno);
      return keyed;
    }
    // Taken once per read, so all frames completed by the same read share one arrival time.
    const double now = lastData = qzRelayNow();
    // One read may complete several events or none, hence the loop below, which drains the parser
    // before the next read.
    parser.feed(buf.data(), size_t(got));
    StreamEvent ev;
    StreamStatus st;
    while ((st = parser.next(ev)) == StreamStatus::Event) {
      if (ev.type != StreamEventType::Frame) {
        meta = std::make_shared<const StreamMetadata>(ev.meta);
        if (!s.target.name.empty() && !warnedName && strcasecmp(ev.meta.name.c_str(), s.target.name.c_str()) != 0) {
          warnedName = true;
          notice(s, "source: the stream at " + peer + " calls itself '" + lineSafe(ev.meta.name) + "'", true);
        }
        continue;
      }
      // Nothing before the first keyframe decodes; nothing before metadata can be described.
      if (!meta || (!keyed && !ev.keyframe)) continue;
      keyed = true;
      RelayFrame f;
      f.pts = ev.pts;
      f.keyframe = ev.keyframe;
      // Room for the payload plus a four-byte start code per NAL unit: 100000 bytes in 3 units
      // reserve 100012.
      f.annexB.reserve(ev.payloadSize + 4 * ev.nalCount);
      qzAppendAnnexB(ev.payload, ev.payloadSize, f.annexB);
      f.arrival = now;
      f.connection = connection;
      f.meta = meta;
      if (s.cb.onFrame) s.cb.onFrame(std::move(f));
    }
    // Any other status goes back for more bytes. After an error the connection is given up, and
    // the next one starts with a fresh parser.
    if (st == StreamStatus::Error) {
      why = "bad stream: " + parser.error().message;
      return keyed;
    }
  }
}

static void sourceThread(RelaySourceImpl& s) {
  double backoff = kFirstBackoff;
  while (!s.stop) {
    std::string peer, why;
    const int fd = connectTarget(s, peer, why);
    if (fd >= 0) {
      const bool good = runConnection(s, fd, peer, why);
      close(fd);
      if (s.stop) break;
      // A connection that brought pictures was a good one: start over quickly.
      if (good) backoff = kFirstBackoff;
    }
    if (s.stop) break;
    char wait[64];
    std::snprintf(wait, sizeof wait, "; retrying in %.2g s", backoff);
    // fd is closed by now and serves only as a flag: a lost connection is always reported, a
    // failed attempt once per reason. The key is why alone, since the changing wait time would
    // make every line look new.
    notice(s, "source: " + why + wait, fd >= 0, why);
    pause(s, backoff);
    backoff = std::min(kMaxBackoff, backoff * 2);
  }
}

RelaySource::RelaySource(RelaySourceTarget target, double timeout, RelaySourceCallbacks callbacks)
    : impl(std::make_unique<RelaySourceImpl>()) {
  impl->target = std::move(target);
  impl->timeout = timeout;
  impl->cb = std::move(callbacks);
  impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, because the thread reads the fields above without a lock.
  impl->thread = std::thread(sourceThread, std::ref(*impl));
}

RelaySource::~RelaySource() {
  // The flag goes up before the wake-up, so the woken thread finds it set. wakeFd is closed only
  // after the join, as the thread polls it until then.
  impl->stop = true;
  const uint64_t one = 1;
  if (write(impl->wakeFd, &one, sizeof one) < 0) {
  }
  impl->thread.join();
  close(impl->wakeFd);
}

uint32_t RelaySource::connections() const { return impl->connections; }
