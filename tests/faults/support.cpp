#include "tests/faults/support.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "platform/videotoolbox/vt_testing.h"

namespace fs = std::filesystem;

namespace faults {

// --- Pictures ------------------------------------------------------------------

static void put(Picture& p, int x, int rowFromTop, float r, float g, float b) {
  float* px = p.rgba.data() + (size_t(p.height - 1 - rowFromTop) * p.width + x) * 4;
  px[0] = r;
  px[1] = g;
  px[2] = b;
  px[3] = 1.0f;
}

Picture movingPicture(int width, int height, int phase) {
  Picture p{width, height, std::vector<float>(size_t(width) * height * 4)};
  const int bar = (phase * 7) % width;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool inBar = x >= bar && x < bar + width / 10;
      put(p, x, y, inBar ? 0.9f : float(x) / width, float(y) / height, inBar ? 0.1f : 0.5f);
    }
  return p;
}

Picture noisePicture(int width, int height, uint32_t seed) {
  Picture p{width, height, std::vector<float>(size_t(width) * height * 4)};
  std::minstd_rand rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = (i % 4 == 3) ? 1.0f : u(rng);
  return p;
}

void submit(StreamEngine& engine, const Picture& p, const Render& r) {
  engine.submit(p.rgba.data(), p.rowBytes(), p.width, p.height, r.fps, r.colorspace, r.mbps, r.name);
}

void play(StreamEngine& engine, const std::vector<Picture>& pictures, int n, const Render& r) {
  const auto interval = std::chrono::duration<double>(1.0 / (r.fps > 1.0 ? r.fps : 25.0));
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    submit(engine, pictures[size_t(i) % pictures.size()], r);
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    std::this_thread::sleep_until(next);
  }
}

bool waitUntil(const std::function<bool()>& cond, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// --- Log ---------------------------------------------------------------------------

std::string logPath() {
  const char* state = getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/halvex/HalvexOFX.log";
  const char* home = getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.local/state/halvex/HalvexOFX.log";
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

LogMark::LogMark() : offset(readText(logPath()).size()) {}

std::string LogMark::text() const {
  const std::string all = readText(logPath());
  return offset < all.size() ? all.substr(offset) : std::string();
}

std::vector<std::string> LogMark::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string connectedLine(int fd) { return "HALVEX: client connected (fd " + std::to_string(fd) + ")"; }

bool isConnectedLine(const std::string& line) { return line.rfind("HALVEX: client connected (fd ", 0) == 0; }

std::vector<std::string> withoutAdverts(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) { return l.rfind("HALVEX: bonjour ", 0) == 0; });
  return lines;
}

int LogMark::count(const std::string& fragment) const {
  std::istringstream in(text());
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(fragment) != std::string::npos;
  return n;
}

bool LogMark::waitFor(const std::string& fragment, int n, int timeoutMs) const {
  return waitUntil([&] { return count(fragment) >= n; }, timeoutMs);
}

int LogMark::lastConnectedFd() const {
  const std::string t = text();
  const std::string key = "HALVEX: client connected (fd ";
  const size_t at = t.rfind(key);
  return at == std::string::npos ? -1 : atoi(t.c_str() + at + key.size());
}

// --- Process state -------------------------------------------------------------

static std::vector<std::string> entries(const char* dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir);
  if (!d) return out;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::strcmp(dir, "/proc/self/fd") == 0 && atoi(e->d_name) == own) continue;
    out.push_back(e->d_name);
  }
  closedir(d);
  return out;
}

ProcessState processState() {
  ProcessState s;
  s.fds = int(entries("/proc/self/fd").size());
  for (const std::string& tid : entries("/proc/self/task")) {
    std::string name = readText("/proc/self/task/" + tid + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.empty() || name == "halvex.worker") continue;
    ++s.threads[name];
  }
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
            now = processState();
            return now.fds == base.fds && now.threads == base.threads;
          },
          timeoutMs))
    return ::testing::AssertionSuccess();
  std::string fdList;
  for (const std::string& n : entries("/proc/self/fd")) {
    char target[256] = {};
    const ssize_t len = readlink(("/proc/self/fd/" + n).c_str(), target, sizeof target - 1);
    fdList += " " + n + "=" + (len > 0 ? std::string(target, size_t(len)) : "?");
  }
  return ::testing::AssertionFailure() << "before: " << base.describe() << "\nafter:  " << now.describe()
                                       << "\nfds:" << fdList;
}

