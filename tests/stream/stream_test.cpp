// The whole road of a frame: the test host renders through the dlopen-ed
// bundle while real receivers listen on real sockets; pictures are checked by
// decoding them with ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include "tests/stream/receiver.h"
#include "tests/support/files.h"
#include "tests/support/log_watch.h"
#include "tools/testhost/testhost.h"

namespace fs = std::filesystem;
using testhost::Effect;
using testhost::Host;
using testhost::Image;
using Clock = std::chrono::steady_clock;

namespace {

// An unreadable path comes back as an empty string, so log() finds no lines when there is no log
// file yet.
std::string slurp(const fs::path& p) { return halvex_test::readText(p.string()); }
using halvex_test::run;

// fx belongs to the host and is null once destroy() has run. The clips hold plain pointers to src
// and dst, so both images must live as long as anything renders through them.
struct Instance {
  Effect* fx = nullptr;
  std::unique_ptr<Image> src, dst;
};

// Fills a picture (top-down coordinates) through a colour function.
template <typename F>
void paint(Image& im, F colour) {
  for (int y = im.bounds.y1; y < im.bounds.y2; ++y)
    for (int x = im.bounds.x1; x < im.bounds.x2; ++x) {
      // OFX rows count upwards, so the flip hands colour() row 0 for the top one: with y2 = 192, y
      // = 191 becomes 0 and y = 0 becomes 191.
      std::array<float, 4> c = colour(x, im.bounds.y2 - 1 - y);
      std::memcpy(im.pixel(x, y), c.data(), 16);
    }
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log opens once per process, in the process's own HOME
    // (halvex_private_home); each case reads from where it started.
    home = scratch.path();
    logFile = halvex_test::logFilePath();
    std::string err;
    ASSERT_TRUE(host.loadBundle(Host::defaultBundlePath(), false, &err)) << err;
    ASSERT_EQ(host.bootstrap(), kOfxStatOK);
    // Taken after bootstrap, so whatever loading writes to the log stays out of the counts.
    logStart = fs::exists(logFile) ? fs::file_size(logFile) : 0;
  }
  void TearDown() override {
    // Instances that a case has destroyed itself have a null fx and are skipped. The images go
    // afterwards, since the clips point at them until the effect is gone.
    for (auto& i : instances)
      if (i->fx) host.destroyInstance(i->fx);
    instances.clear();
  }

  // Log lines written since this test started.
  std::vector<std::string> log() {
    std::string all = slurp(logFile);
    std::vector<std::string> lines;
    std::istringstream in(all.substr(std::min<size_t>(logStart, all.size())));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Counts lines that start with the prefix, so a shorter one gathers more: "encoder " takes
  // encoder lines of any size, "encoder 320x180 rec709" just those of that size and colour space.
  int countLog(const std::string& prefix) {
    int n = 0;
    for (auto& l : log()) n += l.rfind("HALVEX: " + prefix, 0) == 0;
    return n;
  }
  // The port of the newest engine.
  unsigned port() {
    unsigned p = 0;
    // A line that does not match leaves p alone and a matching one overwrites it, so the last
    // engine logged wins; 0 means that none has started.
    for (auto& l : log()) std::sscanf(l.c_str(), "HALVEX: listening on port %u", &p);
    return p;
  }

  Instance* newInstance(const std::string& name, int cs = 0, double mbps = 8.0, int w = 320, int h = 180) {
    auto inst = std::make_unique<Instance>();
    OfxStatus st = kOfxStatFailed;
    inst->fx = host.createInstance(&st);
    EXPECT_EQ(st, kOfxStatOK);
    inst->fx->param("streamName")->stringValue = name;
    inst->fx->param("colorspace")->intValue = cs;
    inst->fx->param("bitrateMbps")->doubleValue = mbps;
    setSize(*inst, w, h);
    instances.push_back(std::move(inst));
    return instances.back().get();
  }
  void setSize(Instance& i, int w, int h) {
    i.src = std::make_unique<Image>(OfxRectI{0, 0, w, h});
    i.dst = std::make_unique<Image>(OfxRectI{0, 0, w, h});
    i.src->fill(0.5f, 0.5f, 0.5f, 1);
    i.fx->clip("Source")->image = i.src.get();
    i.fx->clip("Output")->image = i.dst.get();
  }
  OfxStatus render(Instance& i) {
    return host.render(i.fx, 0, OfxRectI{i.src->bounds.x1, i.src->bounds.y1, i.src->bounds.x2, i.src->bounds.y2});
  }
  void renderFor(Instance& i, double seconds, double fps = 25) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      ASSERT_EQ(render(i), kOfxStatOK);
      std::this_thread::sleep_for(std::chrono::duration<double>(1.0 / fps));
    }
  }
  // The encoder is built off the render thread; its line comes after.
  bool waitLog(const std::string& prefix, int n = 1) {
    return halvex_test::waitUntil([&] { return countLog(prefix) >= n; });
  }
  void destroy(Instance& i) {
    EXPECT_EQ(host.destroyInstance(i.fx), kOfxStatOK);
    i.fx = nullptr;
  }

  // Decodes the frames a receiver got from its first keyframe on; each
  // picture as 10-bit planes (Y then Cb then Cr, yuv420p10le).
  std::vector<std::vector<uint16_t>> decodeAll(const std::vector<ReceivedMessage>& ms, int w, int h,
                                               std::string* probe = nullptr) {
    std::string annexB;
    bool started = false;
    int frames = 0;
    for (auto& m : ms) {
      if (m.type != StreamEventType::Frame) continue;
      if (!started && !m.keyframe) continue;
      started = true;
      qzAppendAnnexB(m.payload.data(), m.payload.size(), annexB);
      ++frames;
    }
    fs::path in = home / "stream.hevc", out = home / "stream.yuv";
    std::ofstream(in, std::ios::binary) << annexB;
    if (probe)
      *probe = run("ffprobe -v error -select_streams v:0 -show_entries "
                   "stream=codec_name,profile,pix_fmt,color_range,color_space,color_transfer,color_primaries,"
                   "chroma_location -of default=nw=1 " + in.string() + " 2>&1");
    std::string err = run("ffmpeg -nostdin -v error -y -i " + in.string() + " -f rawvideo -pix_fmt yuv420p10le " +
                          out.string() + " 2>&1");
    EXPECT_EQ(err, "") << "ffmpeg reported errors";
    std::string raw = slurp(out);
    size_t frameBytes = size_t(w) * h * 2 * 3 / 2;
    EXPECT_EQ(raw.size(), frameBytes * frames);
    std::vector<std::vector<uint16_t>> pictures;
    for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) {
      pictures.emplace_back(frameBytes / 2);
      std::memcpy(pictures.back().data(), raw.data() + at, frameBytes);
    }
    return pictures;
  }
  std::vector<uint16_t> decodeLast(const std::vector<ReceivedMessage>& ms, int w, int h, std::string* probe = nullptr) {
    auto all = decodeAll(ms, w, h, probe);
    return all.empty() ? std::vector<uint16_t>{} : all.back();
  }

  halvex_test::TempDir scratch;
  fs::path home, logFile;
  size_t logStart = 0;
  Host host;
  std::vector<std::unique_ptr<Instance>> instances;
};

