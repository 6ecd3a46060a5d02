// The avahi-daemon going away under a running engine and coming back:
// receivers by port never notice, teardown does not wait on the daemon, and
// the stream is registered again once it is back. Each test process has a
// daemon of its own to stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tests/faults/support.h"
#include "tests/server/avahi_env.h"
#include "tests/server/support.h"

using namespace faults;
using namespace std::chrono_literals;

namespace {

std::string uniqueName(const std::string& tag) { return "Halvex Fault " + std::to_string(getpid()) + " " + tag; }

std::string registeredLine(const std::string& name, unsigned port) {
  return "HALVEX: bonjour registered '" + name + "' port " + std::to_string(port);
}

bool visible(const std::string& name, unsigned port) {
  return halvex_test::browseUntil([&](const std::vector<halvex_test::BrowsedService>& list) {
    const auto* s = halvex_test::findService(list, name);
    return s && s->port == port && s->txtValue("w") == "320" && s->txtValue("h") == "180" &&
           s->txtValue("cs") == "rec709";
  });
}

bool absent(const std::string& name) {
  return halvex_test::browseUntil(
      [&](const std::vector<halvex_test::BrowsedService>& list) { return !halvex_test::findService(list, name); });
}

class DaemonFaults : public FaultTest {
 protected:
  void SetUp() override {
    if (!halvex_test::privateAvahiEnv().skipReason.empty())
      GTEST_SKIP() << "no avahi-daemon to test with: " << halvex_test::privateAvahiEnv().skipReason;
    FaultTest::SetUp();
    warmed = true;
  }
  void TearDown() override {
    if (stopped) halvex_test::privateAvahiEnv().script("start-avahi");
    if (warmed) FaultTest::TearDown();
  }
  // Stops the daemon; false (and the case should skip) when it is not this
  // run's alone to stop.
  bool stopDaemon() {
    if (halvex_test::privateAvahiEnv().script("stop-avahi") != 0) return false;
    stopped = true;
    return true;
  }
  bool startDaemon() {
    stopped = halvex_test::privateAvahiEnv().script("start-avahi") != 0;
    return !stopped;
  }
  static std::string notOurs() {
    return "the avahi-daemon is not this run's alone to stop (mode " + halvex_test::privateAvahiEnv().mode() + ")";
  }
  bool warmed = false;
  bool stopped = false;
};

TEST_F(DaemonFaults, StreamGoesOnWhileItIsAwayAndARenameRegistersOnceItIsBack) {
  const LogMark log;
  auto engine = std::make_unique<StreamEngine>();
  const unsigned port = engine->port();
  TestReceiver r(port);
  ASSERT_TRUE(log.waitFor("HALVEX: client connected (fd "));
  std::vector<Picture> pictures;
  for (int i = 0; i < 5; ++i) pictures.push_back(movingPicture(320, 180, i));
  Render render;
  render.name = uniqueName("before");
  play(*engine, pictures, 5, render);
  ASSERT_TRUE(log.waitFor(registeredLine(render.name, port)));
  EXPECT_TRUE(visible(render.name, port));

  if (!stopDaemon()) GTEST_SKIP() << notOurs();
  play(*engine, pictures, 10, render);
  ASSERT_TRUE(r.waitFrames(15));
  // The registration reports the loss; a new name while it is away fails
  // and says so.
  EXPECT_TRUE(log.waitFor("HALVEX: bonjour register failed: the DNS-SD daemon is not running: start avahi-daemon"));
  render.name = uniqueName("away");
  play(*engine, pictures, 3, render);
  EXPECT_TRUE(log.waitFor("HALVEX: bonjour register failed: the DNS-SD daemon is not running: start avahi-daemon", 2));
  ASSERT_TRUE(r.waitFrames(18));

  ASSERT_TRUE(startDaemon());
  render.name = uniqueName("back");
  play(*engine, pictures, 3, render);
  EXPECT_TRUE(log.waitFor(registeredLine(render.name, port)));
  EXPECT_TRUE(visible(render.name, port));
  ASSERT_TRUE(r.waitFrames(21));

  destroyWithin(engine);
  EXPECT_TRUE(absent(render.name));
  EXPECT_TRUE(r.waitClosed());
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(metadataCount(r.messages()), 3u);
  EXPECT_TRUE(decodesWhole(r.messages(), 320, 180));
  // "away" too when a retry came before the rename.
  EXPECT_GE(log.count("HALVEX: bonjour registered "), 2);
  EXPECT_LE(log.count("HALVEX: bonjour registered "), 3);
  // The loss, the rename, and at most five retries that failed.
  EXPECT_GE(log.count("HALVEX: bonjour register failed: "), 2);
  EXPECT_LE(log.count("HALVEX: bonjour register failed: "), 6);
}

// Teardown withdraws a registration whose daemon is gone, without waiting
// for it.
TEST_F(DaemonFaults, TeardownWithTheDaemonGone) {
  const LogMark log;
  auto engine = std::make_unique<StreamEngine>();
  const unsigned port = engine->port();
  TestReceiver r(port);
  ASSERT_TRUE(log.waitFor("HALVEX: client connected (fd "));
  std::vector<Picture> pictures = {movingPicture(320, 180, 0), movingPicture(320, 180, 1)};
  Render render;
  render.name = uniqueName("teardown");
  play(*engine, pictures, 3, render);
  ASSERT_TRUE(log.waitFor(registeredLine(render.name, port)));
  if (!stopDaemon()) GTEST_SKIP() << notOurs();
  play(*engine, pictures, 3, render);
  ASSERT_TRUE(r.waitFrames(6));
  destroyWithin(engine);
  EXPECT_TRUE(r.waitClosed());
  EXPECT_EQ(r.error(), "");
  ASSERT_TRUE(startDaemon());
  EXPECT_TRUE(absent(render.name));
}

}  // namespace
