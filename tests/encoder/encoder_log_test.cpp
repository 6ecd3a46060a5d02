// The encoder's repeating log lines: at most five per process each. The
// counters live for the whole process, so each case counts on running in a
// process of its own (as ctest runs them) or after the other.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "encoder/encoder.h"
#include "platform/platform.h"
#include "platform/videotoolbox/vt_knobs.h"
#include "tests/encoder/support.h"

using namespace enc_test;

namespace {

std::unique_ptr<Encoder> makeEncoder(Encoder::Output output) {
  EncoderConfig config;
  config.width = 320;
  config.height = 180;
  return std::make_unique<Encoder>(config, std::move(output));
}

void submit(Encoder& e, int phase) {
  Picture p = movingPicture(320, 180, phase);
  e.submitFloatRGBA(p.rgba.data(), p.rowBytes(), p.width, p.height);
}

TEST(EncoderLog, SevenEncodeFailuresOverTwoEncodersWriteFiveLines) {
  Collector sink;
  auto a = makeEncoder([&](const uint8_t* d, size_t n, bool k, uint64_t t) { sink.add(d, n, k, t); });
  auto b = makeEncoder([&](const uint8_t* d, size_t n, bool k, uint64_t t) { sink.add(d, n, k, t); });
  ASSERT_TRUE(a->ok && b->ok);
  halvex::vt::failNextEncodes(7, kVTVideoEncoderMalfunctionErr);
  for (int i = 0; i < 4; ++i) submit(*a, i);
  for (int i = 0; i < 3; ++i) submit(*b, i);
  EXPECT_EQ(5, countLines(logText(), "HALVEX: EncodeFrame failed: -12912")) << logText();
  // A lost frame is still the last frame; the next encode works.
  EXPECT_TRUE(a->hasLastFrame());
  a->resubmitLast();
  ASSERT_TRUE(sink.waitFor(1));
  EXPECT_EQ(5, countLines(logText(), "EncodeFrame failed"));
  halvex::vt::failNextEncodes(0, 0);
}

// Two frames really dropped by the session (it is kept waiting in output,
// and each newer frame takes the waiting one's place) and five failed ones:
// five lines, nothing of them delivered.
TEST(EncoderLog, SevenFailedOutputsWriteFiveLinesAndDeliverNothing) {
  std::mutex m;
  std::condition_variable cv;
  bool hold = true, entered = false;
  Collector sink;
  auto e = makeEncoder([&](const uint8_t* d, size_t n, bool k, uint64_t t) {
    sink.add(d, n, k, t);
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  });
  ASSERT_TRUE(e->ok);
  const uint64_t start = halvex::vt::callbacksMade();  // earlier encoders are gone
  submit(*e, 0);
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  for (int i = 1; i <= 3; ++i) submit(*e, i);  // one waits, two give way
  {
    std::lock_guard<std::mutex> lock(m);
    hold = false;
    cv.notify_all();
  }
  ASSERT_TRUE(sink.waitFor(2));
  // Each failed frame is followed by a good one, so that nothing waits long
  // enough to be dropped and the good one tells that the failed one passed.
  for (int i = 0; i < 5; ++i) {
    halvex::vt::shapeNextOutputs(halvex::vt::OutputShape::encoderError, 1);
    // Frames 0-3 made four callbacks, each round before this two.
    const uint64_t before = start + 4 + 2 * uint64_t(i);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (halvex::vt::callbacksMade() < before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    submit(*e, 6 + 2 * i);
    // Taken and failed before the good one comes, which would replace it.
    while (halvex::vt::callbacksMade() < before + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    submit(*e, 7 + 2 * i);
    ASSERT_TRUE(sink.waitFor(3 + i));
  }
  e.reset();

  const std::string log = logText();
  EXPECT_EQ(5, countLines(log, "HALVEX: encode output: ")) << log;
  EXPECT_EQ(2, countLines(log, "HALVEX: encode output: status=0 sample=(nil) flags=2")) << log;
  EXPECT_EQ(3, countLines(log, "HALVEX: encode output: status=-12912 sample=(nil) flags=0")) << log;
  EXPECT_EQ(7u, sink.count());  // frames 0, 3 and the five good ones
}

}  // namespace