// The result points into the caller's vector, which must outlive its use, and is null if there is
// no such message. firstFrame() works the same way.
const StreamMetadata* firstMeta(const std::vector<ReceivedMessage>& ms) {
  for (auto& m : ms)
    if (m.type != StreamEventType::Frame) return &m.meta;
  return nullptr;
}
const ReceivedMessage* firstFrame(const std::vector<ReceivedMessage>& ms) {
  for (auto& m : ms)
    if (m.type == StreamEventType::Frame) return &m;
  return nullptr;
}

TEST_F(StreamTest, FirstReceiverGetsHelloThenKeyframeThenEveryFrame) {
  Instance* i = newInstance("Edit Bay");
  ASSERT_EQ(render(*i), kOfxStatOK);
  ASSERT_NE(port(), 0u);
  // Published: a receiver that connects now is greeted with the stream.
  ASSERT_TRUE(waitLog("encoder 320x180 rec709 8.0 Mb/s"));
  TestReceiver r(port());
  ASSERT_TRUE(r.connected());
  ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
  const int kFrames = 20;
  for (int n = 0; n < kFrames; ++n) {
    ASSERT_EQ(render(*i), kOfxStatOK);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  ASSERT_TRUE(r.waitFrames(kFrames));
  auto ms = r.messages();
  EXPECT_EQ(r.error(), "");
  ASSERT_EQ(ms[0].type, StreamEventType::Hello);
  EXPECT_EQ(ms[0].meta.name, "Edit Bay");
  EXPECT_EQ(ms[0].meta.width, 320);
  EXPECT_EQ(ms[0].meta.height, 180);
  EXPECT_EQ(ms[0].meta.fps, 25.0);
  EXPECT_EQ(ms[0].meta.colorspace, "rec709");
  ASSERT_NE(firstFrame(ms), nullptr);
  EXPECT_TRUE(firstFrame(ms)->keyframe);
  uint64_t lastPts = 0;
  for (auto& m : ms)
    if (m.type == StreamEventType::Frame) {
      EXPECT_GT(m.pts, lastPts);
      lastPts = m.pts;
    }
  EXPECT_EQ(countLog("encoder 320x180 rec709 8.0 Mb/s"), 1);
  EXPECT_EQ(countLog("client connected (fd "), 1);
}

TEST_F(StreamTest, ReceiverJoiningAnIdleTimelineGetsTheCurrentPictureAtOnce) {
  Instance* i = newInstance("Idle");
  for (int n = 0; n < 3; ++n) ASSERT_EQ(render(*i), kOfxStatOK);
  // 600 ms lies between two limits: past the half second under which a timeline counts as playing,
  // short of the second after which the idle refresh would send a picture anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto joined = Clock::now();
  TestReceiver r(port());
  // Faster than the idle refresh, which waits for more than a second of quiet.
  ASSERT_TRUE(r.waitFrames(1, 2.0));
  auto ms = r.messages();
  const ReceivedMessage* f = firstFrame(ms);
  EXPECT_TRUE(f->keyframe);
  // The refresh needs more than a second of quiet, and 0.6 s had passed before the join, so it
  // cannot come within 0.39 s (0.6 + 0.39 = 0.99). The picture must be owed to the join itself.
  EXPECT_LT(std::chrono::duration<double>(f->at - joined).count(), 0.39);
}

TEST_F(StreamTest, ReceiverJoiningDuringPlaybackGetsTheNextRenderAsKeyframe) {
  Instance* i = newInstance("Playing");
  renderFor(*i, 0.5);
  TestReceiver r(port());
  ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
  // Still playing (less than half a second since the last frame): no
  // re-encode, only a keyframe request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(r.frames(), 0u);
  ASSERT_EQ(render(*i), kOfxStatOK);
  ASSERT_TRUE(r.waitFrames(1));
  EXPECT_TRUE(firstFrame(r.messages())->keyframe);
}

TEST_F(StreamTest, IdleStreamIsRefreshedAboutOnceASecond) {
  Instance* i = newInstance("Refresh");
  renderFor(*i, 0.3);
  TestReceiver r(port());
  ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
  renderFor(*i, 0.3);
  ASSERT_TRUE(r.waitFrames(1));
  size_t before = r.frames();
  std::this_thread::sleep_for(std::chrono::milliseconds(3600));
  size_t refreshed = r.frames() - before;
  // A little over a second between refreshes makes about three in 3.6 s. The bounds leave room for
  // timer drift and for a rendered frame still on its way when counting began.
  EXPECT_GE(refreshed, 2u);
  EXPECT_LE(refreshed, 5u);
}

TEST_F(StreamTest, NoReceiverNoRefresh) {
  Instance* i = newInstance("Alone");
  renderFor(*i, 0.2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Only the first frame opened an encoder; nothing asked for more.
  EXPECT_EQ(countLog("encoder "), 1);
  EXPECT_EQ(countLog("EncodeFrame failed"), 0);
}

TEST_F(StreamTest, SmallerFramesWaitOutTheHold) {
  Instance* i = newInstance("Hold", 0, 8.0, 640, 360);
  renderFor(*i, 0.3);
  TestReceiver r(port());
  ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
  renderFor(*i, 0.2);
  // The hold counts from the start of the last larger render, however long
  // that render takes.
  const auto lastLarge = Clock::now();
  ASSERT_EQ(render(*i), kOfxStatOK);
  setSize(*i, 320, 180);
  renderFor(*i, 3.6, 10);
  auto ms = r.messages();
  const ReceivedMessage* change = nullptr;
  for (auto& m : ms)
    if (m.type == StreamEventType::Metadata && m.meta.width == 320) change = &m;
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->meta.height, 180);
  EXPECT_GT(std::chrono::duration<double>(change->at - lastLarge).count(), 3.0);
  EXPECT_EQ(countLog("adopting new stream size 320x180 (was 640x360)"), 1);
  EXPECT_EQ(countLog("encoder 320x180 rec709"), 1);
  // Same pixel count in another shape is taken at once, silently.
  setSize(*i, 180, 320);
  ASSERT_EQ(render(*i), kOfxStatOK);
  EXPECT_TRUE(waitLog("encoder 180x320 rec709"));
  EXPECT_EQ(countLog("adopting new stream size"), 1);
}

TEST_F(StreamTest, BitrateChangesLiveWithoutNewMetadata) {
  Instance* i = newInstance("Rate");
  renderFor(*i, 0.2);
  TestReceiver r(port());
  ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
  for (double mbps : {4.0, 0.0, 250.0}) {
    i->fx->param("bitrateMbps")->doubleValue = mbps;
    renderFor(*i, 0.2);
  }
  ASSERT_TRUE(r.waitFrames(5));
  for (auto& m : r.messages()) EXPECT_NE(m.type, StreamEventType::Metadata);
  EXPECT_EQ(countLog("encoder "), 1);
}

TEST_F(StreamTest, NameAndFrameRateChangesRepublish) {
  Instance* i = newInstance("First");
  renderFor(*i, 0.2);
  TestReceiver r(port());
  ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
  i->fx->param("streamName")->stringValue = "Second";
  // Each change gets renders of its own, so the two come out as separate messages in a known
  // order: Hello, name, frame rate.
  renderFor(*i, 0.1);
  i->fx->clip("Source")->props.setDouble(kOfxImageEffectPropFrameRate, 0, 23.976024);
  renderFor(*i, 0.1);
  ASSERT_TRUE(r.waitFor([](auto& ms) {
    int n = 0;
    for (auto& m : ms) n += m.type == StreamEventType::Metadata;
    return n >= 2;
  }));
  std::vector<std::string> texts;
  for (auto& m : r.messages())
    if (m.type != StreamEventType::Frame) texts.push_back(m.meta.json);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[1].find("\"name\":\"Second\""), std::string::npos);
  EXPECT_NE(texts[2].find("\"fps\":23.976"), std::string::npos);
  EXPECT_EQ(countLog("encoder "), 1);
}

