// Faults below the stream engine, driven end to end: a StreamEngine on its
// real port, real receivers, the x265-backed session and the CoreVideo pool
// with their fault knobs. Each case checks what receivers get, the exact log
// lines, bounded teardown, and descriptors and threads back to where they
// were before the engine.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>
#include <thread>

#include "platform/corevideo/cv_testing.h"
#include "platform/videotoolbox/vt_knobs.h"
#include "tests/faults/support.h"

using namespace faults;
using namespace std::chrono_literals;

namespace {

class EngineFaults : public FaultTest {
 protected:
  // Every advertisement attempt ends in one line, registered or not,
  // depending on the machine; later cases count on its having come.
  static bool advertised(const LogMark& log) { return log.waitFor("HALVEX: bonjour ", 1, 5000); }
};

// --- Encoder creation --------------------------------------------------------------

struct CreationFault {
  const char* name;
  void (*arm)(int n);
  const char* line;
};
void PrintTo(const CreationFault& f, std::ostream* os) { *os << f.name; }

const CreationFault kCreationFaults[] = {
    {"Pool", [](int n) { halvex::cv::failNextPoolCreates(n); }, "HALVEX: pixel buffer pool create failed"},
    {"Session", [](int n) { halvex::vt::failNextSessionCreates(n, kVTCouldNotFindVideoEncoderErr); },
     "HALVEX: VTCompressionSessionCreate failed: -12908"},
};

class EncoderCreation : public EngineFaults, public ::testing::WithParamInterface<CreationFault> {};

// While the encoder cannot be built every accepted frame says so twice and
// is lost; nothing is published, so a receiver that is there already hears
// nothing at all. The first frame after the fault builds it and publishes.
TEST_P(EncoderCreation, EachFrameLogsAndIsLostUntilTheFaultGoes) {
  const CreationFault& fault = GetParam();
  const LogMark log;
  TestClock clock;
  auto engine = std::make_unique<StreamEngine>(clock.source());
  const unsigned port = engine->port();
  ASSERT_NE(port, 0u);
  TestReceiver early(port);
  ASSERT_TRUE(early.connected());
  ASSERT_TRUE(log.waitFor("HALVEX: client connected (fd "));
  const int earlyFd = log.lastConnectedFd();

  const int kFailing = 3;
  fault.arm(kFailing);
  const Picture p = movingPicture(320, 180, 0);
  // A second apart: the same size is tried again only that often.
  for (int i = 0; i < kFailing; ++i) {
    submit(*engine, p);
    // The session is made off the render thread: its failure comes after.
    ASSERT_TRUE(log.waitFor("HALVEX: encoder creation failed (320x180)", i + 1));
    clock.advance(1.01);
  }
  TestReceiver late(port);
  ASSERT_TRUE(log.waitFor("HALVEX: client connected (fd ", 2));
  const int lateFd = log.lastConnectedFd();
  // Whatever the fault let through would come before the first frame after
  // it (its pts is checked below), and a publish would greet late with a
  // hello.
  EXPECT_TRUE(early.messages().empty());
  EXPECT_TRUE(late.messages().empty());

  std::vector<std::string> expected = {"HALVEX: listening on port " + std::to_string(port), connectedLine(earlyFd)};
  for (int i = 0; i < kFailing; ++i) {
    expected.push_back(fault.line);
    expected.push_back("HALVEX: encoder creation failed (320x180)");
  }
  expected.push_back(connectedLine(lateFd));
  EXPECT_EQ(log.lines(), expected);

  // The fault is spent: the next frame builds the encoder and publishes.
  const uint64_t afterFault = ptsMark();
  submit(*engine, p);
  expected.push_back("HALVEX: encoder 320x180 rec709 8.0 Mb/s");
  ASSERT_TRUE(early.waitFrames(1));
  ASSERT_TRUE(late.waitFrames(1));
  for (TestReceiver* r : {&early, &late}) {
    const auto ms = r->messages();
    ASSERT_GE(ms.size(), 2u);
    // Connected before the first publish: metadata, not a hello.
    EXPECT_EQ(ms[0].type, StreamEventType::Metadata);
    EXPECT_EQ(ms[0].meta.name, "Fault Bay");
    EXPECT_EQ(ms[0].meta.width, 320);
    EXPECT_EQ(ms[0].meta.height, 180);
    EXPECT_EQ(ms[1].type, StreamEventType::Frame);
    EXPECT_TRUE(ms[1].keyframe);
    EXPECT_GE(ms[1].pts, afterFault) << "a frame came through while the encoder could not be built";
  }
  std::vector<Picture> moving;
  for (int i = 1; i <= 5; ++i) moving.push_back(movingPicture(320, 180, i));
  play(*engine, moving, 5);
  ASSERT_TRUE(early.waitFrames(6));
  TestReceiver joiner(port);
  ASSERT_TRUE(joiner.waitFor([](const auto& ms) { return !ms.empty(); }));
  EXPECT_EQ(joiner.messages()[0].type, StreamEventType::Hello);
  EXPECT_TRUE(advertised(log));
  const std::vector<std::string> got = log.lines();
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + long(expected.size())), expected);
  EXPECT_EQ(log.count("encoder creation failed"), kFailing);
  EXPECT_EQ(log.count(fault.line), kFailing);

  destroyWithin(engine);
  for (TestReceiver* r : {&early, &late, &joiner}) {
    EXPECT_TRUE(r->waitClosed());
    EXPECT_EQ(r->error(), "");
  }
  // Six frames, and one more for each idle second, if the case took that long.
  EXPECT_GE(framesOf(early.messages()).size(), 6u);
  EXPECT_TRUE(decodesWhole(early.messages(), 320, 180));
}

