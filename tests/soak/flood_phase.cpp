#include "tests/soak/flood_phase.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/soak/proc_stats.h"

namespace soak {

namespace {

constexpr int kChurnThreads = 3;
constexpr int kReceiverLimit = 64;  // the server's; the soak's own receivers count too

int connectTo(unsigned port, int rcvbuf) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closed by the peer with nothing sent: the server's refusal.
bool refusedAtOnce(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

}  // namespace

struct FloodPhase::State {
  unsigned port = 0;
  std::function<void(const std::string&)> fail;
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  std::atomic<long> churned{0};
  std::atomic<bool> stopSampling{false};
  std::vector<std::thread> churn;
  std::thread opener, sampler;
  std::atomic<int> threadsPeak{0};
  std::atomic<uint64_t> rssPeak{0};
  FloodFigures fig;
  std::chrono::steady_clock::time_point start;
  bool stopped = false;
  bool finished = false;
};

FloodPhase::FloodPhase(unsigned port, int neverReaders, std::function<void(const std::string&)> fail)
    : s(std::make_unique<State>()) {
  s->port = port;
  s->fail = std::move(fail);
  s->start = std::chrono::steady_clock::now();
  s->fig.threadsBefore = countThreads();
  s->threadsPeak = s->fig.threadsBefore;
  const uint64_t rssBefore = rssBytes();
  s->rssPeak = rssBefore;
  s->sampler = std::thread([st = s.get()] {
    while (!st->stopSampling.load()) {
      const int t = countThreads();
      const uint64_t r = rssBytes();
      int seen = st->threadsPeak.load();
      while (t > seen && !st->threadsPeak.compare_exchange_weak(seen, t)) {
      }
      uint64_t rs = st->rssPeak.load();
      while (r > rs && !st->rssPeak.compare_exchange_weak(rs, r)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  s->fig.rssGrowthMiB = -mib(rssBefore);  // the peak is added at the end
  // A connect can wait a second for a SYN dropped from a full backlog: none
  // of it on the caller's thread.
  s->opener = std::thread([st = s.get(), neverReaders] {
    for (int i = 0; i < neverReaders && !st->stop.load(); ++i) {
      const int fd = connectTo(st->port, 4096);
      if (fd >= 0) st->fds.push_back(fd);
    }
  });
  for (int t = 0; t < kChurnThreads; ++t)
    s->churn.emplace_back([st = s.get()] {
      while (!st->stop.load()) {
        const int fd = connectTo(st->port, 0);
        if (fd >= 0) ::close(fd);
        ++st->churned;
      }
    });
}

void FloodPhase::stop() {
  if (!s->stopped) {
    s->stopped = true;
    s->fig.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - s->start).count();
  }
  s->stop = true;
}

FloodFigures FloodPhase::finish() {
  if (s->finished) return s->fig;
  s->finished = true;
  stop();
  s->opener.join();
  for (auto& t : s->churn) t.join();
  s->stopSampling = true;
  s->sampler.join();
  s->fig.connections = int(s->fds.size());
  // Connections beyond the limit were closed by the server before any byte;
  // the others have had their hello and frames.
  for (int fd : s->fds)
    if (refusedAtOnce(fd, 0)) ++s->fig.refused;
  for (int fd : s->fds) ::close(fd);
  s->fds.clear();
  FloodFigures& f = s->fig;
  f.churned = s->churned.load();
  f.threadsPeak = s->threadsPeak.load();
  f.rssGrowthMiB += mib(s->rssPeak.load());

  char buf[256];
  if (f.connections > kReceiverLimit && f.refused < f.connections - kReceiverLimit) {
    snprintf(buf, sizeof buf, "flood: %d of %d never-readers refused, at least %d expected", f.refused,
             f.connections, f.connections - kReceiverLimit);
    s->fail(buf);
  }
  // Test threads: the churners, the opener and the sampler; the rest is the
  // plug-in's. Its dispatch workers grow with queued work while the flood
  // itself starves two cores of time, and leave after 3 s idle: some 30 were
  // seen. A thread per receiver would be one for each never-reader that got
  // in, at least the limit less the soak's own receivers (52).
  const int grown = f.threadsPeak - f.threadsBefore - kChurnThreads - 2;
  if (grown > 48) {
    snprintf(buf, sizeof buf, "flood: %d threads more than before (%d -> %d)", grown, f.threadsBefore,
             f.threadsPeak);
    s->fail(buf);
  }
  const double rssBound = underSanitizer() ? 512 : 128;
  if (f.rssGrowthMiB > rssBound) {
    snprintf(buf, sizeof buf, "flood: RSS grew by %.0f MiB (bound %.0f)", f.rssGrowthMiB, rssBound);
    s->fail(buf);
  }
  return f;
}

FloodPhase::~FloodPhase() { finish(); }

}  // namespace soak
