// DNS-SD while the daemon goes away and comes back: each test process has a
// bus and an avahi-daemon of its own, so these run beside everything else.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "server/server.h"
#include "tests/server/avahi_env.h"
#include "tests/server/dnssd_check.h"
#include "tests/server/support.h"

using namespace halvex_test;

namespace {

using Clock = std::chrono::steady_clock;

class OwnDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!privateAvahiEnv().skipReason.empty())
      GTEST_SKIP() << "no avahi-daemon of our own: " << privateAvahiEnv().skipReason;
  }
  // The next test in this process finds the daemon running.
  void TearDown() override {
    if (privateAvahiEnv().skipReason.empty()) privateAvahiEnv().script("start-avahi");
  }
  static void stopDaemon() { ASSERT_EQ(privateAvahiEnv().script("stop-avahi"), 0); }
  static void startDaemon() { ASSERT_EQ(privateAvahiEnv().script("start-avahi"), 0); }
};

std::string notRunning(uint16_t port) {
  return "HALVEX: bonjour register failed: the DNS-SD daemon is not running: start avahi-daemon, or open "
         "the stream by address HOST:" + std::to_string(port) + " (DNS-SD error -65563)\n";
}

long msSince(Clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

}  // namespace

// No daemon at the first publish: registered once it is up, with no
// further publish.
TEST_F(OwnDaemon, RegistersAsSoonAsTheDaemonIsUp) {
  const LogMark log;
  stopDaemon();
  Server s({});
  const uint16_t port = s.start();
  const std::string name = uniqueName("late");
  s.publish(name, 1920, 1080, 25.0, "rec709");
  EXPECT_TRUE(log.waitFor(notRunning(port), 1, 10000)) << log.text();

  startDaemon();
  const auto back = Clock::now();
  EXPECT_TRUE(log.waitFor(registeredLine(name, port), 1, 15000)) << log.text();
  std::vector<BrowsedService> seen;
  EXPECT_TRUE(visibleWith(name, port, "1920", "1080", "rec709", &seen)) << describe(seen);
  printf("found %ld ms after the daemon was back\n", msSince(back));
}

// A daemon restart under a running stream (an upgrade, a crash): found
// again within seconds, with nothing done on the stream, whose receivers
// go on.
TEST_F(OwnDaemon, RestartUnderARunningStreamIsFoundAgain) {
  const LogMark log;
  Server s({});
  const uint16_t port = s.start();
  const std::string name = uniqueName("restart");
  s.publish(name, 1920, 1080, 25.0, "rec2100hlg");
  ASSERT_TRUE(log.waitFor(registeredLine(name, port), 1, 10000)) << log.text();
  std::vector<BrowsedService> seen;
  ASSERT_TRUE(visibleWith(name, port, "1920", "1080", "rec2100hlg", &seen)) << describe(seen);
  Receiver r(port);
  auto m = r.next();
  ASSERT_TRUE(m) << r.error();
  EXPECT_EQ(m->kind, Message::Hello);

  stopDaemon();
  // Learnt from the registration itself, not from a publish.
  EXPECT_TRUE(log.waitFor(notRunning(port), 1, 10000)) << log.text();
  startDaemon();
  const auto back = Clock::now();
  EXPECT_TRUE(log.waitFor(registeredLine(name, port), 2, 15000)) << log.text();
  EXPECT_TRUE(visibleWith(name, port, "1920", "1080", "rec2100hlg", &seen)) << describe(seen);
  printf("found %ld ms after the daemon was back\n", msSince(back));

  const std::vector<uint8_t> payload = framePayload(3, 200);
  s.sendFrame(payload.data(), payload.size(), true, 3);
  m = r.next();
  ASSERT_TRUE(m) << r.error();
  EXPECT_EQ(m->payload, payload);

  // And the registration made again is a live one: it takes updates.
  s.publish(name, 1280, 720, 25.0, "rec2100hlg");
  EXPECT_TRUE(visibleWith(name, port, "1280", "720", "rec2100hlg", &seen)) << describe(seen);
}

// A retry pending when the server goes: nothing of the advertisement runs
// after the destructor (ASan and TSan watch the freed state), and the
// returning daemon never sees the service.
TEST_F(OwnDaemon, TeardownWhileARetryIsPending) {
  for (const bool registeredFirst : {false, true}) {
    SCOPED_TRACE(registeredFirst ? "daemon lost under a registration" : "daemon gone at publish");
    const LogMark log;
    auto s = std::make_unique<Server>([] {});
    const uint16_t port = s->start();
    const std::string name = uniqueName(registeredFirst ? "lost" : "never");
    if (registeredFirst) {
      s->publish(name, 1920, 1080, 25.0, "rec709");
      ASSERT_TRUE(log.waitFor(registeredLine(name, port), 1, 10000)) << log.text();
      stopDaemon();
    } else {
      stopDaemon();
      s->publish(name, 1920, 1080, 25.0, "rec709");
    }
    ASSERT_TRUE(log.waitFor(notRunning(port), 1, 10000)) << log.text();

    const auto t = Clock::now();
    s.reset();
    printf("teardown with the daemon gone: %ld ms\n", msSince(t));

    const LogMark after;
    startDaemon();
    // Past the first two retries the server would have made.
    EXPECT_FALSE(after.waitFor("bonjour", 1, 3500)) << after.text();
    EXPECT_TRUE(absent(name));
  }
}
