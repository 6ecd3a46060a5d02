// A host that renders one frame as several windows (frame threading) through
// the dlopen-ed bundle: every window passes through exactly, and only a
// window over the whole source joins the stream.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/stream/receiver.h"
#include "tests/support/private_home.h"
#include "tools/testhost/testhost.h"

using testhost::Effect;
using testhost::Host;
using testhost::Image;

namespace {

// Renders a test pattern through the bundle, as two half windows or as one whole, and checks both
// the output pixels and what a connected receiver gets. The helpers read the plug-in's log afresh
// on each call, which is how the test learns the port and counts encoders. Order matters: split
// frames come first to show that they start nothing, then a whole frame, and only then can a
// receiver connect.
std::vector<std::string> logLines() {
  std::ifstream in(privateLogFile());
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

int countPrefix(const std::string& prefix) {
  int n = 0;
  // Matches at the start of a line only, so the same words further along are not counted.
  for (const auto& l : logLines()) n += l.rfind("HALVEX: " + prefix, 0) == 0;
  return n;
}

unsigned listeningPort() {
  // Stays 0 if no line matches; with several matches the last one wins.
  unsigned p = 0;
  for (const auto& l : logLines()) std::sscanf(l.c_str(), "HALVEX: listening on port %u", &p);
  return p;
}

TEST(SplitRender, PartialWindowsPassThroughButOnlyWholeFramesAreStreamed) {
  Host host;
  std::string err;
  ASSERT_TRUE(host.loadBundle(Host::defaultBundlePath(), false, &err)) << err;
  ASSERT_EQ(host.bootstrap(), kOfxStatOK);
  EXPECT_EQ(host.descriptor.props.integer(kOfxImageEffectPluginPropHostFrameThreading), 0);
  OfxStatus st = kOfxStatFailed;
  Effect* fx = host.createInstance(&st);
  ASSERT_EQ(st, kOfxStatOK);
  const int w = 320, h = 180;
  Image src(OfxRectI{0, 0, w, h}), dst(OfxRectI{0, 0, w, h});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float* p = src.pixel(x, y);
      p[0] = x / float(w);
      p[1] = y / float(h);
      p[2] = 0.5f;
      // Unique for each pixel, as y stays below 1000: (3, 7) gives 3007. The largest, 319179, is
      // still exact in a float.
      p[3] = float(x * 1000 + y);
    }
  fx->clip("Source")->image = &src;
  fx->clip("Output")->image = &dst;
  const OfxRectI halves[] = {{0, 0, w, h / 2}, {0, h / 2, w, h}};
  auto renderSplit = [&] {
    // Wipes the previous round's output, which would otherwise match even if a render wrote
    // nothing.
    dst.fill(-1, -1, -1, -1);
    for (const OfxRectI& half : halves) ASSERT_EQ(host.render(fx, 0, half), kOfxStatOK);
    ASSERT_EQ(std::memcmp(dst.storage.data(), src.storage.data(), src.storage.size()), 0);
  };

  // Before any whole frame: no engine, nothing listens.
  renderSplit();
  EXPECT_EQ(countPrefix("listening on port "), 0);

  ASSERT_EQ(host.render(fx, 0, OfxRectI{0, 0, w, h}), kOfxStatOK);
  // Built off the render thread: a receiver connects once it is published.
  for (int i = 0; i < 500 && countPrefix("encoder ") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const unsigned port = listeningPort();
  ASSERT_NE(port, 0u);
  TestReceiver r(port);
  // Once a message has arrived the receiver is connected, so a half window sent as a frame would
  // reach it.
  ASSERT_TRUE(r.waitFor([](const auto& ms) { return !ms.empty(); }));
  for (int i = 0; i < 3; ++i) renderSplit();
  ASSERT_EQ(host.render(fx, 1, OfxRectI{0, 0, w, h}), kOfxStatOK);
  ASSERT_TRUE(r.waitFrames(1));
  ASSERT_EQ(host.destroyInstance(fx), kOfxStatOK);
  // After the close no more messages can come, so the list read next is complete.
  ASSERT_TRUE(r.waitClosed());

  const auto ms = r.messages();
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms[0].type, StreamEventType::Hello);
  EXPECT_EQ(ms[0].meta.width, w);
  EXPECT_EQ(ms[0].meta.height, h);
  // A half taken for a frame would be 320x90, not the size announced in the Hello.
  for (size_t i = 1; i < ms.size(); ++i) EXPECT_NE(ms[i].type, StreamEventType::Metadata) << i;
  EXPECT_EQ(countPrefix("encoder "), 1);
  EXPECT_EQ(countPrefix("encoder 320x180 rec709 8.0 Mb/s"), 1);
  EXPECT_EQ(countPrefix("adopting new stream size"), 0);
}

}  // namespace
