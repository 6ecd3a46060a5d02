/*
 * Drives a StreamEngine through a case and then measures what came out of it and what it left
 * behind. FaultTest::SetUp runs one throwaway engine cycle and samples descriptors and threads
 * until they settle. A case then sends pictures through play, reads them back through receivers,
 * and ends the engine with destroyWithin. TearDown clears the process's fault knobs before it
 * compares the state with the baseline, so engines and receivers must be gone by then. Received
 * frames are judged by decoding them, and RawReceiver parses the wire format by hand.
 */
#include "tests/faults/support.h"

#include <sstream>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "platform/corevideo/cv_testing.h"
#include "platform/videotoolbox/vt_knobs.h"

namespace fs = std::filesystem;

namespace faults {

void submit(StreamEngine& engine, const Picture& p, const Render& r) {
  engine.submit(p.rgba.data(), p.rowBytes(), p.width, p.height, r.fps, r.colorspace, r.mbps, r.name, nullptr, 0,
                r.streamSize);
}

void play(StreamEngine& engine, const std::vector<Picture>& pictures, int n, const Render& r) {
  // An fps of 1.0 or less is paced as 25, one frame every 40 ms, though submit still hands the
  // engine the value as given.
  const auto interval = std::chrono::duration<double>(1.0 / (r.fps > 1.0 ? r.fps : 25.0));
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    // The index wraps: two pictures and n = 5 send 0, 1, 0, 1, 0. With n above 0 the vector must
    // not be empty, as the modulo would divide by zero.
    submit(engine, pictures[size_t(i) % pictures.size()], r);
    // These tests count frames: the next one must not find this one still
    // waiting, or the newest would win over it. A slow encoder (a sanitizer,
    // a loaded machine) stretches the interval instead.
    waitUntil([] { return halvex::vt::framesWaitingInAllSessions() == 0; }, 10000);
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    std::this_thread::sleep_until(next);
    // Time lost to a slow encoder is not caught up in a burst. At 40 ms per frame, a wait of 100
    // ms moves the base from 40 to 100, so the next frame is due at 140.
    next = std::max(next, std::chrono::steady_clock::now());
  }
}

uint64_t ptsMark() { return uint64_t(halvex_test::wallNow() * 1e6); }

// Strictly below the mark here and at or above it in framesFrom, so a frame stamped exactly at the
// mark is counted once, by framesFrom.
size_t framesBefore(const std::vector<ReceivedMessage>& ms, uint64_t mark) {
  size_t n = 0;
  for (const auto& m : ms) n += m.type == StreamEventType::Frame && m.pts < mark;
  return n;
}

size_t framesFrom(const std::vector<ReceivedMessage>& ms, uint64_t mark) {
  size_t n = 0;
  for (const auto& m : ms) n += m.type == StreamEventType::Frame && m.pts >= mark;
  return n;
}

// --- Log ---------------------------------------------------------------------------

std::string connectedLine(int fd) {
  const std::string head = "HALVEX: client connected (fd " + std::to_string(fd) + ") from ";
  // The peer's port is the system's choice: taken from the log once the
  // rest of the line is as it should be.
  auto isPeer = [](const std::string& p) {
    for (const char* host : {"127.0.0.1:", "[::1]:"}) {
      const size_t n = strlen(host);
      if (p.rfind(host, 0) == 0 && p.size() > n && p.size() <= n + 5 &&
          p.find_first_not_of("0123456789", n) == std::string::npos)
        return true;
    }
    return false;
  };
  std::string found;
  std::istringstream in(halvex_test::logText());
  // The last match wins, because the system reuses descriptor numbers and an earlier client may
  // have had the same one.
  for (std::string l; std::getline(in, l);)
    if (l.rfind(head, 0) == 0 && isPeer(l.substr(head.size()))) found = l;
  return found.empty() ? head + "127.0.0.1:PORT" : found;
}

bool isConnectedLine(const std::string& line) { return line.rfind("HALVEX: client connected (fd ", 0) == 0; }

std::vector<std::string> withoutAdverts(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) { return l.rfind("HALVEX: bonjour ", 0) == 0; });
  return lines;
}

// --- Process state -------------------------------------------------------------

ProcessState processState() {
  ProcessState s;
  s.fds = halvex_test::countFds();
  // Threads are summed by name, so equal names must match in number too; nameless ones are left
  // out.
  for (const auto& [name, n] : halvex_test::threadNames())
    if (!name.empty() && name != "halvex.worker") s.threads[name] += n;
  return s;
}

std::string ProcessState::describe() const {
  std::string d = std::to_string(fds) + " fds;";
  for (const auto& [name, n] : threads) d += " " + name + " x" + std::to_string(n);
  return d;
}

::testing::AssertionResult backTo(const ProcessState& base, int timeoutMs) {
  ProcessState now;
  if (waitUntil(
          [&] {
            // The sample lives outside the lambda so that the failure message shows the last state
            // compared.
            now = processState();
            return now.fds == base.fds && now.threads == base.threads;
          },
          timeoutMs))
    return ::testing::AssertionSuccess();
  std::string fdList;
  for (const auto& [fd, target] : halvex_test::fdTargets()) fdList += " " + std::to_string(fd) + "=" + target;
  return ::testing::AssertionFailure() << "before: " << base.describe() << "\nafter:  " << now.describe()
                                       << "\nfds:" << fdList;
}

void warmUp() {
  auto engine = std::make_unique<StreamEngine>();
  {
    // The receiver's scope ends before the engine is destroyed. The waits' results are dropped, so
    // a timeout here fails nothing by itself.
    TestReceiver r(engine->port());
    waitUntil([&] { return engine->hasClients(); });
    Render warm;
    warm.name = "Fault Warm-up";
    play(*engine, {movingPicture(320, 180, 0), movingPicture(320, 180, 1)}, 2, warm);
    r.waitFrames(2);
  }
  destroyWithin(engine);
}

