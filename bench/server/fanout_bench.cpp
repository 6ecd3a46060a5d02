// Fan-out cost of the stream server: 1, 4 and 16 receivers on loopback.
//
// Paced: 1080p-sized frames (500 kB) at 25 fps, 100 Mb/s per receiver, for a
// few seconds; the server process's CPU time (receivers run in a child
// process, so their reading is not counted) and the time spent in sendFrame,
// the call the encoder's output thread makes.
// Burst: 40 frames back to back; the time until every receiver has all of
// them gives the aggregate throughput.
// Flood (--flood S): connections that never read, that read everything, or
// that connect and close, beside one receiver that reads, 100 kB frames at
// 25 fps (20 Mb/s) for S seconds: the process's RSS growth and threads, the
// frames the healthy receiver got, and how long a receiver that comes after
// the flood waits for its first byte.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "tests/support/proc_figures.h"

namespace {

constexpr size_t kFrameBytes = 500000;
constexpr int kFps = 25;
constexpr int kPacedFrames = 75;  // three seconds
constexpr int kBurstFrames = 40;
// Both processes count a frame as its payload plus 24 bytes, so this must equal what the server
// puts on the wire per frame; otherwise the receivers' byte thresholds fall before or after the
// real end of a part.
constexpr size_t kMessageBytes = kFrameBytes + 24;

uint64_t nowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// User plus system time over all threads of this process. RUSAGE_SELF leaves child processes out,
// which is what keeps the receivers' reading out of the figures.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Child: n receivers that read everything; for each, prints when it had the
// paced part and when it had all of it (steady clock, shared by processes).
int receive(uint16_t port, int n) {
  const uint64_t pacedBytes = uint64_t(kPacedFrames) * kMessageBytes;
  // 75 paced and 40 burst frames make 115 * 500024 = 57502760 bytes; the paced part ends at
  // 37501800.
  const uint64_t allBytes = uint64_t(kPacedFrames + kBurstFrames) * kMessageBytes;
  // Sized before the threads start and not resized after, and each thread writes only its own
  // element, so no lock is needed. Zero means the mark was not reached.
  std::vector<uint64_t> pacedAt(static_cast<size_t>(n), 0), allAt(static_cast<size_t>(n), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      std::vector<uint8_t> buf(1 << 20);
      uint64_t got = 0;
      while (got < allBytes) {
        const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        // End of stream and errors both end the loop short of allBytes, which leaves allAt at 0
        // and marks the row incomplete in the parent.
        if (r <= 0) break;
        got += uint64_t(r);
        // A read can carry bytes from both sides of the mark, so the stamp is that of the first
        // read to reach or pass it.
        if (!pacedAt[size_t(i)] && got >= pacedBytes) pacedAt[size_t(i)] = nowNs();
      }
      allAt[size_t(i)] = got >= allBytes ? nowNs() : 0;
      close(fd);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i)
    printf("%llu %llu\n", (unsigned long long)pacedAt[size_t(i)], (unsigned long long)allAt[size_t(i)]);
  return 0;
}

struct Row {
  int receivers;
  double pacedCpuPercent;  // server process, of one core
  double cpuMsPerFrame;
  double sendFrameUs;
  double deliveredMbps;  // per receiver, paced
  double burstGbps;      // all receivers together
  // For the burst as a whole, not per frame.
  double burstCpuMs;
  bool complete;
};

Row run(int receivers, const char* self) {
  std::atomic<int> connected{0};
  // Nothing is sent until this count reaches the number of receivers, so the paced clock leaves
  // out starting the child and connecting.
  Server server([&] { ++connected; });
  const uint16_t port = server.start();
  const std::string cmd = std::string(self) + " --receive " + std::to_string(port) + " " +
                          std::to_string(receivers);
  FILE* child = popen(cmd.c_str(), "r");
  while (connected.load() < receivers) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<uint8_t> frame(kFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 131);

  Row row{};
  row.receivers = receivers;
  const double cpu0 = cpuSeconds();
  const uint64_t t0 = nowNs();
  uint64_t inSend = 0;
  for (int f = 0; f < kPacedFrames; ++f) {
    // Due times come from t0 rather than from the previous frame, so lateness does not add up:
    // frame 1 is due at 40 ms, frame 74 at 2960 ms. After a slow call the next frames go out at
    // once until the schedule is met again.
    const uint64_t due = t0 + uint64_t(f) * 1000000000ull / kFps;
    while (nowNs() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const uint64_t s = nowNs();
    server.sendFrame(frame.data(), frame.size(), f % 25 == 0, uint64_t(f));
    inSend += nowNs() - s;
  }
  // Let the last paced frame arrive before the burst starts counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
  // Taken after the wait, so the last frame's delivery counts as paced work and the span is about
  // 75 * 40 ms = 3 s.
  const double cpu1 = cpuSeconds();
  const uint64_t t1 = nowNs();

  const uint64_t b0 = nowNs();
  for (int f = 0; f < kBurstFrames; ++f)
    server.sendFrame(frame.data(), frame.size(), f == 0, uint64_t(kPacedFrames + f));

  std::vector<uint64_t> pacedAt, allAt;
  unsigned long long p, a;
  // The child prints only after joining its threads, so this blocks until the receivers have
  // finished, and ends when the child closes its output. The server must stay alive until then to
  // deliver what is still queued.
  while (fscanf(child, "%llu %llu", &p, &a) == 2) {
    pacedAt.push_back(p);
    allAt.push_back(a);
  }
  pclose(child);
  const double cpu2 = cpuSeconds();

  uint64_t burstEnd = 0;
  // The count catches a child that printed too few lines; the loop below catches receivers that
  // stopped early. The slowest receiver sets the end of the burst.
  row.complete = int(allAt.size()) == receivers;
  for (uint64_t at : allAt) {
    row.complete = row.complete && at != 0;
    burstEnd = std::max(burstEnd, at);
  }
  const double pacedSeconds = double(t1 - t0) / 1e9;
  row.pacedCpuPercent = 100.0 * (cpu1 - cpu0) / pacedSeconds;
  row.cpuMsPerFrame = 1000.0 * (cpu1 - cpu0) / kPacedFrames;
  row.sendFrameUs = double(inSend) / 1e3 / kPacedFrames;
  row.deliveredMbps = double(kPacedFrames) * kMessageBytes * 8 / 1e6 / pacedSeconds;
  // Bits per nanosecond are Gb/s: 16 receivers take 16 * 40 * 500024 * 8, about 2.56e9 bits, so
  // one second gives 2.56. If no receiver finished, burstEnd is 0 and the test avoids an unsigned
  // wrap in the subtraction.
  row.burstGbps = burstEnd > b0 ? double(receivers) * kBurstFrames * kMessageBytes * 8 /
                                      (double(burstEnd - b0))
                                : 0.0;
  row.burstCpuMs = 1000.0 * (cpu2 - cpu1);
  return row;
}

}  // namespace

// A connection to the server from a loopback address of our choosing
// (127.0.0.N; the whole of 127/8 is this machine), or -1.
int connectFrom(uint16_t port, int rcvbuf, uint8_t host = 1) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000000u | host);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What holds the slots beside the healthy receiver: connections that never
// read (small receive buffers) or that read everything, spread over a number
// of source addresses, or threads that connect and close at once.
struct FloodCase {
  const char* what;
  int connections;
  int addresses;  // 127.0.0.10 on
  bool read;
  int churners;
};

