/*
 * Keeps one stream connected from a background thread and turns what arrives into Annex B bytes
 * for a blocking reader. The thread looks up and connects, parses messages, queues frames from the
 * first keyframe on, and starts over with a pause after a failure or a loss. Connections are
 * numbered from 1; a reader asks for one number and gets 0 once that connection has ended or been
 * replaced. Queue, status and frame times sit behind one mutex, with a condition variable to wake
 * readers, and an eventfd breaks the thread's waits when the feed is destroyed.
 */
#include "tools/halvex-view/feed.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "policy/stream_policy.h"
#include "tools/halvex-recv/discovery.h"
#include "tools/halvex-recv/safe_text.h"

namespace {

// Seconds from 1970 to 2001: 31 years with 8 leap days are 11323 days of 86400 s.
constexpr double kUnixTo2001 = 978307200.0;
// A live stream sends a frame at least every refresh period, even when the
// timeline stands still; five periods of silence mean the sender is gone.
constexpr double kSilenceGone = 5 * kQZIdleRefreshSeconds;
// Between attempts: doubling from the first to the last, back to the first
// once a connection has brought a picture.
constexpr double kRetryFirst = 0.25;
constexpr double kRetryMost = 2.0;
constexpr size_t kKeptTimes = 4096;
// What may wait for the player: two seconds at 25 fps, or this many bytes.
// Beyond, the queue goes and the feed resumes at the next keyframe.
constexpr size_t kMaxQueuedFrames = 50;
constexpr size_t kMaxQueuedBytes = 32u << 20;
// An access unit delimiter after each picture: the raw HEVC parser ends a
// picture only when it sees the start of the next unit, so without it every
// picture would wait for the following one.
constexpr uint8_t kAud[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};

struct FrameTime {
  double arrival;
  uint64_t pts;
};

struct QueuedFrame {
  std::string bytes;  // Annex B, delimiter included
  FrameTime time;
};

}  // namespace

// Shared by the feed thread, the player's reading thread and the interface thread. The mutex
// guards the fields from status to window; target, timeout and onChange are set before the thread
// starts and not changed afterwards.
struct FeedImpl {
  FeedTarget target;
  double timeout = 5.0;
  std::function<void()> onChange;

  mutable std::mutex mutex;
  std::condition_variable cv;
  FeedStatus status;
  // Current connection's frames not yet read; the one being read is `cur`.
  std::deque<QueuedFrame> queue;
  size_t queuedBytes = 0;
  bool skipToKey = false;
  std::string cur;
  size_t readOff = 0;
  bool ended = false;
  // Numbers are not reused, so a cancelled one can stay here for good.
  std::set<int> cancelled;
  // Times of the frames handed to the player, by their index in its stream.
  std::deque<FrameTime> times;
  // With frames 0 to 9 forgotten this is 10, and index 12 is times[2].
  long long timesBase = 0;  // frame index of times.front()
  std::deque<std::pair<double, size_t>> window;  // arrivals of the last second

  // Written once, by the destructor, and not read back, so it stays readable and later polls
  // return at once too.
  int wakeFd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
};

double qzMonoNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

long long qzWallMicros2001() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Whole seconds are subtracted as integers before scaling, so no microsecond is lost to
  // rounding: 1.5 s into 2001 gives 1500000.
  return (long long)(ts.tv_sec - (long long)kUnixTo2001) * 1000000LL + ts.tv_nsec / 1000;
}

// Waits for fd to be ready for `events`, or the feed to stop, or timeout.
static bool waitFd(FeedImpl& f, int fd, short events, double timeout) {
  pollfd p[2] = {{fd, events, 0}, {f.wakeFd, POLLIN, 0}};
  int n;
  do n = poll(p, 2, int(timeout * 1000)); while (n < 0 && errno == EINTR);
  // The stop wake-up wins over data. An error or hang-up on fd counts as ready, so the following
  // recv reports it.
  return n > 0 && !(p[1].revents & POLLIN) && p[0].revents;
}