struct ColourCase {
  int colorspace;
  const char* tags;  // what ffprobe reads
  // Limited-range 10-bit samples for red above blue. Luma is 64 + 876 * weight: Rec. 709 weighs
  // red 0.2126 and blue 0.0722, giving 250 and 127; Rec. 2020 has 0.2627 and 0.0593, giving 294
  // and 116. Cb of red in Rec. 709 is 512 - 896 * 0.2126 / 1.8556 = 409. Cr of pure red is 512 +
  // 448 = 960 in both.
  int yTop, yBottom, cbTop, crTop;
};

TEST_F(StreamTest, DecodedPicturesAreUprightAndTaggedForEachColourSpace) {
  const ColourCase cases[] = {
      {0, "color_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709", 250, 127, 409, 960},
      {1, "color_space=bt2020nc\ncolor_transfer=smpte2084\ncolor_primaries=bt2020", 294, 116, 387, 960},
      {2, "color_space=bt2020nc\ncolor_transfer=arib-std-b67\ncolor_primaries=bt2020", 294, 116, 387, 960},
  };
  const int w = 320, h = 192;
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.colorspace);
    Instance* i = newInstance("Colour", c.colorspace, 20.0, w, h);
    // Red over blue, in picture orientation.
    paint(*i->src, [&](int, int y) { return y < h / 2 ? std::array<float, 4>{1, 0, 0, 1} : std::array<float, 4>{0, 0, 1, 1}; });
    ASSERT_EQ(render(*i), kOfxStatOK);
    TestReceiver r(port());
    ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
    renderFor(*i, 0.4);
    ASSERT_TRUE(r.waitFrames(5));
    std::string probe;
    auto yuv = decodeLast(r.messages(), w, h, &probe);
    ASSERT_FALSE(yuv.empty());
    EXPECT_NE(probe.find("profile=Main 10"), std::string::npos) << probe;
    EXPECT_NE(probe.find("pix_fmt=yuv420p10le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("color_range=tv"), std::string::npos) << probe;
    EXPECT_NE(probe.find(c.tags), std::string::npos) << probe;
    // Each chroma sample is a 2x2 mean: centred, and the stream says so.
    EXPECT_NE(probe.find("chroma_location=center"), std::string::npos) << probe;
    const uint16_t* Y = yuv.data();
    const uint16_t* Cb = Y + w * h;
    const uint16_t* Cr = Cb + w * h / 4;
    EXPECT_NEAR(Y[(h / 4) * w + w / 2], c.yTop, 4);
    EXPECT_NEAR(Y[(3 * h / 4) * w + w / 2], c.yBottom, 4);
    EXPECT_NEAR(Cb[(h / 8) * (w / 2) + w / 4], c.cbTop, 6);
    EXPECT_NEAR(Cr[(h / 8) * (w / 2) + w / 4], c.crTop, 6);
    destroy(*i);
  }
}