// A newcomer that retries like a viewer (every 250 ms after a refusal):
// seconds from its first connect to its first byte, or -1 when none came
// before stop.
double newcomerWait(uint16_t port, const std::atomic<bool>& stop) {
  const uint64_t t0 = nowNs();
  while (!stop.load()) {
    const int fd = connectFrom(port, 0, 3);
    if (fd >= 0) {
      timeval tv{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char b;
      for (;;) {
        const ssize_t n = recv(fd, &b, 1, 0);
        if (n == 1) {
          close(fd);
          return double(nowNs() - t0) / 1e9;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || stop.load()) break;
      }
      close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return -1;
}

void flood(double seconds) {
  constexpr size_t kBytes = 100000;
  printf("Flood: %zu-byte frames at %d fps (%.0f Mb/s), %.0f s; one healthy receiver (127.0.0.2) "
         "connected first, a newcomer (127.0.0.3) after the flood\n",
         kBytes, kFps, double(kBytes) * 8 * kFps / 1e6, seconds);
  printf("%-28s | %10s %10s | %8s | %11s | %12s\n", "flood", "RSS +peak", "RSS +end", "threads+",
         "healthy fps", "newcomer (s)");
  const FloodCase cases[] = {
      {"none", 0, 1, false, 0},
      {"64 never-readers, 1 addr", 64, 1, false, 0},
      {"64 never-readers, 4 addrs", 64, 4, false, 0},
      {"300 never-readers, 4 addrs", 300, 4, false, 0},
      {"64 readers, 1 addr", 64, 1, true, 0},
      {"churn, 4 threads", 0, 1, false, 4},
  };
  for (const FloodCase& fc : cases) {
    Server server({});
    const uint16_t port = server.start();
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    const int rfd = connectFrom(port, 0, 2);
    std::thread reader([&] {
      std::vector<uint8_t> buf(1 << 16);
      while (!stop.load()) {
        const ssize_t n = recv(rfd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        bytes += uint64_t(n);
      }
    });
    std::vector<int> fds;
    for (int i = 0; i < fc.connections; ++i) {
      const int fd = connectFrom(port, fc.read ? 0 : 4096, uint8_t(10 + i % fc.addresses));
      if (fd >= 0) fds.push_back(fd);
    }
    std::vector<std::thread> readers;
    if (fc.read)
      for (int fd : fds)
        readers.emplace_back([&, fd] {
          std::vector<uint8_t> buf(1 << 16);
          while (recv(fd, buf.data(), buf.size(), 0) > 0) {
          }
        });
    std::vector<std::thread> churn;
    for (int t = 0; t < fc.churners; ++t)
      churn.emplace_back([&] {
        while (!stop.load()) {
          const int fd = connectFrom(port, 0, 10);
          if (fd >= 0) close(fd);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t rss0 = halvex_test::rssBytes();
    const int threads0 = halvex_test::countThreads();
    uint64_t rssPeak = rss0;
    int threadsPeak = threads0;
    const std::vector<uint8_t> frame(kBytes, 0x5A);
    const uint64_t b0 = bytes.load();
    const uint64_t t0 = nowNs();
    double wait = -1;
    std::thread newcomer([&] { wait = newcomerWait(port, stop); });
    const int frames = int(seconds * kFps);
    for (int f = 0; f < frames; ++f) {
      server.sendFrame(frame.data(), frame.size(), f % 25 == 0, uint64_t(f));
      rssPeak = std::max(rssPeak, halvex_test::rssBytes());
      threadsPeak = std::max(threadsPeak, halvex_test::countThreads());
      const uint64_t due = t0 + uint64_t(f + 1) * 1000000000ull / kFps;
      const uint64_t now = nowNs();
      if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    }
    const double fps = double(bytes.load() - b0) / double(kBytes + 24) / (double(nowNs() - t0) / 1e9);
    stop.store(true);
    newcomer.join();
    for (auto& t : churn) t.join();
    char waited[32];
    if (wait < 0)
      snprintf(waited, sizeof waited, "> %.0f", seconds);
    else
      snprintf(waited, sizeof waited, "%.2f", wait);
    printf("%-28s | %9.1fM %9.1fM | %+8d | %11.1f | %12s\n", fc.what, double(rssPeak - rss0) / 1048576.0,
           (double(halvex_test::rssBytes()) - double(rss0)) / 1048576.0, threadsPeak - threads0, fps,
           waited);
    fflush(stdout);
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
    for (auto& t : readers) t.join();
    for (int fd : fds) close(fd);
    shutdown(rfd, SHUT_RDWR);
    reader.join();
    close(rfd);
  }
}

int main(int argc, char** argv) {
  // A write to a connection the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && strcmp(argv[1], "--flood") == 0) {
    setenv("HOME", "/nonexistent-halvex-bench", 1);
    flood(atof(argv[2]));
    return 0;
  }
  // Handled before any heading is printed, since run parses this mode's output as pairs of
  // numbers.
  if (argc == 4 && strcmp(argv[1], "--receive") == 0)
    return receive(uint16_t(atoi(argv[2])), atoi(argv[3]));

  // Log lines go nowhere (no folder can be made under /dev/null); keep the user's log clean.
  setenv("HOME", "/nonexistent-halvex-bench", 1);
  setenv("XDG_STATE_HOME", "/dev/null", 1);
  const char* self = "/proc/self/exe";
  char path[4096];
  // Resolved here because the command runs through a shell, where /proc/self would mean another
  // process. readlink adds no terminator, hence the spare byte.
  const ssize_t n = readlink(self, path, sizeof path - 1);
  if (n > 0) path[n] = '\0';

  printf("Stream server fan-out, %zu-byte frames at %d fps (%.0f Mb/s per receiver), loopback\n",
         kFrameBytes, kFps, double(kFrameBytes) * 8 * kFps / 1e6);
  printf("%9s | %12s %12s %13s %14s | %14s %12s\n", "receivers", "server CPU", "CPU/frame",
         "sendFrame", "delivered", "burst", "burst CPU");
  printf("%9s | %12s %12s %13s %14s | %14s %12s\n", "", "(% of core)", "(ms)", "(us/call)",
         "(Mb/s each)", "(Gb/s total)", "(ms)");
  std::vector<Row> rows;
  for (int receivers : {1, 4, 16}) {
    const Row r = run(receivers, n > 0 ? path : self);
    rows.push_back(r);
    printf("%9d | %11.1f%% %12.2f %13.1f %14.1f | %14.2f %12.1f%s\n", r.receivers,
           r.pacedCpuPercent, r.cpuMsPerFrame, r.sendFrameUs, r.deliveredMbps, r.burstGbps,
           r.burstCpuMs, r.complete ? "" : "  (incomplete!)");
  }
  // Relies on the list above running from fewest to most receivers: 16 - 1 = 15 extra, so a rise
  // from 10% to 40% of a core prints as 2.00% each.
  const Row& one = rows.front();
  const Row& many = rows.back();
  const double extra = double(many.receivers - one.receivers);
  printf("per extra receiver: %.2f%% of a core, %.3f ms CPU per frame, %.1f us in sendFrame\n",
         (many.pacedCpuPercent - one.pacedCpuPercent) / extra,
         (many.cpuMsPerFrame - one.cpuMsPerFrame) / extra,
         (many.sendFrameUs - one.sendFrameUs) / extra);
  return 0;
}