void disarmAll() {
  halvex::cv::failNextPoolCreates(0);
  halvex::cv::failNextPoolAllocations(0);
  halvex::cv::limitPoolBuffers(0);
  halvex::vt::failNextSessionCreates(0, 0);
  halvex::vt::failNextEncodes(0, 0);
  halvex::vt::shapeNextOutputs(halvex::vt::OutputShape::encoderError, 0);
}

void FaultTest::SetUp() {
  warmUp();
  // Some of the warm-up goes after it (a DNS-SD watch closes its descriptor
  // on its queue): the baseline is a state that holds for a while.
  base = processState();
  // Two equal samples 50 ms apart end the loop. If none match within 20 rounds, about a second,
  // the last sample becomes the baseline.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const ProcessState now = processState();
    if (now.fds == base.fds && now.threads == base.threads) break;
    base = now;
  }
}

void FaultTest::TearDown() {
  disarmAll();
  EXPECT_TRUE(backTo(base));
}

void destroyWithin(std::unique_ptr<StreamEngine>& engine, int seconds) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // The caller's pointer is null from here on, so the engine has one owner, the helper thread.
  StreamEngine* e = engine.release();
  std::thread t([e, done] {
    delete e;
    std::lock_guard<std::mutex> lock(done->m);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->m);
  // The flag is the condition, so a teardown that finishes before this wait begins is not missed.
  if (!done->cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done->done; })) {
    fprintf(stderr, "engine teardown still running after %d s: hang\n", seconds);
    fflush(stderr);
    abort();
  }
  lock.unlock();
  // Joined so that the helper thread is not counted when the process state is compared later.
  t.join();
}

// --- Received streams --------------------------------------------------------

::testing::AssertionResult decodesWhole(const std::vector<ReceivedMessage>& ms, int width, int height) {
  std::string annexB;
  bool started = false;
  size_t frames = 0;
  for (const auto& m : ms) {
    if (m.type != StreamEventType::Frame) continue;
    // Frames ahead of the first keyframe lack their references and are not counted: two P-frames,
    // a keyframe and two more P-frames make 3.
    if (!started && !m.keyframe) continue;
    started = true;
    qzAppendAnnexB(m.payload.data(), m.payload.size(), annexB);
    ++frames;
  }
  if (!frames) return ::testing::AssertionFailure() << "no keyframe received";
  halvex_test::TempDir dir;
  const std::string in = dir.file("stream.hevc");
  halvex_test::writeFile(in, std::vector<uint8_t>(annexB.begin(), annexB.end()));
  const halvex_test::Decoded d = halvex_test::decode(in, width, height);
  if (!d.errors.empty()) return ::testing::AssertionFailure() << "ffmpeg: " << d.errors;
  // Catches pictures the decoder dropped without reporting an error.
  if (d.frames.size() != frames)
    return ::testing::AssertionFailure() << d.frames.size() << " pictures decoded of " << frames << " frames";
  return ::testing::AssertionSuccess();
}

// --- Raw receiver ------------------------------------------------------------

RawReceiver::RawReceiver(unsigned port, int rcvbuf) : fd(halvex_test::connectLoopback(uint16_t(port), true, rcvbuf)) {}

RawReceiver::~RawReceiver() { close(); }

bool RawReceiver::read(void* out, size_t n, int timeoutMs) {
  auto* p = static_cast<uint8_t*>(out);
  // One deadline covers all the partial reads. After a failure the bytes already taken are gone,
  // so the stream may stand in the middle of a message.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (n > 0) {
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                             .count());
    pollfd pf{fd, POLLIN, 0};
    if (left <= 0 || poll(&pf, 1, left) <= 0) return false;
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

// Least significant byte first: 01 02 00 00 gives 513.
static uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// On success the frame's payload is still unread: take *length bytes with read before calling
// again, or payload is parsed as a header. The timeout applies to each read, not to the whole
// call.
bool RawReceiver::readUpToFrame(uint32_t* length, int timeoutMs) {
  for (;;) {
    uint8_t head[8];
    if (!read(head, 4, timeoutMs)) return false;
    // Only the first four bytes of a connection can open a hello; later the same bytes would be a
    // message type.
    const bool hello = first && std::memcmp(head, "QZST", 4) == 0;
    first = false;
    if (hello) {
      // Overwrites the magic, so the JSON length is the second of these two words. With 16 bytes
      // of JSON the hello takes 4 + 8 + 16 = 28 bytes.
      if (!read(head, 8, timeoutMs)) return false;
      std::vector<uint8_t> json(le32(head + 4));
      if (!read(json.data(), json.size(), timeoutMs)) return false;
      continue;
    }
    if (!read(head + 4, 4, timeoutMs)) return false;
    const uint32_t type = le32(head), len = le32(head + 4);
    if (type == 1) {
      *length = len;
      return true;
    }
    // Besides frames only type 2 is accepted, with a body of up to 511 bytes; 512 counts as a
    // broken stream.
    if (type != 2 || len > 511) return false;
    std::vector<uint8_t> json(len);
    if (!read(json.data(), json.size(), timeoutMs)) return false;
  }
}

void RawReceiver::close() {
  if (fd >= 0) ::close(fd);
  // Makes a second close harmless: the destructor after close or reset must not close a number the
  // system has since given to another descriptor.
  fd = -1;
}

void RawReceiver::reset() {
  if (fd < 0) return;
  linger l{1, 0};
  // Must precede the close, which is when the option takes effect.
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

}  // namespace faults