static int connectHostPort(FeedImpl& f, const std::string& host, const std::string& port, std::string& peer,
                           std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int g = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (g != 0) {
    why = "cannot resolve " + host + ": " + gai_strerror(g);
    return -1;
  }
  int fd = -1;
  // Addresses are tried in the resolver's order until one connects; the reason for a failure is
  // wrapped below with the host and port.
  for (addrinfo* a = res; a && fd < 0 && !f.stop; a = a->ai_next) fd = qzConnectAddress(a, f.timeout, f.wakeFd, why);
  freeaddrinfo(res);
  const std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  if (fd < 0 && !f.stop) why = "cannot connect to " + shown + ": " + why;
  if (fd >= 0) peer = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  return fd;
}

// Cuts at the last colon: [::1]:7000 gives host ::1 and port 7000, while ::1:7000 is refused
// because the part before it still holds a colon. host and port may be changed even when the
// result is false.
bool qzParseHostPort(const std::string& hp, std::string& host, std::string& port, std::string& why) {
  const std::string shown = "bad address '" + qzTerminalSafe(hp) + "'";
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return why = shown + ": no port (give HOST:PORT)", false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) return why = shown + ": an IPv6 address goes in brackets, [::1]:PORT", false;
  if (host.empty()) return why = shown + ": no host (give HOST:PORT)", false;
  // The length is tested first, so stoi sees one to five digits and cannot throw.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535)
    return why = shown + ": the port must be a number from 1 to 65535", false;
  return true;
}

// Runs afresh for each attempt, so a stream opened by name is looked up again and can return at
// another address or port. Returns a socket the caller must close, or -1 with why.
static int connectTarget(FeedImpl& f, std::string& peer, std::string& why) {
  if (f.target.name.empty()) {
    std::string host, port;
    if (!qzParseHostPort(f.target.hostPort, host, port, why)) return -1;
    return connectHostPort(f, host, port, peer, why);
  }
  std::vector<FoundStream> found;
  if (!qzBrowseStreams(f.timeout, &f.target.name, found, why)) return -1;
  for (const FoundStream& s : found) {
    if (!s.resolved || !qzSameStreamName(s.name, f.target.name)) continue;
    for (const std::string& addr : qzStreamAddresses(s, f.timeout, why)) {
      int fd = connectHostPort(f, addr, std::to_string(s.port), peer, why);
      if (fd >= 0) return fd;
    }
  }
  if (why.empty()) why = "no stream named '" + f.target.name + "' on the network";
  return -1;
}

// Called with the mutex released: onChange may then ask for status(), which takes the same mutex.
static void changed(FeedImpl& f) {
  if (f.onChange) f.onChange();
}

static void endConnection(FeedImpl& f, FeedFailure failure, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    // The queue stays, so a reader gets the waiting frames before it sees the end.
    f.ended = true;
    f.status.state = FeedState::Gone;
    f.status.lastError = qzTerminalSafe(why);
    f.status.failure = failure;
    // A stop passes None and so does not count as a lost connection.
    if (failure != FeedFailure::None) {
      ++f.status.endedConnections;
      f.status.endFailure = failure;
      f.status.endReason = f.status.lastError;
    }
    f.status.bitrateMbps = 0;
    f.status.arrivalFps = 0;
  }
  f.cv.notify_all();
  changed(f);
}

