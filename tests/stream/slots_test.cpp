// Receivers' slots through the dlopen-ed bundle: one host gets its share of
// the slots while another is let in and gets pictures, and the plug-in's log
// names every peer as it comes, is refused and goes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/stream/receiver.h"
#include "tests/support/log_watch.h"
#include "tools/testhost/testhost.h"

using testhost::Host;
using testhost::Image;

TEST(BundleSlots, OneHostGetsItsShareAnotherIsLetInAndTheLogNamesThem) {
  Host host;
  std::string err;
  ASSERT_TRUE(host.loadBundle(Host::defaultBundlePath(), false, &err)) << err;
  ASSERT_EQ(host.bootstrap(), kOfxStatOK);
  const halvex_test::LogWatch log;
  OfxStatus st = kOfxStatFailed;
  testhost::Effect* fx = host.createInstance(&st);
  ASSERT_EQ(st, kOfxStatOK);
  fx->param("streamName")->stringValue = "Slots";
  Image src(OfxRectI{0, 0, 320, 180}), dst(OfxRectI{0, 0, 320, 180});
  src.fill(0.5f, 0.25f, 0.75f, 1);
  fx->clip("Source")->image = &src;
  fx->clip("Output")->image = &dst;
  auto render = [&] { return host.render(fx, 0, OfxRectI{0, 0, 320, 180}); };
  ASSERT_EQ(render(), kOfxStatOK);
  unsigned port = 0;
  for (const std::string& l : log.lines()) std::sscanf(l.c_str(), "HALVEX: listening on port %u", &port);
  ASSERT_NE(port, 0u);

  std::vector<std::unique_ptr<TestReceiver>> local;
  for (int i = 0; i < 20; ++i) {
    local.push_back(std::make_unique<TestReceiver>(port, "127.0.0.1"));
    ASSERT_TRUE(local.back()->connected());
  }
  TestReceiver other(port, "127.0.0.1", true, "127.0.0.2");  // another host of this machine's
  ASSERT_TRUE(other.connected());
  auto hasHello = [](const std::vector<ReceivedMessage>& ms) {
    return !ms.empty() && ms[0].type == StreamEventType::Hello;
  };
  // Each let in is sent a keyframe at once; the refused are closed first.
  size_t in = 0, refused = 0;
  ASSERT_TRUE(halvex_test::waitUntil([&] {
    in = refused = 0;
    for (auto& r : local) {
      if (r->frames() > 0) ++in;
      if (r->closed() && r->messages().empty()) ++refused;
    }
    return in + refused == local.size() && other.frames() > 0;
  }, 20000)) << in << " with pictures, " << refused << " refused, the other host: " << other.messages().size()
               << " messages, " << other.error() << "\n" << log.text();
  EXPECT_EQ(in, 16u);
  EXPECT_EQ(refused, 4u);
  EXPECT_TRUE(hasHello(other.messages()));
  EXPECT_EQ(log.countLines("HALVEX: client refused from 127.0.0.1:"), 4);
  EXPECT_EQ(log.countLines(": 16 receivers from this address already"), 4);
  EXPECT_EQ(log.countLines(") from 127.0.0.1:"), 16);
  EXPECT_EQ(log.countLines(") from 127.0.0.2:"), 1);

  // The picture keeps moving for everyone let in.
  const size_t before = other.frames();
  for (int n = 0; n < 5; ++n) {
    ASSERT_EQ(render(), kOfxStatOK);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_TRUE(other.waitFrames(before + 5));
  for (auto& r : local)
    if (!r->messages().empty()) {
      EXPECT_TRUE(r->waitFrames(before + 5));
    }

  // The sixteen close, having read everything: the frames that follow find
  // them gone. The last goes with the stream. Each line says how long it stayed.
  local.clear();
  EXPECT_TRUE(halvex_test::waitUntil([&] {
    if (render() != kOfxStatOK) return false;
    return log.countLines("HALVEX: client gone: EOF (fd ") >= 16;
  }, 20000)) << log.text();
  ASSERT_EQ(host.destroyInstance(fx), kOfxStatOK);
  EXPECT_TRUE(other.waitClosed());
  EXPECT_EQ(log.countLines("HALVEX: client gone: EOF (fd "), 16);
  EXPECT_EQ(log.countLines("HALVEX: client gone: server stopped (fd "), 1);
  EXPECT_EQ(log.countLines(", 127.0.0.2:"), 1);
  EXPECT_EQ(log.countLines(", stayed "), 17);
}
