// An engine on a machine without the DNS-SD library: every publish logs its
// failed registration and tries again, and receivers that know the port get
// the whole stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/faults/support.h"

using namespace faults;
using namespace std::chrono_literals;

namespace {

using NoLibrary = FaultTest;

TEST_F(NoLibrary, EveryPublishFailsToRegisterAndStreamingByPortWorks) {
  const LogMark log;
  // The engine's clock stands still: no idle refresh and no re-encode for a
  // joiner comes between the frames these cases count, however slow the
  // machine.
  TestClock clock;
  auto engine = std::make_unique<StreamEngine>(clock.source());
  const unsigned port = engine->port();
  ASSERT_NE(port, 0u);
  TestReceiver early(port);
  ASSERT_TRUE(log.waitFor("HALVEX: client connected (fd "));
  const int earlyFd = log.lastConnectedFd();
  std::vector<Picture> pictures;
  for (int i = 0; i < 5; ++i) pictures.push_back(movingPicture(320, 180, i));

  play(*engine, pictures, 5);
  const std::string noLibrary =
      "HALVEX: bonjour register failed: DNS-SD is not available, libavahi-client is not installed: install "
      "libavahi-client3 and avahi-daemon, or open the stream by address HOST:" + std::to_string(port) +
      " (DNS-SD error -65537)";
  ASSERT_TRUE(log.waitFor(noLibrary));
  // Joins during playback: only a keyframe request.
  play(*engine, pictures, 1);
  TestReceiver late(port);
  ASSERT_TRUE(log.waitFor("HALVEX: client connected (fd ", 2));
  const int lateFd = log.lastConnectedFd();
  engine->waitForConnects();  // its connect procedure has run
  Render renamed;
  renamed.name = "Fault Bay Renamed";
  play(*engine, pictures, 5, renamed);
  ASSERT_TRUE(log.waitFor(noLibrary, 2));
  ASSERT_TRUE(early.waitFrames(11));
  ASSERT_TRUE(late.waitFrames(5));

  const std::vector<std::string> expected = {
      "HALVEX: listening on port " + std::to_string(port),
      connectedLine(earlyFd),
      "HALVEX: encoder 320x180 rec709 8.0 Mb/s",
      noLibrary,
      connectedLine(lateFd),
      noLibrary,
  };
  EXPECT_EQ(log.lines(), expected);

  destroyWithin(engine);
  for (TestReceiver* r : {&early, &late}) {
    EXPECT_TRUE(r->waitClosed());
    EXPECT_EQ(r->error(), "");
  }
  const auto e = early.messages(), l = late.messages();
  // Metadata, 6 frames, metadata, 5 frames. The rename's metadata goes out
  // with its render, so it may pass the frame before, still in the encoder.
  ASSERT_GE(e.size(), 13u);
  EXPECT_EQ(e[0].type, StreamEventType::Metadata);
  EXPECT_EQ(e[0].meta.name, "Fault Bay");
  const auto isFrame = [](const ReceivedMessage& m) { return m.type == StreamEventType::Frame; };
  const auto renamedAt =
      std::find_if(e.begin() + 1, e.end(), [](const ReceivedMessage& m) { return m.type == StreamEventType::Metadata; });
  ASSERT_NE(renamedAt, e.end());
  EXPECT_EQ(renamedAt->meta.name, "Fault Bay Renamed");
  EXPECT_GE(std::count_if(e.begin(), renamedAt, isFrame), 5);
  EXPECT_GE(std::count_if(renamedAt, e.end(), isFrame), 5);
  EXPECT_GE(std::count_if(e.begin(), e.end(), isFrame), 11);
  ASSERT_GE(l.size(), 7u);  // hello, metadata, 5 frames
  EXPECT_EQ(l[0].type, StreamEventType::Hello);
  EXPECT_EQ(l[0].meta.name, "Fault Bay");
  EXPECT_EQ(l[1].type, StreamEventType::Metadata);
  EXPECT_TRUE(l[2].keyframe);
  EXPECT_TRUE(decodesWhole(e, 320, 180));
  EXPECT_TRUE(decodesWhole(l, 320, 180));
}

}  // namespace