static void takeFrame(FeedImpl& f, const StreamEvent& ev) {
  const double now = qzMonoNow();
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    // The player fell behind: what waits goes, and the picture resumes at
    // the next keyframe, so memory stays flat and the picture live.
    if (f.queue.size() >= kMaxQueuedFrames || f.queuedBytes >= kMaxQueuedBytes) {
      // The frame being read is not touched, so the player's bytes are not cut inside a picture.
      // With 50 waiting and a non-key frame arriving, dropped rises by 50 here and by 1 below.
      f.status.dropped += (long long)f.queue.size();
      f.queue.clear();
      f.queuedBytes = 0;
      f.skipToKey = true;
      static std::atomic<int> logged{0};
      if (logged++ < 5) std::fprintf(stderr, "halvex-view: the player fell behind; skipping to the next keyframe\n");
    }
    if (f.skipToKey && !ev.keyframe) {
      ++f.status.dropped;
    } else {
      f.skipToKey = false;
      QueuedFrame q;
      q.bytes.reserve(ev.payloadSize + ev.nalCount * 4 + sizeof kAud);
      qzAppendAnnexB(ev.payload, ev.payloadSize, q.bytes);
      q.bytes.append(reinterpret_cast<const char*>(kAud), sizeof kAud);
      q.time = {now, ev.pts};
      f.queuedBytes += q.bytes.size();
      f.queue.push_back(std::move(q));
    }
    // Skipped frames count here as well.
    ++f.status.frames;
    ++f.status.totalFrames;
    f.window.emplace_back(now, ev.payloadSize);
    while (!f.window.empty() && f.window.front().first < now - 1.0) f.window.pop_front();
    size_t bytes = 0;
    for (auto& w : f.window) bytes += w.second;
    // The window spans one second, so the sum is already per second: 25 frames of 50000 bytes give
    // 10 Mb/s.
    f.status.bitrateMbps = bytes * 8 / 1e6;
    f.status.arrivalFps = double(f.window.size());
  }
  f.cv.notify_all();
}

// One connection, from connect to its end. True when it brought a picture.
static bool runConnection(FeedImpl& f, int fd, const std::string& peer) {
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    // A read still waiting on the old number wakes at the notify below, sees the new one and
    // returns 0.
    ++f.status.generation;
    f.status.state = FeedState::Connected;
    f.status.peer = peer;
    f.status.lastError.clear();
    f.status.failure = FeedFailure::None;
    f.status.frames = 0;
    f.queue.clear();
    f.queuedBytes = 0;
    f.skipToKey = false;
    f.cur.clear();
    f.readOff = 0;
    f.ended = false;
    f.times.clear();
    f.timesBase = 0;
    f.window.clear();
  }
  f.cv.notify_all();
  changed(f);

  StreamParser parser;
  bool keyed = false;
  std::vector<uint8_t> buf(256 * 1024);
  // Progress is a whole message: a trickle of bytes does not keep a dead
  // stream alive.
  double lastMessage = qzMonoNow();
  auto end = [&](FeedFailure failure, const std::string& why) {
    endConnection(f, failure, why);
    return keyed;
  };
  for (;;) {
    if (f.stop) return end(FeedFailure::None, "stopped");
    if (qzMonoNow() - lastMessage > kSilenceGone) {
      char why[96];
      std::snprintf(why, sizeof why, "the stream went silent (nothing for %.0f s)", kSilenceGone);
      return end(FeedFailure::Closed, why);
    }
    // Half a second at most, so the stop and silence tests above keep running with no data.
    if (!waitFd(f, fd, POLLIN, 0.5)) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return end(FeedFailure::Closed, std::string("connection lost: ") + std::strerror(errno));
    if (n == 0) {
      if (parser.finish() == StreamStatus::Error) return end(FeedFailure::Protocol, "bad stream: " + parser.error().message);
      return end(FeedFailure::Closed, keyed ? "the sender closed the connection"
                                            : "the sender closed the connection before a picture");
    }
    parser.feed(buf.data(), size_t(n));
    StreamEvent ev;
    StreamStatus st;
    while ((st = parser.next(ev)) == StreamStatus::Event) {
      lastMessage = qzMonoNow();
      if (ev.type == StreamEventType::Frame) {
        // A picture before the first keyframe cannot be decoded.
        if (!keyed && !ev.keyframe) continue;
        keyed = true;
        takeFrame(f, ev);
      } else {
        {
          std::lock_guard<std::mutex> lock(f.mutex);
          f.status.meta = ev.meta;
          f.status.haveMeta = true;
        }
        changed(f);
      }
    }
    if (st == StreamStatus::Error) return end(FeedFailure::Protocol, "bad stream: " + parser.error().message);
  }
}

