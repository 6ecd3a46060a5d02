// Shared by the fault tests: an engine fed with pictures, receivers that
// misbehave, the log, and what the process holds (descriptors, threads) so
// that a test can tell a leak from a clean teardown.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/stream_engine.h"
#include "tests/stream/receiver.h"
#include "tests/support/files.h"
#include "tests/support/log_watch.h"
#include "tests/support/pictures.h"
#include "tests/support/proc_figures.h"
#include "tests/support/wait.h"

namespace faults {

// Float RGBA, bottom row first, 16 bytes per pixel.
using halvex_test::Picture;
// Ramps with a bar that moves with phase: small P-frames.
inline Picture movingPicture(int width, int height, int phase) { return halvex_test::barPicture(width, height, phase); }
// Every sample random: frames near the bitrate's ceiling.
using halvex_test::noisePicture;

// What a render hands the engine besides the pixels.
struct Render {
  double fps = 25.0;
  int colorspace = 0;
  double mbps = 8.0;
  std::string name = "Fault Bay";
  int streamSize = 0;  // 0 Full, 1 Half, 2 Quarter
};
void submit(StreamEngine& engine, const Picture& p, const Render& r = {});
// n frames, cycling through pictures, one every 1/fps seconds.
void play(StreamEngine& engine, const std::vector<Picture>& pictures, int n, const Render& r = {});

// "HALVEX: client connected (fd N) from 127.0.0.1:PORT" as the log has it
// (the port is the system's), or with "PORT" when the log has no such line.
std::string connectedLine(int fd);
bool isConnectedLine(const std::string& line);
// Without the advertisement's lines, whose outcome depends on the machine.
std::vector<std::string> withoutAdverts(std::vector<std::string> lines);

using halvex_test::waitUntil;

// The engine's interval clock, moved by the test: StreamEngine(clock.source()).
class TestClock {
 public:
  std::function<double()> source() {
    return [this] { return now.load(); };
  }
  void advance(double seconds) { now.store(now.load() + seconds); }

 private:
  std::atomic<double> now{1000.0};
};

// The log file for HOME as it is at each call.
inline std::string logPath() { return halvex_test::logFilePath(); }
using halvex_test::readText;

// The log from construction on, so that a case sees only its own lines.
class LogMark : public halvex_test::LogWatch {
 public:
  // Lines containing fragment.
  int count(const std::string& fragment) const { return countLines(fragment); }
  bool waitFor(const std::string& fragment, int n = 1, int timeoutMs = 5000) const {
    return waitForLines(fragment, n, timeoutMs);
  }
};

// Descriptors and threads of this process. Dispatch workers are left out:
// they are a process-wide pool that shrinks on its own after seconds idle.
struct ProcessState {
  int fds = 0;
  std::map<std::string, int> threads;  // by name
  std::string describe() const;
};
ProcessState processState();
// Waits for the state to come back to base.
::testing::AssertionResult backTo(const ProcessState& base, int timeoutMs = 3000);
// One engine cycle with a receiver, so that the process-wide pools and the
// libraries' one-time state exist before a baseline is taken.
void warmUp();

// Disarms every fault knob of the platform stand-ins.
void disarmAll();

// Warms the process up and notes its state; after the case, with every
// local of it gone, the knobs are disarmed and the state must be back.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  ProcessState base;
};

// Destroys the engine; a teardown that takes longer than the limit is a
// hang, and the process aborts with a message rather than wait for ctest.
void destroyWithin(std::unique_ptr<StreamEngine>& engine, int seconds = 10);

// The port the engine listens on (it logs it; Server::port says it).
inline unsigned portOf(StreamEngine& e) { return e.port(); }

using halvex_test::framesOf;
using halvex_test::metadataCount;

// Frames come in order on a connection: once the frames submitted after a
// mark are in, whatever was sent before them is in too, so "nothing came
// through meanwhile" needs no quiet window. A submit stamps its frame's pts
// (wall-clock microseconds) before it returns; a mark is the same clock.
uint64_t ptsMark();
size_t framesBefore(const std::vector<ReceivedMessage>& ms, uint64_t mark);
size_t framesFrom(const std::vector<ReceivedMessage>& ms, uint64_t mark);
// Decodes the frames from the first keyframe on with ffmpeg: success when it
// has no complaint and every one of them comes out as a picture.
::testing::AssertionResult decodesWhole(const std::vector<ReceivedMessage>& ms, int width, int height);

// A receiver that connects, reads only what it is told to and goes away
// abruptly. rcvbuf > 0 shrinks its receive buffer before connecting.
class RawReceiver {
 public:
  explicit RawReceiver(unsigned port, int rcvbuf = 0);
  ~RawReceiver();
  RawReceiver(const RawReceiver&) = delete;
  RawReceiver& operator=(const RawReceiver&) = delete;
  bool connected() const { return fd >= 0; }
  int socketFd() const { return fd; }
  // Reads exactly n bytes; false on EOF, error or timeout.
  bool read(void* out, size_t n, int timeoutMs = 5000);
  // Reads whole messages until the header of a frame message; its length
  // field in *length. False on timeout or a broken stream.
  bool readUpToFrame(uint32_t* length, int timeoutMs = 5000);
  // Plain close (with unread bytes the kernel answers with a reset).
  void close();
  // SO_LINGER 0, then close: a reset at once.
  void reset();

 private:
  int fd = -1;
  bool first = true;
};

using halvex_test::socketInode;
using halvex_test::socketOpen;

}  // namespace faults