INSTANTIATE_TEST_SUITE_P(Faults, EncoderCreation, ::testing::ValuesIn(kCreationFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A new size whose encoder cannot be built: the old encoder is gone, so the
// stream stands (no refresh, nothing for joiners but the old hello) until a
// frame gets its encoder, which publishes the new size with a keyframe.
TEST_F(EngineFaults, RebuildFailingMidStreamHoldsTheStreamUntilItWorks) {
  TestClock clock;
  auto engine = std::make_unique<StreamEngine>(clock.source());
  const unsigned port = engine->port();
  const LogMark start;
  TestReceiver r(port);
  ASSERT_TRUE(start.waitFor("HALVEX: client connected (fd "));
  std::vector<Picture> small, large;
  for (int i = 0; i < 3; ++i) {
    small.push_back(movingPicture(320, 180, i));
    large.push_back(movingPicture(640, 360, i));
  }
  play(*engine, small, 3);
  ASSERT_TRUE(r.waitFrames(3));
  ASSERT_TRUE(advertised(start));

  const LogMark log;
  halvex::vt::failNextSessionCreates(2, kVTAllocationFailedErr);
  for (int i = 0; i < 2; ++i) {
    play(*engine, {large[size_t(i)]}, 1);
    clock.advance(1.01);  // the next try of that size
  }
  TestReceiver joiner(port);
  ASSERT_TRUE(joiner.waitFor([](const auto& ms) { return !ms.empty(); }));
  // Past an idle second: with no encoder there is nothing to refresh.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(r.messages().size(), 4u);  // metadata, 3 frames
  const auto joined = joiner.messages();
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].type, StreamEventType::Hello);
  EXPECT_EQ(joined[0].meta.width, 320);

  play(*engine, large, 3);
  ASSERT_TRUE(r.waitFrames(6));
  ASSERT_TRUE(joiner.waitFrames(3));
  for (TestReceiver* rx : {&r, &joiner}) {
    const auto ms = rx->messages();
    const size_t at = rx == &r ? 4 : 1;
    ASSERT_GT(ms.size(), at + 1);
    EXPECT_EQ(ms[at].type, StreamEventType::Metadata);
    EXPECT_EQ(ms[at].meta.width, 640);
    EXPECT_EQ(ms[at].meta.height, 360);
    EXPECT_TRUE(ms[at + 1].keyframe);
    EXPECT_EQ(rx->error(), "");
  }
  const std::vector<std::string> session = {"HALVEX: VTCompressionSessionCreate failed: -12904",
                                            "HALVEX: encoder creation failed (640x360)"};
  std::vector<std::string> expected = session;
  expected.insert(expected.end(), session.begin(), session.end());
  expected.push_back(connectedLine(log.lastConnectedFd()));
  expected.push_back("HALVEX: encoder 640x360 rec709 8.0 Mb/s");
  EXPECT_EQ(withoutAdverts(log.lines()), expected);

  destroyWithin(engine);
  EXPECT_TRUE(r.waitClosed());
  EXPECT_TRUE(joiner.waitClosed());
  EXPECT_TRUE(decodesWhole(joiner.messages(), 640, 360));
}