static void feedThread(FeedImpl& f) {
  double pause = kRetryFirst;
  while (!f.stop) {
    std::string peer, why;
    int fd = connectTarget(f, peer, why);
    bool good = false;
    if (fd < 0) {
      if (f.stop) break;
      {
        std::lock_guard<std::mutex> lock(f.mutex);
        // The state is left as it is: Searching before the first connection, Gone after one.
        f.status.lastError = qzTerminalSafe(why);
        f.status.failure = FeedFailure::Connect;
        ++f.status.failedAttempts;
      }
      changed(f);
    } else {
      good = runConnection(f, fd, peer);
      close(fd);
    }
    pause = good ? kRetryFirst : pause;
    // Waits on the eventfd instead of sleeping, so a stop need not sit out the pause. Failures in
    // a row wait 0.25, 0.5, 1, 2, 2 s.
    pollfd p{f.wakeFd, POLLIN, 0};
    poll(&p, 1, int(pause * 1000));
    if (!good) pause = std::min(pause * 2, kRetryMost);
  }
}

Feed::Feed(FeedTarget target, double timeout, std::function<void()> onChange) : impl(std::make_unique<FeedImpl>()) {
  impl->target = std::move(target);
  impl->timeout = timeout;
  impl->onChange = std::move(onChange);
  impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->thread = std::thread(feedThread, std::ref(*impl));
}

Feed::~Feed() {
  // stop is set before the wake-ups so that whoever wakes finds it; the eventfd is closed after
  // the join because the thread polls it.
  impl->stop = true;
  uint64_t one = 1;
  if (write(impl->wakeFd, &one, sizeof one) < 0) {
  }
  impl->cv.notify_all();
  impl->thread.join();
  close(impl->wakeFd);
}

FeedStatus Feed::status() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->status;
}

int64_t Feed::read(int generation, char* buf, uint64_t size) {
  FeedImpl& f = *impl;
  std::unique_lock<std::mutex> lock(f.mutex);
  for (;;) {
    if (f.cancelled.count(generation) || f.stop) return -1;
    if (f.status.generation != generation) return 0;
    // Takes the next frame once the current one is read to its end. Its time is stored here, not
    // on arrival, so that dropped frames take no index and indexes match the pictures the player
    // got.
    if (f.readOff == f.cur.size() && !f.queue.empty()) {
      QueuedFrame& q = f.queue.front();
      f.cur.swap(q.bytes);
      f.readOff = 0;
      f.queuedBytes -= f.cur.size();
      f.times.push_back(q.time);
      if (f.times.size() > kKeptTimes) {
        f.times.pop_front();
        ++f.timesBase;
      }
      f.queue.pop_front();
    }
    if (f.readOff < f.cur.size()) {
      // One call gives bytes of one frame at most: a 10000-byte frame read with a 4096-byte buffer
      // comes as 4096, 4096 and 1808.
      size_t n = std::min<size_t>(size, f.cur.size() - f.readOff);
      std::memcpy(buf, f.cur.data() + f.readOff, n);
      f.readOff += n;
      return int64_t(n);
    }
    if (f.ended) return 0;
    f.cv.wait(lock);
  }
}

void Feed::cancel(int generation) {
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Inserted under the mutex, so a reader cannot miss it between its test and its wait.
    impl->cancelled.insert(generation);
  }
  impl->cv.notify_all();
}

// Unknown covers an older connection, a frame not yet handed to the player and one whose time was
// already forgotten.
bool Feed::frameTimes(int generation, long long index, double* arrival, uint64_t* pts) const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  if (generation != impl->status.generation || index < impl->timesBase ||
      index >= impl->timesBase + (long long)impl->times.size())
    return false;
  const FrameTime& t = impl->times[size_t(index - impl->timesBase)];
  *arrival = t.arrival;
  *pts = t.pts;
  return true;
}