void warmUp() {
  auto engine = std::make_unique<StreamEngine>();
  {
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
  StreamEngine* e = engine.release();
  std::thread t([e, done] {
    delete e;
    std::lock_guard<std::mutex> lock(done->m);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->m);
  if (!done->cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done->done; })) {
    fprintf(stderr, "engine teardown still running after %d s: hang\n", seconds);
    fflush(stderr);
    abort();
  }
  lock.unlock();
  t.join();
}

// --- Received streams --------------------------------------------------------

std::vector<ReceivedMessage> framesOf(const std::vector<ReceivedMessage>& ms) {
  std::vector<ReceivedMessage> out;
  for (const auto& m : ms)
    if (m.type == StreamEventType::Frame) out.push_back(m);
  return out;
}

size_t metadataCount(const std::vector<ReceivedMessage>& ms) {
  size_t n = 0;
  for (const auto& m : ms) n += m.type != StreamEventType::Frame;
  return n;
}

static std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

::testing::AssertionResult decodesWhole(const std::vector<ReceivedMessage>& ms, int width, int height) {
  std::string annexB;
  bool started = false;
  size_t frames = 0;
  for (const auto& m : ms) {
    if (m.type != StreamEventType::Frame) continue;
    if (!started && !m.keyframe) continue;
    started = true;
    qzAppendAnnexB(m.payload.data(), m.payload.size(), annexB);
    ++frames;
  }
  if (!frames) return ::testing::AssertionFailure() << "no keyframe received";
  char tmpl[] = "/tmp/halvex-faults-decode-XXXXXX";
  if (!mkdtemp(tmpl)) return ::testing::AssertionFailure() << "cannot make a temporary folder";
  const fs::path dir = tmpl, in = dir / "stream.hevc", out = dir / "stream.yuv";
  std::ofstream(in, std::ios::binary) << annexB;
  std::string err = run("ffmpeg -nostdin -v error -y -i " + in.string() + " -f rawvideo -pix_fmt yuv420p10le " +
                        out.string() + " 2>&1");
  const size_t frameBytes = size_t(width) * height * 3;  // 1.5 samples of 2 bytes per pixel
  std::error_code ec;
  const size_t size = fs::exists(out) ? fs::file_size(out, ec) : 0;
  fs::remove_all(dir, ec);
  if (!err.empty()) return ::testing::AssertionFailure() << "ffmpeg: " << err;
  if (size != frames * frameBytes)
    return ::testing::AssertionFailure() << size / frameBytes << " pictures decoded of " << frames << " frames";
  return ::testing::AssertionSuccess();
}

// --- Raw receiver ------------------------------------------------------------

RawReceiver::RawReceiver(unsigned port, int rcvbuf) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
}

RawReceiver::~RawReceiver() { close(); }

bool RawReceiver::read(void* out, size_t n, int timeoutMs) {
  auto* p = static_cast<uint8_t*>(out);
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

static uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool RawReceiver::readUpToFrame(uint32_t* length, int timeoutMs) {
  for (;;) {
    uint8_t head[8];
    if (!read(head, 4, timeoutMs)) return false;
    const bool hello = first && std::memcmp(head, "QZST", 4) == 0;
    first = false;
    if (hello) {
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
    if (type != 2 || len > 511) return false;
    std::vector<uint8_t> json(len);
    if (!read(json.data(), json.size(), timeoutMs)) return false;
  }
}

void RawReceiver::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void RawReceiver::reset() {
  if (fd < 0) return;
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

unsigned long socketInode(int fd) {
  char target[64] = {};
  const ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  unsigned long inode = 0;
  if (len > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) return inode;
  return 0;
}

bool socketOpen(unsigned long inode) {
  for (const std::string& n : entries("/proc/self/fd"))
    if (socketInode(atoi(n.c_str())) == inode) return true;
  return false;
}

}  // namespace faults
