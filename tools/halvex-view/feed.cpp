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
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tools/halvex-recv/discovery.h"

namespace {

constexpr double kUnixTo2001 = 978307200.0;
// A live stream sends at least one frame a second, even when the timeline
// stands still; this much silence means the sender is gone.
constexpr double kSilenceGone = 5.0;
constexpr double kRetryPause = 0.5;
constexpr size_t kKeptTimes = 4096;
// An access unit delimiter after each picture: the raw HEVC parser ends a
// picture only when it sees the start of the next unit, so without it every
// picture would wait for the following one.
constexpr uint8_t kAud[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};

struct FrameTime {
  double arrival;
  uint64_t pts;
};

}  // namespace

struct FeedImpl {
  FeedTarget target;
  double timeout = 5.0;
  std::function<void()> onChange;

  mutable std::mutex mutex;
  std::condition_variable cv;
  FeedStatus status;
  std::string bytes;  // current connection's unread Annex B bytes
  size_t readOff = 0;
  bool ended = false;
  int cancelledGen = -1;
  std::deque<FrameTime> times;
  long long timesBase = 0;  // frame index of times.front()
  std::deque<std::pair<double, size_t>> window;  // arrivals of the last second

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
  return (long long)(ts.tv_sec - (long long)kUnixTo2001) * 1000000LL + ts.tv_nsec / 1000;
}

// Waits for fd to be ready for `events`, or the feed to stop, or timeout.
static bool waitFd(FeedImpl& f, int fd, short events, double timeout) {
  pollfd p[2] = {{fd, events, 0}, {f.wakeFd, POLLIN, 0}};
  int n;
  do n = poll(p, 2, int(timeout * 1000)); while (n < 0 && errno == EINTR);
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
  for (addrinfo* a = res; a && fd < 0 && !f.stop; a = a->ai_next) fd = qzConnectAddress(a, f.timeout, f.wakeFd, why);
  freeaddrinfo(res);
  if (fd >= 0) peer = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  return fd;
}

static bool splitHostPort(const std::string& hp, std::string& host, std::string& port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos || colon + 1 >= hp.size()) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

static int connectTarget(FeedImpl& f, std::string& peer, std::string& why) {
  if (f.target.name.empty()) {
    std::string host, port;
    if (!splitHostPort(f.target.hostPort, host, port)) {
      why = "bad address " + f.target.hostPort;
      return -1;
    }
    return connectHostPort(f, host, port, peer, why);
  }
  std::vector<FoundStream> found;
  if (!qzBrowseStreams(std::min(f.timeout, 2.0), &f.target.name, found, why)) return -1;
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

static void changed(FeedImpl& f) {
  if (f.onChange) f.onChange();
}

static void endConnection(FeedImpl& f, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    f.ended = true;
    f.status.state = FeedState::Gone;
    f.status.lastError = why;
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
    if (f.readOff == f.bytes.size()) {
      f.bytes.clear();
      f.readOff = 0;
    }
    qzAppendAnnexB(ev.payload, ev.payloadSize, f.bytes);
    f.bytes.append(reinterpret_cast<const char*>(kAud), sizeof kAud);
    f.times.push_back({now, ev.pts});
    if (f.times.size() > kKeptTimes) {
      f.times.pop_front();
      ++f.timesBase;
    }
    ++f.status.frames;
    ++f.status.totalFrames;
    f.window.emplace_back(now, ev.payloadSize);
    while (!f.window.empty() && f.window.front().first < now - 1.0) f.window.pop_front();
    size_t bytes = 0;
    for (auto& w : f.window) bytes += w.second;
    f.status.bitrateMbps = bytes * 8 / 1e6;
    f.status.arrivalFps = double(f.window.size());
  }
  f.cv.notify_all();
}

// One connection, from connect to its end.
static void runConnection(FeedImpl& f, int fd, const std::string& peer) {
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    ++f.status.generation;
    f.status.state = FeedState::Connected;
    f.status.peer = peer;
    f.status.lastError.clear();
    f.status.frames = 0;
    f.bytes.clear();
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
  double lastData = qzMonoNow();
  for (;;) {
    if (f.stop) return endConnection(f, "stopped");
    if (!waitFd(f, fd, POLLIN, 0.5)) {
      if (f.stop) return endConnection(f, "stopped");
      if (qzMonoNow() - lastData > kSilenceGone) return endConnection(f, "the stream went silent");
      continue;
    }
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return endConnection(f, n == 0 ? "the sender closed the connection" : std::strerror(errno));
    lastData = qzMonoNow();
    parser.feed(buf.data(), size_t(n));
    StreamEvent ev;
    StreamStatus st;
    while ((st = parser.next(ev)) == StreamStatus::Event) {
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
    if (st == StreamStatus::Error) return endConnection(f, "bad stream: " + parser.error().message);
  }
}

static void feedThread(FeedImpl& f) {
  while (!f.stop) {
    std::string peer, why;
    int fd = connectTarget(f, peer, why);
    if (fd < 0) {
      bool news;
      {
        std::lock_guard<std::mutex> lock(f.mutex);
        news = f.status.lastError != why;
        f.status.lastError = why;
      }
      if (news) changed(f);
      pollfd p{f.wakeFd, POLLIN, 0};
      poll(&p, 1, int(kRetryPause * 1000));
      continue;
    }
    runConnection(f, fd, peer);
    close(fd);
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
    if (f.cancelledGen == generation || f.stop) return -1;
    if (f.status.generation != generation) return 0;
    if (f.readOff < f.bytes.size()) {
      size_t n = std::min<size_t>(size, f.bytes.size() - f.readOff);
      std::memcpy(buf, f.bytes.data() + f.readOff, n);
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
    impl->cancelledGen = generation;
  }
  impl->cv.notify_all();
}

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