// Stream Size: the stream carries the picture shrunk (an odd host size
// rounds up, its edge repeated), receivers are told that size, the host's
// output stays whole, and changing the parameter rebuilds at once. The odd
// host size shrinks to even ones, which decode without padding; at full size
// it is coded one larger and told so.
TEST_F(StreamTest, StreamSizeSendsTheShrunkPictureAndTellsItsSize) {
  const int w = 647, h = 359;
  Instance* i = newInstance("Small", 0, 8.0, w, h);
  paint(*i->src, [&](int, int y) { return y < h / 2 ? std::array<float, 4>{1, 0, 0, 1} : std::array<float, 4>{0, 0, 1, 1}; });
  const struct {
    int index, sw, sh;
    const char* scale;
  } cases[] = {{1, 324, 180, "Half"}, {2, 162, 90, "Quarter"}, {0, 648, 360, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sw);
    i->fx->param("streamSize")->intValue = c.index;
    ASSERT_EQ(render(*i), kOfxStatOK);
    // The new stream is built off the render thread: a receiver may first be
    // told the one before it. What follows the newest metadata is judged.
    TestReceiver r(port());
    ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
    const auto sinceNewest = [](const std::vector<ReceivedMessage>& all) {
      size_t at = all.size();
      for (size_t k = 0; k < all.size(); ++k)
        if (all[k].type != StreamEventType::Frame) at = k;
      return std::vector<ReceivedMessage>(all.begin() + std::ptrdiff_t(std::min(at, all.size())), all.end());
    };
    bool told = false;
    for (int round = 0; round < 50 && !told; ++round) {
      renderFor(*i, 0.1);
      const auto now = sinceNewest(r.messages());
      told = !now.empty() && now.front().meta.width == c.sw && now.size() >= 4;
    }
    const auto ms = sinceNewest(r.messages());
    const StreamMetadata* meta = firstMeta(ms);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->width, c.sw);
    EXPECT_EQ(meta->height, c.sh);
    EXPECT_EQ(std::memcmp(i->dst->data, i->src->data, size_t(w) * h * 16), 0) << "the host's output changed";
    if (!c.scale) continue;
    auto yuv = decodeLast(ms, c.sw, c.sh);
    ASSERT_FALSE(yuv.empty());
    const std::string dims = run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                                 (home / "stream.hevc").string() + " 2>&1");
    EXPECT_EQ(dims, std::to_string(c.sw) + "," + std::to_string(c.sh) + "\n");
    EXPECT_NEAR(yuv[size_t(c.sh / 4) * c.sw + c.sw / 2], 250, 4) << "red on top";
    EXPECT_NEAR(yuv[size_t(3 * c.sh / 4) * c.sw + c.sw / 2], 127, 4) << "blue below";
    char line[128];
    std::snprintf(line, sizeof line, "encoder %dx%d rec709 8.0 Mb/s (Stream Size %s of %dx%d)", c.sw, c.sh, c.scale, w,
                  h);
    EXPECT_EQ(countLog(line), 1) << line;
  }
  // A size change of the stream alone is no smaller host frame: it is not held.
  EXPECT_EQ(countLog("adopting new stream size"), 0);
}

TEST_F(StreamTest, DestroyingTheInstanceDisconnectsEveryReceiver) {
  Instance* i = newInstance("Goodbye");
  renderFor(*i, 0.2);
  unsigned p = port();
  TestReceiver a(p), b(p);
  ASSERT_TRUE(a.waitFor([](auto& ms) { return !ms.empty(); }));
  ASSERT_TRUE(b.waitFor([](auto& ms) { return !ms.empty(); }));
  destroy(*i);
  EXPECT_TRUE(a.waitClosed(3));
  EXPECT_TRUE(b.waitClosed(3));
  EXPECT_EQ(a.error(), "");
  // The port is closed too.
  TestReceiver late(p);
  EXPECT_FALSE(late.connected());
}

// ---- the render contract ----