// --- The pool running out ------------------------------------------------------------

struct PoolFault {
  const char* name;
  void (*arm)(int frames);
  void (*lift)();
};
void PrintTo(const PoolFault& f, std::ostream* os) { *os << f.name; }

const PoolFault kPoolFaults[] = {
    // Each request fails outright.
    {"AllocationsFail", [](int n) { halvex::cv::failNextPoolAllocations(n); },
     [] { halvex::cv::failNextPoolAllocations(0); }},
    // The encoder's last frame keeps the only buffer there is.
    {"CapReached", [](int) { halvex::cv::limitPoolBuffers(1); }, [] { halvex::cv::limitPoolBuffers(0); }},
};

class PoolRunsOut : public EngineFaults, public ::testing::WithParamInterface<PoolFault> {};

// Frames without a buffer are dropped without a word; the stream resumes
// with the buffers, and a keyframe asked for meanwhile (a receiver joining
// mid-outage) comes with the first frame after.
TEST_P(PoolRunsOut, FramesAreDroppedSilentlyAndTheStreamResumes) {
  const PoolFault& fault = GetParam();
  auto engine = std::make_unique<StreamEngine>();
  const unsigned port = engine->port();
  const LogMark start;
  TestReceiver first(port);
  ASSERT_TRUE(start.waitFor("HALVEX: client connected (fd "));
  std::vector<Picture> pictures;
  for (int i = 0; i < 6; ++i) pictures.push_back(movingPicture(320, 180, i));
  play(*engine, pictures, 5);
  ASSERT_TRUE(first.waitFrames(5));
  ASSERT_TRUE(advertised(start));

  const LogMark log;
  const int kDropped = 8;
  fault.arm(kDropped);
  play(*engine, pictures, kDropped / 2);
  TestReceiver joiner(port);  // playing: only a keyframe request
  ASSERT_TRUE(joiner.waitFor([](const auto& ms) { return !ms.empty(); }));
  play(*engine, pictures, kDropped - kDropped / 2);
  // Nothing logged but the joiner.
  ASSERT_TRUE(log.waitFor("HALVEX: client connected (fd "));
  EXPECT_EQ(log.lines(), std::vector<std::string>{connectedLine(log.lastConnectedFd())});

  // Once the frames after the outage are in, any dropped one that got
  // through would be in too.
  fault.lift();
  const uint64_t afterOutage = ptsMark();
  play(*engine, pictures, 5);
  ASSERT_TRUE(first.waitFor([&](const auto& ms) { return framesFrom(ms, afterOutage) == 5; }));
  ASSERT_TRUE(joiner.waitFor([&](const auto& ms) { return framesFrom(ms, afterOutage) == 5; }));
  EXPECT_EQ(first.frames(), 10u) << "a frame without a buffer reached a receiver";
  EXPECT_EQ(joiner.frames(), 5u) << "a frame without a buffer reached the joiner";
  const auto firstFrames = framesOf(first.messages());
  const auto joinerFrames = framesOf(joiner.messages());
  EXPECT_TRUE(firstFrames[5].keyframe);
  EXPECT_TRUE(joinerFrames[0].keyframe);
  EXPECT_EQ(joinerFrames[0].pts, firstFrames[5].pts);
  for (size_t i = 1; i < firstFrames.size(); ++i) EXPECT_GT(firstFrames[i].pts, firstFrames[i - 1].pts);
  EXPECT_EQ(log.lines().size(), 1u) << log.text();

  destroyWithin(engine);
  EXPECT_TRUE(first.waitClosed());
  EXPECT_TRUE(joiner.waitClosed());
  EXPECT_EQ(first.error(), "");
  EXPECT_EQ(joiner.error(), "");
  EXPECT_TRUE(decodesWhole(first.messages(), 320, 180));
  EXPECT_TRUE(decodesWhole(joiner.messages(), 320, 180));
}

