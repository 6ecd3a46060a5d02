// Frame timestamps from a wall clock set anywhere, the whole process's
// CLOCK_REALTIME moved by an interposed clock_gettime: the encoder's pts
// stays a true count of microseconds since 2001, or 0 before it.
#include <dlfcn.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "encoder/encoder.h"
#include "tests/encoder/support.h"

namespace {
// Unix seconds the realtime clock reads; -1: the real clock.
std::atomic<long long> gFakeUnixSeconds{-1};
}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  using Real = int (*)(clockid_t, timespec*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  const long long fake = gFakeUnixSeconds.load();
  if (id == CLOCK_REALTIME && fake >= 0) {
    ts->tv_sec = time_t(fake);
    ts->tv_nsec = 0;
    return 0;
  }
  return real(id, ts);
}

using namespace enc_test;

TEST(EncoderPts, WallClockBefore2001GivesZeroNotAWrappedValue) {
  constexpr long long k2001 = 978307200;  // 1 January 2001, Unix seconds
  const struct Case {
    long long unixSeconds;
    uint64_t pts;
  } cases[] = {
      {0, 0},                                   // 1970
      {631152000, 0},                           // 1990
      {k2001 - 1, 0},                           // a second before
      {k2001, 0},                               // the epoch itself
      {k2001 + 1, 1000000},                     // a second after
      {1798761600, uint64_t(820454400) * 1000000},  // 2027
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "unix time " << c.unixSeconds);
    Collector sink;
    EncoderConfig config;
    config.width = 64;
    config.height = 64;
    config.fps = 25.0;
    config.colorspace = Colorspace::Rec709;
    config.bitrate = 2'000'000;
    auto e = std::make_unique<Encoder>(config, [&sink](const uint8_t* data, size_t size, bool key, uint64_t pts) {
      sink.add(data, size, key, pts);
    });
    ASSERT_TRUE(e->ok);
    Picture p = movingPicture(64, 64, 0);
    gFakeUnixSeconds.store(c.unixSeconds);
    e->submitFloatRGBA(p.rgba.data(), p.rowBytes(), p.width, p.height);
    gFakeUnixSeconds.store(-1);
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_EQ(sink.outputs()[0].pts, c.pts);
  }
}