// Empty windows, and windows an image does not cover (reading or writing
// them would leave the image), are refused with both images released.
TEST_F(StreamTest, WindowsThatCannotBeCopiedFailAndStartNoEngine) {
  Instance* i = newInstance("Empty");
  host.calls.clear();
  // Empty by width, empty away from the origin, and inverted (y from 50 to 40); then one pixel too
  // far on the left, the right and the top.
  const OfxRectI windows[] = {{0, 0, 0, 180},  {10, 10, 10, 20}, {0, 50, 320, 40},
                              {-1, 0, 320, 180}, {0, 0, 321, 180}, {0, 0, 320, 181}};
  for (OfxRectI w : windows) EXPECT_EQ(host.render(i->fx, 0, w), kOfxStatFailed);
  EXPECT_EQ(countLog("listening on port"), 0);
  int released = 0;
  for (auto& c : host.calls) released += c.rfind("clipReleaseImage", 0) == 0;
  EXPECT_EQ(released, 2 * int(std::size(windows)));
}

TEST_F(StreamTest, ImageFailuresReleaseWhatWasTaken) {
  Instance* i = newInstance("Fail");
  i->fx->clip("Source")->failGetImage = true;
  host.calls.clear();
  EXPECT_EQ(render(*i), kOfxStatFailed);
  for (auto& c : host.calls) EXPECT_NE(c.rfind("clipReleaseImage", 0), 0u) << c;
  i->fx->clip("Source")->failGetImage = false;
  i->fx->clip("Output")->failGetImage = true;
  host.calls.clear();
  EXPECT_EQ(render(*i), kOfxStatFailed);
  // Source was already held when Output failed, so giving it back has to be the last thing the
  // render asks of the host.
  EXPECT_EQ(host.calls.back(), "clipReleaseImage Source");
  EXPECT_EQ(countLog("listening on port"), 0);
}

TEST_F(StreamTest, MissingFrameRateStreamsAt24) {
  // The rate can be missing in two ways: the property read fails, or the clip's whole property set
  // cannot be had. Both must fall back to 24.
  for (bool failSet : {false, true}) {
    Instance* i = newInstance("NoRate");
    if (failSet)
      i->fx->clip("Source")->failPropertySet = true;
    else
      i->fx->clip("Source")->props.failGets.insert(kOfxImageEffectPropFrameRate);
    ASSERT_EQ(render(*i), kOfxStatOK);
    TestReceiver r(port());
    ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
    EXPECT_EQ(firstMeta(r.messages())->fps, 24.0);
    destroy(*i);
  }
}

TEST_F(StreamTest, PassThroughAndStreamHonourEachImagesBoundsAndRowBytes) {
  struct Case {
    OfxRectI srcBounds, dstBounds, window;
    // A row of 256 pixels takes 256 * 16 = 4096 bytes when packed; 340 * 16 + 64 = 5504 leaves a
    // gap that a copy assuming packed rows would trip over.
    int srcRowBytes, dstRowBytes;  // 0 = packed; negative = top-down in memory
  };
  const Case cases[] = {
      {{0, 0, 256, 128}, {0, 0, 256, 128}, {0, 0, 256, 128}, 0, 0},
      // Only a window over the whole source is streamed; the origins still differ.
      {{16, 10, 272, 138}, {8, 4, 280, 150}, {16, 10, 272, 138}, 0, 0},
      {{16, 10, 272, 138}, {8, 4, 280, 150}, {16, 10, 272, 138}, 340 * 16 + 64, 272 * 16 + 32},
      {{0, 0, 256, 128}, {-8, -8, 264, 136}, {0, 0, 256, 128}, -256 * 16, -(272 * 16 + 16)},
      {{16, 10, 272, 138}, {8, 4, 280, 150}, {16, 10, 272, 138}, -(340 * 16), 272 * 16},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    Instance* i = newInstance("Bounds");
    i->src = std::make_unique<Image>(c.srcBounds, c.srcRowBytes);
    i->dst = std::make_unique<Image>(c.dstBounds, c.dstRowBytes);
    i->fx->clip("Source")->image = i->src.get();
    i->fx->clip("Output")->image = i->dst.get();
    const OfxRectI w = c.window;
    const int ww = w.x2 - w.x1, wh = w.y2 - w.y1;
    // Outside the window: magenta, which must never reach the stream. Inside:
    // a green top half over a grey bottom half, and a distinct value per pixel.
    for (int y = c.srcBounds.y1; y < c.srcBounds.y2; ++y)
      for (int x = c.srcBounds.x1; x < c.srcBounds.x2; ++x) {
        float* p = i->src->pixel(x, y);
        bool in = x >= w.x1 && x < w.x2 && y >= w.y1 && y < w.y2;
        // OFX rows count upwards, so the top half has the larger y: 74 to 137 for a window from 10
        // to 138.
        bool top = y >= w.y1 + wh / 2;
        p[0] = in ? (top ? 0.f : 0.5f) : 1.f;
        p[1] = in ? (top ? 1.f : 0.5f) : 0.f;
        p[2] = in ? (top ? 0.f : 0.5f) : 1.f;
        // Alpha carries the position, such as 17010 for (17, 10), and leaves the colours free for
        // the luma check. With y below 1000 no two pixels match, and the largest value, 271137, is
        // still exact in a float.
        p[3] = float(x * 1000 + y);
      }
    // No source alpha is negative, so -1 marks a pixel that the render has not touched.
    i->dst->fill(-1, -1, -1, -1);
    ASSERT_EQ(host.render(i->fx, 0, w), kOfxStatOK);
    for (int y = c.dstBounds.y1; y < c.dstBounds.y2; ++y)
      for (int x = c.dstBounds.x1; x < c.dstBounds.x2; ++x) {
        bool in = x >= w.x1 && x < w.x2 && y >= w.y1 && y < w.y2;
        const float* d = i->dst->pixel(x, y);
        if (in) {
          ASSERT_EQ(std::memcmp(d, i->src->pixel(x, y), 16), 0) << x << "," << y;
        } else {
          ASSERT_EQ(d[3], -1.f) << "written outside the window at " << x << "," << y;
        }
      }
    TestReceiver r(port());
    // Nothing renders after the join, so this frame is one the engine sends by itself from the
    // picture it kept.
    ASSERT_TRUE(r.waitFrames(1));
    auto yuv = decodeLast(r.messages(), ww, wh);
    ASSERT_FALSE(yuv.empty());
    // Top rows green (luma 691), bottom rows grey (502); no magenta anywhere.
    const uint16_t* Y = yuv.data();
    // Both sides and the middle, two rows in from the top and bottom edges, where a wrong origin
    // or stride would show. Green is 64 + 876 * 0.7152 = 691, grey 64 + 876 / 2 = 502.
    for (int x : {0, ww / 2, ww - 1}) {
      EXPECT_NEAR(Y[2 * ww + x], 691, 6);
      EXPECT_NEAR(Y[(wh - 3) * ww + x], 502, 6);
    }
    destroy(*i);
  }
}