INSTANTIATE_TEST_SUITE_P(Faults, PoolRunsOut, ::testing::ValuesIn(kPoolFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Sends failing mid-message ---------------------------------------------------

// A dead peer must cost the process nothing: a raised SIGPIPE would end it.
bool sigpipeWouldKill() {
  struct sigaction sa{};
  sigaction(SIGPIPE, nullptr, &sa);
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  return sa.sa_handler == SIG_DFL && !sigismember(&blocked, SIGPIPE);
}

int sendQueued(int fd) {
  int n = -1;
  ioctl(fd, SIOCOUTQ, &n);
  return n;
}

int bytesUnread(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// A receiver that stops reading in the middle of a large frame, its server
// side squeezed to a few kilobytes in flight so that the frame's send is
// still under way: 320x180 noise at 100 Mb/s is 40-80 KB a frame.
struct Stalled {
  RawReceiver socket;
  int serverFd = -1;
  unsigned long inode = 0;
  uint32_t frameLength = 0;

  Stalled(unsigned port, const LogMark& log, int connectedBefore) : socket(port, 4096) {
    if (!log.waitFor("HALVEX: client connected (fd ", connectedBefore + 1)) return;
    serverFd = log.lastConnectedFd();
    inode = socketInode(serverFd);
    const int small = 4096;
    setsockopt(serverFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  // After the frame has been submitted: reads its header and a little of it.
  ::testing::AssertionResult stallInFrame() {
    if (!socket.connected() || inode == 0) return ::testing::AssertionFailure() << "no connection";
    if (!socket.readUpToFrame(&frameLength)) return ::testing::AssertionFailure() << "no frame header";
    uint8_t some[100];
    if (!socket.read(some, sizeof some)) return ::testing::AssertionFailure() << "no frame body";
    // What has left the server's send call: read, waiting here, queued there.
    size_t left = 0;
    waitUntil([&] {
      const size_t now = 8 + sizeof some + size_t(bytesUnread(fd())) + size_t(sendQueued(serverFd));
      const bool settled = now == left;
      left = now;
      return settled;
    });
    if (left >= size_t(frameLength) + 8)
      return ::testing::AssertionFailure() << "the whole frame (" << frameLength << " bytes) already left the sender";
    return ::testing::AssertionSuccess() << left << " of " << frameLength + 8 << " bytes sent";
  }
  int fd() const { return socket.socketFd(); }
};

const Render kBig = [] {
  Render r;
  r.mbps = 100;
  // Noise at this rate costs x265 40-60 ms a frame, several times that on a
  // loaded machine (its workers run at nice 10): at a pace it keeps, no newer
  // frame takes a waiting one's place.
  r.fps = 5;
  return r;
}();

std::vector<Picture> noisePictures() {
  std::vector<Picture> out;
  for (uint32_t i = 1; i <= 3; ++i) out.push_back(noisePicture(320, 180, i));
  return out;
}

void expectSameFrames(const std::vector<ReceivedMessage>& a, const std::vector<ReceivedMessage>& b) {
  const auto fa = framesOf(a), fb = framesOf(b);
  ASSERT_EQ(fa.size(), fb.size());
  for (size_t i = 0; i < fa.size(); ++i) {
    EXPECT_EQ(fa[i].pts, fb[i].pts) << i;
    EXPECT_EQ(fa[i].keyframe, fb[i].keyframe) << i;
    EXPECT_TRUE(fa[i].payload == fb[i].payload) << i;
    if (i > 0) {
      EXPECT_GT(fa[i].pts, fa[i - 1].pts) << i;
    }
  }
}

struct PeerFault {
  const char* name;
  void (*leave)(RawReceiver&);
};
void PrintTo(const PeerFault& f, std::ostream* os) { *os << f.name; }

const PeerFault kPeerFaults[] = {
    // The app quits: unread bytes make the peer's kernel answer with a reset.
    {"Close", [](RawReceiver& r) { r.close(); }},
    // An abortive close.
    {"Reset", [](RawReceiver& r) { r.reset(); }},
};

class SendFails : public EngineFaults, public ::testing::WithParamInterface<PeerFault> {};

// The receiver that goes away mid-frame is dropped with one line that says
// it was reset, and its socket closed; the others get every frame whole; no
// SIGPIPE.
TEST_P(SendFails, PeerLeavingMidFrameIsDroppedWithOneLine) {
  ASSERT_TRUE(sigpipeWouldKill());
  auto engine = std::make_unique<StreamEngine>();
  const unsigned port = engine->port();
  const LogMark log;
  TestReceiver a(port), b(port);
  ASSERT_TRUE(log.waitFor("HALVEX: client connected (fd ", 2));
  Stalled c(port, log, 2);
  const std::vector<Picture> noise = noisePictures();

  submit(*engine, noise[0], kBig);
  EXPECT_TRUE(c.stallInFrame());
  GetParam().leave(c.socket);
  const int kMore = 15;
  play(*engine, noise, kMore, kBig);
  ASSERT_TRUE(a.waitFrames(kMore + 1));
  ASSERT_TRUE(b.waitFrames(kMore + 1));
  EXPECT_TRUE(waitUntil([&] { return !socketOpen(c.inode); })) << "the server still holds the dead peer's socket";
  EXPECT_TRUE(engine->hasClients());

  // Three receivers, the encoder, and the one that went, once.
  const std::vector<std::string> got = withoutAdverts(log.lines());
  ASSERT_EQ(got.size(), 5u) << log.text();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(isConnectedLine(got[size_t(i)])) << got[size_t(i)];
  EXPECT_EQ(got[3], "HALVEX: encoder 320x180 rec709 100.0 Mb/s");
  const std::string stalledFd = got[2].substr(got[2].find("(fd ") + 4, got[2].find(')') - got[2].find("(fd ") - 4);
  EXPECT_EQ(got[4].rfind("HALVEX: client gone: reset (fd " + stalledFd + ", 127.0.0.1:", 0), 0u) << got[4];

  destroyWithin(engine);
  EXPECT_TRUE(a.waitClosed());
  EXPECT_TRUE(b.waitClosed());
  EXPECT_EQ(a.error(), "");
  EXPECT_EQ(b.error(), "");
  expectSameFrames(a.messages(), b.messages());
  EXPECT_GE(framesOf(a.messages()).size(), size_t(kMore + 1));
  EXPECT_TRUE(decodesWhole(a.messages(), 320, 180));
}

INSTANTIATE_TEST_SUITE_P(Faults, SendFails, ::testing::ValuesIn(kPeerFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Teardown shuts the stalled peer's socket down under a send that is still
// writing a frame: the send returns, the next write meets a shut socket
// (EPIPE, SIGPIPE unless asked not to), and the engine goes in bounded time.
TEST_F(EngineFaults, TeardownUnderAHalfSentFrame) {
  ASSERT_TRUE(sigpipeWouldKill());
  auto engine = std::make_unique<StreamEngine>();
  const unsigned port = engine->port();
  const LogMark log;
  TestReceiver a(port);
  ASSERT_TRUE(log.waitFor("HALVEX: client connected (fd "));
  Stalled c(port, log, 1);
  const std::vector<Picture> noise = noisePictures();
  submit(*engine, noise[0], kBig);
  EXPECT_TRUE(c.stallInFrame());
  play(*engine, noise, 5, kBig);  // more queued behind the stalled frame
  ASSERT_TRUE(a.waitFrames(6));

  destroyWithin(engine);
  EXPECT_TRUE(a.waitClosed());
  EXPECT_EQ(a.error(), "");
  EXPECT_TRUE(waitUntil([&] { return !socketOpen(c.inode); }));
  // The peer sees the rest of what was sent, then the end.
  std::vector<uint8_t> rest(c.frameLength);
  EXPECT_FALSE(c.socket.read(rest.data(), rest.size(), 2000));
  const std::vector<std::string> got = withoutAdverts(log.lines());
  // Neither had gone: both go with the stream.
  ASSERT_EQ(got.size(), 5u) << log.text();
  EXPECT_TRUE(isConnectedLine(got[0]));
  EXPECT_TRUE(isConnectedLine(got[1]));
  EXPECT_EQ(got[2], "HALVEX: encoder 320x180 rec709 100.0 Mb/s");
  EXPECT_EQ(got[3].rfind("HALVEX: client gone: server stopped (fd ", 0), 0u) << got[3];
  EXPECT_EQ(got[4].rfind("HALVEX: client gone: server stopped (fd ", 0), 0u) << got[4];
}

}  // namespace

// --- Failures that would repeat with every frame -----------------------------------

namespace {

// A creation that keeps failing is tried once a second for one size and colour
// space, at once for another; its line is written five times per process.
TEST_F(EngineFaults, FailingCreationIsRetriedOnceASecondAndLoggedFiveTimes) {
  TestClock clock;
  const LogMark start;
  auto engine = std::make_unique<StreamEngine>(clock.source());
  TestReceiver r(engine->port());
  ASSERT_TRUE(start.waitFor("HALVEX: client connected (fd "));
  const LogMark log;
  halvex::cv::failNextPoolCreates(1000);
  const Picture p = movingPicture(320, 180, 0);
  // 40 renders at 4 per second: ten tries.
  for (int i = 0; i < 40; ++i) {
    submit(*engine, p);
    clock.advance(0.25);
  }
  EXPECT_EQ(engine->counters().encoderBuildsFailed, 10u);
  EXPECT_EQ(engine->counters().framesDropped, 40u);
  EXPECT_EQ(log.count("HALVEX: encoder creation failed (320x180)"), 5);
  // Another colour space is another encoder: tried at once.
  Render pq;
  pq.colorspace = 1;
  submit(*engine, p, pq);
  EXPECT_EQ(engine->counters().encoderBuildsFailed, 11u);

  halvex::cv::failNextPoolCreates(0);
  submit(*engine, p, pq);  // within its second: not tried
  EXPECT_EQ(engine->counters().encoderBuildsFailed, 11u);
  EXPECT_EQ(engine->counters().encodersBuilt, 0u);
  EXPECT_EQ(log.count("HALVEX: encoder "), 5);
  clock.advance(1.0);
  submit(*engine, p, pq);
  ASSERT_TRUE(r.waitFrames(1));
  EXPECT_EQ(engine->counters().encodersBuilt, 1u);
  EXPECT_EQ(engine->counters().framesSubmitted, 43u);
  EXPECT_EQ(engine->counters().framesDropped, 42u);
  EXPECT_EQ(log.count("HALVEX: encoder 320x180 rec2100pq 8.0 Mb/s"), 1);
  const auto ms = r.messages();
  EXPECT_EQ(metadataCount(ms), 1u);
  EXPECT_EQ(ms[0].meta.colorspace, "rec2100pq");

  destroyWithin(engine);
  EXPECT_TRUE(r.waitClosed());
}

// The hold after a failure is for that encoder only: another Stream Size of
// the same frame is another encoder, tried at once.
TEST_F(EngineFaults, AFailedStreamSizeDoesNotHoldBackAnother) {
  TestClock clock;
  const LogMark start;
  auto engine = std::make_unique<StreamEngine>(clock.source());
  TestReceiver r(engine->port());
  ASSERT_TRUE(start.waitFor("HALVEX: client connected (fd "));
  const Picture p = movingPicture(320, 180, 0);
  halvex::cv::failNextPoolCreates(1);
  Render half;
  half.streamSize = 1;
  submit(*engine, p, half);
  EXPECT_EQ(engine->counters().encoderBuildsFailed, 1u);
  submit(*engine, p);  // Full, within the failed one's second
  ASSERT_TRUE(r.waitFrames(1));
  EXPECT_EQ(engine->counters().encoderBuildsFailed, 1u);
  EXPECT_EQ(engine->counters().encodersBuilt, 1u);
  EXPECT_EQ(r.messages()[0].meta.width, 320);
  destroyWithin(engine);
  EXPECT_TRUE(r.waitClosed());
}

// Wider than the encoder takes: refused before any encoder or metadata, with
// one line however often it comes; the next frame that fits streams.
TEST_F(EngineFaults, FramesWiderThanTheEncoderTakesAreRefusedBeforeAnything) {
  const LogMark start;
  auto engine = std::make_unique<StreamEngine>();
  TestReceiver r(engine->port());
  ASSERT_TRUE(start.waitFor("HALVEX: client connected (fd "));
  const LogMark log;
  const Picture wide = movingPicture(kQZMaxFrameWidth + 1, 8, 0);
  for (int i = 0; i < 3; ++i) submit(*engine, wide);
  submit(*engine, movingPicture(320, 180, 0));
  ASSERT_TRUE(r.waitFrames(1));
  const auto ms = r.messages();
  ASSERT_GE(ms.size(), 2u);
  EXPECT_EQ(ms[0].type, StreamEventType::Metadata);
  EXPECT_EQ(ms[0].meta.width, 320);
  EXPECT_EQ(metadataCount(ms), 1u);
  const std::vector<std::string> expected = {"HALVEX: frame 8193x8 refused: the encoder takes at most 8192 wide",
                                             "HALVEX: encoder 320x180 rec709 8.0 Mb/s"};
  EXPECT_EQ(withoutAdverts(log.lines()), expected);
  destroyWithin(engine);
  EXPECT_TRUE(r.waitClosed());
}

// --- Intervals on the engine's clock -----------------------------------------------

// The size hold counts on the engine's clock, whatever the wall clock does.
TEST_F(EngineFaults, SizeHoldCountsOnTheEngineClock) {
  TestClock clock;
  const LogMark start;
  auto engine = std::make_unique<StreamEngine>(clock.source());
  TestReceiver r(engine->port());
  ASSERT_TRUE(start.waitFor("HALVEX: client connected (fd "));
  const LogMark log;
  submit(*engine, movingPicture(640, 360, 0));
  ASSERT_TRUE(r.waitFrames(1));
  clock.advance(2.9);
  submit(*engine, movingPicture(320, 180, 1));  // held
  clock.advance(0.2);
  submit(*engine, movingPicture(320, 180, 2));
  ASSERT_TRUE(r.waitFrames(2));
  const auto ms = r.messages();
  ASSERT_EQ(metadataCount(ms), 2u);
  EXPECT_EQ(withoutAdverts(log.lines()),
            (std::vector<std::string>{"HALVEX: encoder 640x360 rec709 8.0 Mb/s",
                                      "HALVEX: adopting new stream size 320x180 (was 640x360)",
                                      "HALVEX: encoder 320x180 rec709 8.0 Mb/s"}));
  EXPECT_EQ(engine->counters().framesSubmitted, 3u);
  EXPECT_EQ(engine->counters().framesDropped, 1u);
  EXPECT_EQ(engine->counters().encodersBuilt, 2u);
  destroyWithin(engine);
  EXPECT_TRUE(r.waitClosed());
}

// The idle refresh and the connect rule count on the engine's clock; the pts
// stay on the wall clock, which receivers use for latency.
TEST_F(EngineFaults, IdleRefreshAndConnectRuleCountOnTheEngineClock) {
  TestClock clock;
  auto engine = std::make_unique<StreamEngine>(clock.source());
  const unsigned port = engine->port();
  TestReceiver r(port);
  ASSERT_TRUE(waitUntil([&] { return engine->hasClients(); }));
  submit(*engine, movingPicture(320, 180, 0));
  ASSERT_TRUE(r.waitFrames(1));
  // Longer than a timer tick of real time with the engine's clock standing:
  // no refresh, and a joiner at 0.4 s gets only the keyframe request.
  clock.advance(0.4);
  TestReceiver early(port);
  ASSERT_TRUE(early.waitFor([](const auto& ms) { return !ms.empty(); }));
  // The first receiver came before any encoder: nothing to force then.
  ASSERT_TRUE(waitUntil([&] { return engine->counters().keyframesForced == 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(r.frames(), 1u);
  EXPECT_EQ(early.frames(), 0u);
  // At 0.6 s a joiner gets the current picture at once.
  clock.advance(0.2);
  TestReceiver late(port);
  ASSERT_TRUE(late.waitFrames(1));
  EXPECT_TRUE(framesOf(late.messages())[0].keyframe);
  EXPECT_EQ(engine->counters().keyframesForced, 2u);
  ASSERT_TRUE(r.waitFrames(2));
  // Past 1 s the next tick refreshes.
  clock.advance(0.5);
  ASSERT_TRUE(r.waitFrames(3));
  const double wall = CFAbsoluteTimeGetCurrent();
  for (const auto& f : framesOf(r.messages())) EXPECT_NEAR(double(f.pts) / 1e6, wall, 60.0);
  destroyWithin(engine);
  EXPECT_TRUE(r.waitClosed());
}

// Receivers are told the rate the encoder runs at: never 0 or negative.
TEST_F(EngineFaults, PublishedFrameRateIsTheEncodersRate) {
  auto engine = std::make_unique<StreamEngine>();
  TestReceiver r(engine->port());
  ASSERT_TRUE(waitUntil([&] { return engine->hasClients(); }));
  int n = 0;
  for (double fps : {0.0, -25.0, 1.0, 30.0}) {
    Render rate;
    rate.fps = fps;
    rate.name = "Rate " + std::to_string(n++);  // a new key each time
    submit(*engine, movingPicture(320, 180, n), rate);
    // Each key published before the next frame changes it again.
    ASSERT_TRUE(r.waitFor([&](const auto& ms) { return metadataCount(ms) >= size_t(n); }));
  }
  ASSERT_TRUE(r.waitFor([](const auto& ms) { return metadataCount(ms) >= 4; }));
  std::vector<double> rates;
  for (const auto& m : r.messages())
    if (m.type == StreamEventType::Metadata) rates.push_back(m.meta.fps);
  EXPECT_EQ(rates, (std::vector<double>{24.0, 24.0, 24.0, 30.0}));
  destroyWithin(engine);
  EXPECT_TRUE(r.waitClosed());
}

}  // namespace
