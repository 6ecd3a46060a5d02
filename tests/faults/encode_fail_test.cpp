// Encodes failing under a running stream: the encode call refused, or the
// session reporting an error for a frame. Each has its own log line, written
// at most five times per process across encoders, so this binary holds one
// case for each and nothing else that could fail an encode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/videotoolbox/vt_knobs.h"
#include "tests/faults/support.h"

using namespace faults;
using namespace std::chrono_literals;

namespace {

using EncodeFails = FaultTest;

bool gotHello(TestReceiver& r) {
  return r.waitFor([](const auto& ms) { return !ms.empty() && ms[0].type == StreamEventType::Hello; });
}

// Each failed encode loses its frame and spends a keyframe request it
// carried; the stream goes on with the next frame, and a later request (or a
// new encoder) brings the keyframe that waiting receivers need.
TEST_F(EncodeFails, FramesAreLostFiveLinesAtMostAndTheStreamGoesOn) {
  // The engine's clock stands still: no idle refresh and no re-encode for a
  // joiner comes between the frames these cases count, however slow the
  // machine.
  TestClock clock;
  auto engine = std::make_unique<StreamEngine>(clock.source());
  const unsigned port = engine->port();
  std::vector<Picture> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(movingPicture(320, 180, i));
  const LogMark start;
  TestReceiver first(port);
  ASSERT_TRUE(start.waitFor("HALVEX: client connected (fd "));
  play(*engine, pictures, 5);
  ASSERT_TRUE(first.waitFrames(5));
  ASSERT_TRUE(start.waitFor("HALVEX: bonjour "));

  const LogMark log;
  // Joining during playback (right after a frame) only asks for a keyframe;
  // the request is spent by the first failed encode.
  play(*engine, pictures, 1);
  TestReceiver waiting(port);
  ASSERT_TRUE(gotHello(waiting));
  const int waitingFd = log.lastConnectedFd();
  engine->waitForConnects();  // its connect procedure has run
  halvex::vt::failNextEncodes(7, kVTVideoEncoderMalfunctionErr);
  play(*engine, pictures, 7);
  // The frame after them says when any of the seven would be in too.
  const uint64_t afterFailures = ptsMark();
  play(*engine, pictures, 1);
  ASSERT_TRUE(first.waitFor([&](const auto& ms) { return framesFrom(ms, afterFailures) == 1; }));
  EXPECT_EQ(first.frames(), 7u) << "a failed encode reached a receiver";
  EXPECT_EQ(waiting.frames(), 0u);
  EXPECT_FALSE(framesOf(first.messages())[6].keyframe) << "the keyframe request outlived the failed encodes";

  std::vector<std::string> expected = {connectedLine(waitingFd)};
  for (int i = 0; i < 5; ++i) expected.push_back("HALVEX: EncodeFrame failed: -12912");
  EXPECT_EQ(log.lines(), expected);

  // A new request works again and admits the waiting receiver, whose first
  // frame is one of those (none came before them).
  const uint64_t beforeAdmission = ptsMark();
  play(*engine, pictures, 1);
  TestReceiver joiner(port);
  ASSERT_TRUE(gotHello(joiner));
  expected.push_back(connectedLine(log.lastConnectedFd()));
  engine->waitForConnects();  // its connect procedure has run
  play(*engine, pictures, 3);
  for (TestReceiver* r : {&waiting, &joiner}) {
    ASSERT_TRUE(r->waitFrames(3));
    EXPECT_TRUE(framesOf(r->messages())[0].keyframe);
  }
  // The frame that admitted it reached the first receiver too (which frame
  // that is depends on how many the newest-frame rule let through).
  const auto firstFrames = framesOf(first.messages());
  const uint64_t admitted = framesOf(waiting.messages())[0].pts;
  EXPECT_GE(admitted, beforeAdmission) << "the waiting receiver got a frame before its keyframe request";
  EXPECT_TRUE(std::any_of(firstFrames.begin(), firstFrames.end(),
                          [&](const auto& f) { return f.pts == admitted && f.keyframe; }));

  // A new encoder (colour space change) shares the count: no more lines.
  Render pq;
  pq.colorspace = 1;
  halvex::vt::failNextEncodes(3, kVTVideoEncoderMalfunctionErr);
  play(*engine, pictures, 3, pq);
  expected.push_back("HALVEX: encoder 320x180 rec2100pq 8.0 Mb/s");
  play(*engine, pictures, 4, pq);
  // Its first frame to get through is its first keyframe.
  ASSERT_TRUE(joiner.waitFrames(7));
  const auto joinerFrames = framesOf(joiner.messages());
  EXPECT_TRUE(joinerFrames[3].keyframe);
  EXPECT_TRUE(log.waitFor("HALVEX: bonjour "));
  EXPECT_EQ(withoutAdverts(log.lines()), expected);

  destroyWithin(engine);
  for (TestReceiver* r : {&first, &waiting, &joiner}) {
    EXPECT_TRUE(r->waitClosed());
    EXPECT_EQ(r->error(), "");
    EXPECT_TRUE(decodesWhole(r->messages(), 320, 180));
  }
  EXPECT_GE(framesOf(first.messages()).size(), 5u + 1u + 1u + 1u + 3u + 4u);
}

// Frames the session reports as failed never reach a receiver; the ones
// after them do, and decode (the failed ones were never coded).
TEST_F(EncodeFails, OutputErrorsLoseTheirFramesFiveLinesAtMost) {
  // The engine's clock stands still: no idle refresh and no re-encode for a
  // joiner comes between the frames these cases count, however slow the
  // machine.
  TestClock clock;
  auto engine = std::make_unique<StreamEngine>(clock.source());
  std::vector<Picture> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(movingPicture(320, 180, i));
  const LogMark start;
  TestReceiver r(engine->port());
  ASSERT_TRUE(start.waitFor("HALVEX: client connected (fd "));
  play(*engine, pictures, 5);
  ASSERT_TRUE(r.waitFrames(5));
  ASSERT_TRUE(start.waitFor("HALVEX: bonjour "));
  const LogMark log;
  halvex::vt::shapeNextOutputs(halvex::vt::OutputShape::encoderError, 7);
  play(*engine, pictures, 7);
  // Once the three after them are in, any of the seven would be too.
  const uint64_t afterErrors = ptsMark();
  play(*engine, pictures, 3);
  ASSERT_TRUE(r.waitFor([&](const auto& ms) { return framesFrom(ms, afterErrors) == 3; }));
  EXPECT_EQ(r.frames(), 8u) << "a frame with an output error reached the receiver";
  EXPECT_EQ(log.lines(), std::vector<std::string>(5, "HALVEX: encode output: status=-12912 sample=(nil) flags=0"));

  destroyWithin(engine);
  EXPECT_TRUE(r.waitClosed());
  EXPECT_EQ(r.error(), "");
  EXPECT_TRUE(decodesWhole(r.messages(), 320, 180));
}

}  // namespace