TEST_F(StreamTest, StreamNameDefaultsToTheHostName) {
  char hn[256] = {};
  gethostname(hn, sizeof hn - 1);
  // Everything from the first dot goes: "studio.local" becomes "studio" plus the suffix. Without a
  // dot, find returns npos and substr keeps the whole name.
  std::string expected = std::string(hn).substr(0, std::string(hn).find('.')) + " Resolve";
  struct Case {
    std::string param, name;
  };
  // The empty string gives the default, a single blank is kept as a name, and a dot in a given
  // name is not cut.
  for (const Case& c : {Case{"", expected}, Case{" ", " "}, Case{"a.b", "a.b"}}) {
    Instance* i = newInstance(c.param);
    ASSERT_EQ(render(*i), kOfxStatOK);
    TestReceiver r(port());
    ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
    EXPECT_EQ(firstMeta(r.messages())->name, c.name);
    destroy(*i);
  }
}

TEST_F(StreamTest, EachInstanceHasItsOwnStream) {
  Instance* a = newInstance("A");
  ASSERT_EQ(render(*a), kOfxStatOK);
  // Must be read before B renders, since port() reports the newest engine.
  unsigned pa = port();
  ASSERT_EQ(render(*a), kOfxStatOK);  // the second render reuses the engine
  EXPECT_EQ(countLog("listening on port"), 1);
  Instance* b = newInstance("B");
  ASSERT_EQ(render(*b), kOfxStatOK);
  unsigned pb = port();
  EXPECT_NE(pa, pb);
  EXPECT_EQ(countLog("listening on port"), 2);
}

// Engines destroyed while receivers connect and the timer ticks: run under
// the sanitizers, this catches a tick or a connect touching a dead engine.
TEST_F(StreamTest, TeardownRacesConnectsAndTimer) {
  std::mt19937 rng(7);
  for (int cycle = 0; cycle < 8; ++cycle) {
    Instance* i = newInstance("Churn");
    ASSERT_EQ(render(*i), kOfxStatOK);
    unsigned p = port();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
      clients.emplace_back([&, p] {
        while (!stop) {
          TestReceiver r(p);
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      });
    // The range reaches past one second, so teardown can fall together with the idle timer as well
    // as with connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1100)(rng)));
    // Destroyed while the threads are still connecting; setting stop first would take the race
    // away.
    destroy(*i);
    stop = true;
    // The threads use stop by reference, and destroying a joinable thread ends the program, so
    // they are joined before the cycle ends.
    for (auto& t : clients) t.join();
  }
}

}  // namespace

namespace {

// The source is magenta outside the frame and grey with a distinct value per
// pixel inside, so a stream that takes the wrong rows shows magenta.
void paintFrame(Image& im, const OfxRectI& frame) {
  for (int y = im.bounds.y1; y < im.bounds.y2; ++y)
    for (int x = im.bounds.x1; x < im.bounds.x2; ++x) {
      float* p = im.pixel(x, y);
      const bool in = x >= frame.x1 && x < frame.x2 && y >= frame.y1 && y < frame.y2;
      p[0] = in ? 0.5f : 1.f;
      p[1] = in ? 0.5f : 0.f;
      p[2] = in ? 0.5f : 1.f;
      p[3] = float(x * 1000 + y);
    }
}

// What an image region looks like from another image: the bytes of each row.
void expectSamePixels(Image& out, Image& in, const OfxRectI& r) {
  for (int y = r.y1; y < r.y2; ++y)
    ASSERT_EQ(std::memcmp(out.pixel(r.x1, y), in.pixel(r.x1, y), size_t(r.x2 - r.x1) * 16), 0) << "row " << y;
}

}  // namespace

