// Fan-out cost of the stream server: 1, 4 and 16 receivers on loopback.
//
// Paced: 1080p-sized frames (500 kB) at 25 fps, 100 Mb/s per receiver, for a
// few seconds; the server process's CPU time (receivers run in a child
// process, so their reading is not counted) and the time spent in sendFrame,
// the call the encoder's output thread makes.
// Burst: 40 frames back to back; the time until every receiver has all of
// them gives the aggregate throughput.
// Flood (--flood S): 0, 64 and 300 connections that never read beside one
// receiver that does, 100 kB frames at 25 fps (20 Mb/s) for S seconds: the
// process's RSS growth and threads, and the frames the reader got.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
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

int connectLoopback(uint16_t port, int rcvbuf) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect because the TCP window scale is settled in the handshake. With 0 the
  // system's default stays.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void flood(double seconds) {
  constexpr size_t kBytes = 100000;
  printf("Flood: %zu-byte frames at %d fps (%.0f Mb/s), %.0f s, one reading receiver\n", kBytes, kFps,
         double(kBytes) * 8 * kFps / 1e6, seconds);
  printf("%6s | %10s %10s | %8s | %8s\n", "idle", "RSS +peak", "RSS +end", "threads+", "reader fps");
  for (int idle : {0, 64, 300}) {
    Server server({});
    const uint16_t port = server.start();
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    const int rfd = connectLoopback(port, 0);
    std::thread reader([&] {
      std::vector<uint8_t> buf(1 << 16);
      while (!stop.load()) {
        const ssize_t n = recv(rfd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        bytes += uint64_t(n);
      }
    });
    std::vector<int> fds;
    for (int i = 0; i < idle; ++i) {
      // The small buffer fills soon, so data for a connection that does not read backs up on the
      // sending side, where the flood measures it.
      const int fd = connectLoopback(port, 4096);
      if (fd >= 0) fds.push_back(fd);
    }
    // Lets the connections settle, so the baselines below include them and the growth shown comes
    // from sending.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t rss0 = halvex_test::rssBytes();
    const int threads0 = halvex_test::countThreads();
    uint64_t rssPeak = rss0;
    int threadsPeak = threads0;
    const std::vector<uint8_t> frame(kBytes, 0x5A);
    const uint64_t b0 = bytes.load();
    const uint64_t t0 = nowNs();
    // Rounds down: 2.5 s gives 62 frames.
    const int frames = int(seconds * kFps);
    for (int f = 0; f < frames; ++f) {
      server.sendFrame(frame.data(), frame.size(), f % 25 == 0, uint64_t(f));
      rssPeak = std::max(rssPeak, halvex_test::rssBytes());
      threadsPeak = std::max(threadsPeak, halvex_test::countThreads());
      // This is the next frame's due time, so the loop also sleeps after the last one and 100
      // frames span 4 s, which a reader that keeps up shows as 25 fps.
      const uint64_t due = t0 + uint64_t(f + 1) * 1000000000ull / kFps;
      const uint64_t now = nowNs();
      if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    }
    const double fps = double(bytes.load() - b0) / double(kBytes + 24) / (double(nowNs() - t0) / 1e9);
    // Converted to double before subtracting, as the RSS at the end may be below the baseline.
    printf("%6d | %9.1fM %9.1fM | %+8d | %8.1f\n", idle, double(rssPeak - rss0) / 1048576.0,
           (double(halvex_test::rssBytes()) - double(rss0)) / 1048576.0, threadsPeak - threads0, fps);
    fflush(stdout);
    for (int fd : fds) close(fd);
    stop.store(true);
    // The reader may be blocked in recv, where it cannot see stop; shutdown wakes it. The
    // descriptor is closed only after the join, so its number cannot be reused while the reader
    // still holds it.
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