// Hosts fetch images by region of interest and may tile anyway: the frame is
// whole when the window covers the Output clip's region of definition, and
// that region is streamed. (a) Source images larger than the window, (b)
// tiles with images cropped to each tile, (c) a region offset from the origin.
TEST_F(StreamTest, WholeFramesAreJudgedByTheOutputRegionOfDefinition) {
  const int w = 256, h = 128;
  struct Case {
    const char* what;
    OfxRectD region;
    OfxRectI srcBounds;
    int bands;  // windows per frame, each with images cropped to it
    bool streamed;
  };
  const Case cases[] = {
      {"larger source images", {0, 0, w, h}, {-16, -8, w + 16, h + 8}, 1, true},
      {"tiles cropped to each tile", {0, 0, w, h}, {0, 0, w, h}, 4, false},
      {"region offset from the origin", {100, 50, 100 + w, 50 + h}, {100, 50, 100 + w, 50 + h}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int listening = countLog("listening on port ");
    const int encoders = countLog("encoder ");
    Instance* i = newInstance(c.what);
    const OfxRectI frame{int(c.region.x1), int(c.region.y1), int(c.region.x2), int(c.region.y2)};
    testhost::Clip* output = i->fx->clip("Output");
    output->hasRegion = true;
    output->region = c.region;
    Image whole(c.srcBounds);
    paintFrame(whole, frame);
    auto renderFrame = [&](double t) {
      for (int b = 0; b < c.bands; ++b) {
        const OfxRectI band{frame.x1, frame.y1 + h * b / c.bands, frame.x2, frame.y1 + h * (b + 1) / c.bands};
        const OfxRectI srcRect = c.bands == 1 ? c.srcBounds : band;
        Image src(srcRect), dst(band);
        for (int y = srcRect.y1; y < srcRect.y2; ++y)
          std::memcpy(src.pixel(srcRect.x1, y), whole.pixel(srcRect.x1, y), size_t(srcRect.x2 - srcRect.x1) * 16);
        dst.fill(-1, -1, -1, -1);
        i->fx->clip("Source")->image = &src;
        output->image = &dst;
        ASSERT_EQ(host.render(i->fx, t, band), kOfxStatOK);
        expectSamePixels(dst, src, band);
        i->fx->clip("Source")->image = nullptr;
        output->image = nullptr;
      }
    };
    renderFrame(0);
    if (!c.streamed) {
      for (int t = 1; t < 4; ++t) renderFrame(t);
      // No frame was whole: no engine, no stream.
      EXPECT_EQ(countLog("listening on port "), listening);
      EXPECT_EQ(countLog("encoder "), encoders);
      destroy(*i);
      continue;
    }
    ASSERT_TRUE(waitLog("encoder 256x128 rec709 8.0 Mb/s", encoders + 1));
    TestReceiver r(port());
    ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
    for (int t = 1; t < 6; ++t) {
      renderFrame(t);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(r.waitFrames(5));
    const auto ms = r.messages();
    ASSERT_EQ(ms[0].type, StreamEventType::Hello);
    EXPECT_EQ(ms[0].meta.width, w);
    EXPECT_EQ(ms[0].meta.height, h);
    EXPECT_EQ(halvex_test::metadataCount(ms), 1u);  // the hello alone
    const auto pictures = decodeAll(ms, w, h);
    ASSERT_FALSE(pictures.empty());
    // Grey to the edges, no magenta (luma 313) from outside the region.
    for (const auto& Y : pictures)
      for (int y : {0, h / 2, h - 1})
        for (int x : {0, w / 2, w - 1}) EXPECT_NEAR(Y[size_t(y) * w + x], 502, 8) << x << "," << y;
    destroy(*i);
  }
}

// Streaming settings are not keyframable: read at the frame rendered where
// the host keeps values by time, else the current value.
TEST_F(StreamTest, ParametersAreReadAtTheRenderTime) {
  for (bool byTime : {true, false}) {
    SCOPED_TRACE(byTime);
    host.valueAtTimeUnsupported = !byTime;
    Instance* i = newInstance("Now", 0);
    testhost::Param* name = i->fx->param("streamName");
    name->stringAt[7.0] = "At Seven";
    i->fx->param("colorspace")->intAt[7.0] = 2;
    i->fx->param("bitrateMbps")->doubleAt[7.0] = 3.0;
    ASSERT_EQ(host.render(i->fx, 7.0, OfxRectI{0, 0, 320, 180}), kOfxStatOK);
    ASSERT_TRUE(waitLog(byTime ? "encoder 320x180 rec2100hlg 3.0 Mb/s" : "encoder 320x180 rec709 8.0 Mb/s"));
    TestReceiver r(port());
    ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
    const auto ms = r.messages();
    EXPECT_EQ(ms[0].meta.name, byTime ? "At Seven" : "Now");
    EXPECT_EQ(ms[0].meta.colorspace, byTime ? "rec2100hlg" : "rec709");
    const auto& calls = host.calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "paramGetValueAtTime bitrateMbps t=7"), calls.end());
    destroy(*i);
  }
}

// 4:2:0 codes even sizes: an odd frame is told and decoded one larger, the
// padding repeating the last column and row (white here), never stale or
// uninitialised samples.
TEST_F(StreamTest, OddSizesAreToldAsDecodedWithTheEdgeRepeated) {
  const int w = 321, h = 181, cw = 322, ch = 182;
  Instance* i = newInstance("Odd", 0, 20.0, w, h);
  // Grey, with the right column and the bottom row white (picture orientation).
  paint(*i->src, [&](int x, int y) {
    const float v = x == w - 1 || y == h - 1 ? 1.f : 0.5f;
    return std::array<float, 4>{v, v, v, 1};
  });
  ASSERT_EQ(render(*i), kOfxStatOK);
  ASSERT_TRUE(waitLog("encoder 321x181 rec709"));
  TestReceiver r(port());
  ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
  renderFor(*i, 0.3);
  ASSERT_TRUE(r.waitFrames(3));
  const auto ms = r.messages();
  EXPECT_EQ(ms[0].meta.width, cw);
  EXPECT_EQ(ms[0].meta.height, ch);
  const auto Y = decodeLast(ms, cw, ch);
  ASSERT_FALSE(Y.empty());
  for (int y : {10, h / 2, h - 10}) {
    EXPECT_NEAR(Y[size_t(y) * cw + w - 1], 940, 12) << y;
    EXPECT_NEAR(Y[size_t(y) * cw + w], 940, 12) << "padding column, row " << y;
  }
  for (int x : {10, w / 2, w - 10}) {
    EXPECT_NEAR(Y[size_t(h - 1) * cw + x], 940, 12) << x;
    EXPECT_NEAR(Y[size_t(h) * cw + x], 940, 12) << "padding row, column " << x;
  }
  EXPECT_NEAR(Y[size_t(h / 2) * cw + w / 2], 502, 8);
}

// Too small for the encoder: passed through, refused in words once.
TEST_F(StreamTest, TinyFramesPassThroughAndAreRefusedOnce) {
  for (int side : {2, 1, 2, 31}) {
    SCOPED_TRACE(side);
    Instance* i = newInstance("Tiny", 0, 8.0, side, side);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) i->src->pixel(x, y)[3] = float(x * 10 + y);
    i->dst->fill(-1, -1, -1, -1);
    ASSERT_EQ(render(*i), kOfxStatOK);
    ASSERT_EQ(render(*i), kOfxStatOK);
    EXPECT_EQ(std::memcmp(i->dst->storage.data(), i->src->storage.data(), i->src->storage.size()), 0);
    destroy(*i);
  }
  EXPECT_EQ(countLog("frame 2x2 refused: the encoder takes at least 32x32"), 1);
  EXPECT_EQ(countLog("frame "), 1);
  EXPECT_EQ(countLog("encoder creation failed"), 0);
}

// A colour-space change mid-stream: renders go on while the new encoder is
// built; every frame after the new metadata is of the new space (tags and
// picture), the first a keyframe, and none of the old space comes after it.
TEST_F(StreamTest, ColourChangeKeepsFramesAndTagsTogether) {
  const int w = 320, h = 180;
  Instance* i = newInstance("Change", 0, 20.0, w, h);
  auto colour = [&](float r, float g, float b) {
    paint(*i->src, [&](int, int) { return std::array<float, 4>{r, g, b, 1}; });
  };
  colour(1, 0, 0);
  ASSERT_EQ(render(*i), kOfxStatOK);
  ASSERT_TRUE(waitLog("encoder 320x180 rec709"));
  TestReceiver r(port());
  ASSERT_TRUE(r.waitFor([](auto& ms) { return !ms.empty(); }));
  renderFor(*i, 0.3);
  i->fx->param("colorspace")->intValue = 1;
  colour(0, 0, 1);
  renderFor(*i, 0.5);
  ASSERT_TRUE(waitLog("encoder 320x180 rec2100pq"));
  ASSERT_TRUE(r.waitFor([](auto& ms) {
    size_t after = 0;
    bool changed = false;
    for (auto& m : ms) {
      if (m.type == StreamEventType::Metadata) changed = true;
      after += changed && m.type == StreamEventType::Frame;
    }
    return after >= 3;
  }));
  const auto ms = r.messages();
  size_t cut = 0;
  for (size_t k = 0; k < ms.size(); ++k)
    if (ms[k].type == StreamEventType::Metadata) cut = k;
  ASSERT_GT(cut, 0u);
  EXPECT_EQ(halvex_test::metadataCount(ms), 2u);  // the hello, then the change
  EXPECT_EQ(ms[cut].meta.colorspace, "rec2100pq");
  ASSERT_LT(cut + 1, ms.size());
  EXPECT_TRUE(ms[cut + 1].keyframe);
  const std::vector<ReceivedMessage> before(ms.begin(), ms.begin() + long(cut));
  const std::vector<ReceivedMessage> after(ms.begin() + long(cut) + 1, ms.end());
  std::string probeBefore, probeAfter;
  const auto oldPictures = decodeAll(before, w, h, &probeBefore);
  const auto newPictures = decodeAll(after, w, h, &probeAfter);
  EXPECT_NE(probeBefore.find("color_transfer=bt709"), std::string::npos) << probeBefore;
  EXPECT_NE(probeAfter.find("color_transfer=smpte2084"), std::string::npos) << probeAfter;
  ASSERT_FALSE(oldPictures.empty());
  ASSERT_EQ(newPictures.size(), halvex_test::TestReceiver::countFrames(after));
  // Red in Rec.709 is luma 250; blue in Rec.2100 is 116.
  for (const auto& Y : oldPictures) EXPECT_NEAR(Y[size_t(h / 2) * w + w / 2], 250, 6);
  for (const auto& Y : newPictures) EXPECT_NEAR(Y[size_t(h / 2) * w + w / 2], 116, 6);
}

// Destroyed while its new encoder is still being built, again and again.
TEST_F(StreamTest, DestroyingWhileAnEncoderIsBuiltIsSafe) {
  for (int n = 0; n < 6; ++n) {
    Instance* i = newInstance("Gone", n % 3);
    ASSERT_EQ(render(*i), kOfxStatOK);
    if (n % 2) {
      i->fx->param("colorspace")->intValue = (n + 1) % 3;
      ASSERT_EQ(render(*i), kOfxStatOK);
    }
    destroy(*i);
  }
}
