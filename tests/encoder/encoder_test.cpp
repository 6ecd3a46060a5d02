// The Encoder on the real session (libx265), judged by its payloads and by
// ffprobe/ffmpeg decoding them.
#include "encoder/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "platform/corevideo/cv_testing.h"
#include "platform/platform.h"
#include "platform/videotoolbox/vt_knobs.h"
#include "tests/encoder/support.h"

using namespace enc_test;

namespace {

// The output callback holds the sink by reference and the encoder still delivers while it is being
// destroyed, so the Collector must outlive the Encoder. Tests keep to this by declaring the sink
// first.
std::unique_ptr<Encoder> makeEncoder(Collector& sink, int width, int height, int colorspace = 0,
                                     int bitrate = 8'000'000, double fps = 30.0) {
  EncoderConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.colorspace = qzColorspaceFromIndex(colorspace);
  config.bitrate = bitrate;
  return std::make_unique<Encoder>(config, [&sink](const uint8_t* data, size_t size, bool keyframe, uint64_t pts) {
    sink.add(data, size, keyframe, pts);
  });
}

// Submits and waits for the frame to come out, so that nothing is dropped.
void submitAndWait(Encoder& e, Collector& sink, const Picture& p) {
  // The count is taken before submitting, since the frame may come out before the wait begins;
  // waiting for one more than that count holds either way.
  const size_t before = sink.count();
  e.submitFloatRGBA(p.rgba.data(), p.rowBytes(), p.width, p.height);
  // A failed ASSERT leaves only this helper. The calling test goes on, so callers that need a
  // given number of outputs check it again themselves.
  ASSERT_TRUE(sink.waitFor(before + 1));
}

// Seconds scaled to microseconds and truncated, the unit in which the tests compare payload
// timestamps with the wall clock.
uint64_t wallMicros() { return uint64_t(CFAbsoluteTimeGetCurrent() * 1e6); }

TEST(Encoder, TakesOnlyFramesOfItsSizeAndAtMost8192Wide) {
  struct Case {
    int encW, encH, frameW, frameH;
    bool taken;
  } cases[] = {
      {320, 180, 320, 180, true},   {320, 180, 321, 180, false}, {320, 180, 319, 180, false},
      {320, 180, 320, 181, false},  {320, 180, 320, 179, false}, {8192, 32, 8192, 32, true},
      {8193, 32, 8193, 32, false},  {32, 9000, 32, 9000, true},  // no limit on the height
  };
  // The whole log text is compared before and after, so a single line written by any of the cases
  // fails the test.
  const std::string logBefore = logText();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.encW << "x" << c.encH << " <- " << c.frameW << "x" << c.frameH);
    Collector sink;
    {
      auto e = makeEncoder(sink, c.encW, c.encH);
      // Creation succeeds even at 8193 wide. The width limit shows only on submission, where the
      // frame is ignored and hasLastFrame stays false.
      ASSERT_TRUE(e->ok);
      Picture p = flatPicture(c.frameW, c.frameH, 0.5f, 0.5f, 0.5f);
      e->submitFloatRGBA(p.rgba.data(), p.rowBytes(), p.width, p.height);
      EXPECT_EQ(c.taken, e->hasLastFrame());
    }
    EXPECT_EQ(c.taken ? 1u : 0u, sink.count());  // teardown delivered what was queued
  }
  EXPECT_EQ(logBefore, logText());  // ignored frames leave no line
}

TEST(Encoder, TwoKeyframeRequestsGiveOneKeyframeOnTheNextFrame) {
  Collector sink;
  auto e = makeEncoder(sink, 320, 180);
  ASSERT_TRUE(e->ok);
  for (int i = 0; i < 2; ++i) submitAndWait(*e, sink, movingPicture(320, 180, i));
  e->forceKeyframe();
  e->forceKeyframe();
  for (int i = 2; i < 5; ++i) submitAndWait(*e, sink, movingPicture(320, 180, i));
  std::vector<Output> out = sink.outputs();
  ASSERT_EQ(5u, out.size());
  // Frame 0 is a keyframe because it opens the stream, frame 2 because of the requests. Frame 3
  // being an ordinary one shows that the second request was not kept for later.
  const bool expected[] = {true, false, true, false, false};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], out[i].keyframe) << i;
}

// The keyframe request is spent by resubmitLast as well, and the same picture
// comes out again, later.
TEST(Encoder, ResubmitLastEncodesTheSamePictureWithALaterTimestamp) {
  Collector sink;
  // A rate this high for so small a picture keeps coding loss low, which the comparison of decoded
  // samples at the end relies on.
  auto e = makeEncoder(sink, 320, 180, 0, 20'000'000);
  ASSERT_TRUE(e->ok);
  // With no frame kept this must do nothing. Had it produced an output, the later check for
  // exactly three would fail.
  e->resubmitLast();  // nothing yet
  EXPECT_FALSE(e->hasLastFrame());
  const uint64_t before = wallMicros();
  submitAndWait(*e, sink, gradientPicture(320, 180));
  // Sets the resubmission clearly apart in time: of the 5 ms slept, the check below asks for 4000
  // microseconds and leaves the rest as slack.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  e->forceKeyframe();
  e->resubmitLast();
  ASSERT_TRUE(sink.waitFor(2));
  e->resubmitLast();
  ASSERT_TRUE(sink.waitFor(3));
  const uint64_t after = wallMicros();
  std::vector<Output> out = sink.outputs();
  ASSERT_EQ(3u, out.size());
  EXPECT_TRUE(out[0].keyframe);
  EXPECT_TRUE(out[1].keyframe);  // the request went to the resubmission
  EXPECT_FALSE(out[2].keyframe);
  // The one microsecond added allows for rounding, as both the timestamp and the wall reading are
  // cut to whole microseconds.
  EXPECT_GE(out[0].pts + 1, before);
  EXPECT_GE(out[1].pts, out[0].pts + 4000);
  EXPECT_GT(out[2].pts, out[1].pts);
  EXPECT_LE(out[2].pts, after);

  TempDir dir;
  const std::string file = dir.file("resubmit.hevc");
  writeFile(file, toAnnexB(out));
  Decoded d = decode(file, 320, 180);
  ASSERT_EQ(3u, d.frames.size());
  EXPECT_EQ("", d.errors);
  // Coded again, the same picture decodes almost alike.
  for (size_t f = 1; f < 3; ++f) {
    // Mean absolute difference from the first decoded frame over all its samples, in code values.
    // Single samples may differ by more as long as the average stays below 1.
    double sum = 0;
    for (size_t i = 0; i < d.frames[0].size(); ++i) sum += std::abs(int(d.frames[f][i]) - int(d.frames[0][i]));
    EXPECT_LT(sum / d.frames[0].size(), 1.0) << "frame " << f;
  }
}

// Submissions, resubmissions, keyframe requests and bitrate changes from
// several threads at once (the encoder is safe by itself; TSan judges). Every
// frame that comes out is whole and the stream decodes.
TEST(Encoder, ConcurrentCallersGetWholeFramesOut) {
  Collector sink;
  auto e = makeEncoder(sink, 320, 180);
  ASSERT_TRUE(e->ok);
  std::vector<Picture> pictures;
  for (int i = 0; i < 4; ++i) pictures.push_back(movingPicture(320, 180, i));
  // Both threads use the same encoder without any lock of the test's own. The pictures are only
  // read, so they need none either.
  std::thread submitter([&] {
    for (int i = 0; i < 24; ++i) {
      const Picture& p = pictures[i % pictures.size()];
      e->submitFloatRGBA(p.rgba.data(), p.rowBytes(), p.width, p.height);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread refresher([&] {
    for (int i = 0; i < 24; ++i) {
      // Requests fall on rounds 0, 6, 12 and 18, while the bitrate flips on each round between 6
      // and 4 Mb/s, so both kinds of change meet frames in flight.
      if (i % 6 == 0) e->forceKeyframe();
      e->resubmitLast();
      e->setBitrate(i % 2 ? 4'000'000 : 6'000'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  submitter.join();
  refresher.join();
  // Destroyed only after both threads have joined, as they reach the encoder through this pointer.
  // Its destructor brings out what is still queued, so the outputs read next are complete.
  e.reset();
  std::vector<Output> out = sink.outputs();
  ASSERT_FALSE(out.empty());  // far behind this caller pace: most frames give way
  EXPECT_TRUE(out[0].keyframe);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(walkNals(out[i].data, nullptr)) << i;
    if (i > 0) {
      // Equal timestamps are accepted, since two threads can submit within the same microsecond;
      // going backwards is not.
      EXPECT_GE(out[i].pts, out[i - 1].pts) << i;
    }
  }
  TempDir dir;
  const std::string file = dir.file("race.hevc");
  writeFile(file, toAnnexB(out));
  Decoded d = decode(file, 320, 180);
  EXPECT_EQ("", d.errors);
  // One decoded frame for each payload: none was torn, merged with another or left undecodable by
  // a missing reference.
  EXPECT_EQ(out.size(), d.frames.size());
}

TEST(Encoder, InertEncoderIgnoresFramesButRecordsTheBitrate) {
  struct Case {
    const char* name;
    int width, height;
    bool failPool;
    const char* line;
  } cases[] = {
      {"pool", 320, 180, true, "HALVEX: pixel buffer pool create failed"},
      {"session", 16, 16, false, "HALVEX: VTCompressionSessionCreate failed: -12902"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed just before the encoder is made, so that its own pool creation takes the one failure.
    // The session case needs no such help: its 16x16 size is refused with the status in its line.
    if (c.failPool) halvex::cv::failNextPoolCreates(1);
    Collector sink;
    {
      auto e = makeEncoder(sink, c.width, c.height);
      EXPECT_FALSE(e->ok);
      Picture p = flatPicture(c.width, c.height, 0.2f, 0.3f, 0.4f);
      e->forceKeyframe();
      e->submitFloatRGBA(p.rgba.data(), p.rowBytes(), p.width, p.height);
      e->resubmitLast();
      EXPECT_FALSE(e->hasLastFrame());
      e->setBitrate(3'000'000);
      // The setting is recorded even though there is no working session to pass it to.
      EXPECT_EQ(3'000'000, e->config.bitrate);
    }
    EXPECT_EQ(0u, sink.count());
    // Exactly one line over the whole log text: the failure is reported when the encoder is made,
    // and the calls on the inert encoder add no repeat of it.
    EXPECT_EQ(1, countLines(logText(), c.line)) << logText();
  }
  // Clears any failure not used up, so that it cannot reach a later test in the same process.
  halvex::cv::failNextPoolCreates(0);
}

// The destructor returns only after the queued frames reached output: one
// being delivered, one waiting.
TEST(Encoder, TeardownDeliversPendingFramesFirst) {
  Collector sink;
  std::atomic<int> delivered{0}, entered{0};
  EncoderConfig config;
  config.width = 320;
  config.height = 180;
  // The callback refers to the sink and both counters, so they are declared before the encoder and
  // outlive it.
  auto e = std::make_unique<Encoder>(config, [&](const uint8_t* data, size_t size, bool key, uint64_t pts) {
    ++entered;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // keeps the other waiting
    sink.add(data, size, key, pts);
    ++delivered;
  });
  ASSERT_TRUE(e->ok);
  for (int i = 0; i < 2; ++i) {
    Picture p = movingPicture(320, 180, i);
    e->submitFloatRGBA(p.rgba.data(), p.rowBytes(), p.width, p.height);
    // The first is being delivered before the second comes, else it would
    // give way to it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (i == 0 && entered.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  // Guards the test itself: were both frames already delivered here, the destructor would have
  // nothing left to wait for and the check after it would prove nothing.
  EXPECT_LT(delivered.load(), 2);
  e.reset();
  EXPECT_EQ(2, delivered.load());
}

// Keyframes: VPS, SPS, PPS, then the picture; other frames only the picture;
// every NAL unit after its own 4-byte length, to the last byte.
TEST(Encoder, PayloadWalksLengthByLengthWithParameterSetsFirstOnKeyframes) {
  Collector sink;
  auto e = makeEncoder(sink, 640, 360);
  ASSERT_TRUE(e->ok);
  for (int i = 0; i < 4; ++i) {
    if (i == 2) e->forceKeyframe();
    submitAndWait(*e, sink, movingPicture(640, 360, i));
  }
  std::vector<Output> out = sink.outputs();
  ASSERT_EQ(4u, out.size());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    std::vector<Nal> nals;
    ASSERT_TRUE(walkNals(out[i].data, &nals));
    std::vector<int> types;
    for (const Nal& n : nals) types.push_back(n.type);
    if (i == 0 || i == 2) {
      EXPECT_TRUE(out[i].keyframe);
      // HEVC NAL unit types: 32, 33 and 34 are the parameter sets and 20 is an IDR picture. The 1
      // expected of the other frames is an ordinary trailing picture.
      EXPECT_EQ((std::vector<int>{32, 33, 34, 20}), types);
    } else {
      EXPECT_FALSE(out[i].keyframe);
      EXPECT_EQ(std::vector<int>{1}, types);
    }
  }
}

// Samples shaped as the platform may deliver them.
TEST(Encoder, PackagesUnusualSamplesByTheKeyframeAndTimestampRules) {
  using halvex::vt::OutputShape;
  // What the second frame must come out as. A sample without attachments counts as a keyframe, so
  // parameter sets precede even a type 1 picture. A keyframe whose sets cannot be counted is
  // delivered without them, an invalid time becomes timestamp 0, and a sample without data is not
  // delivered.
  struct Case {
    const char* name;
    OutputShape shape;
    bool delivered, keyframe;
    std::vector<int> types;
    bool ptsZero;
  } cases[] = {
      {"no attachments on a P-frame", OutputShape::noAttachments, true, true, {32, 33, 34, 1}, false},
      {"uncountable parameter sets", OutputShape::uncountableParameterSets, true, true, {20}, false},
      {"invalid time", OutputShape::invalidTime, true, false, {1}, true},
      {"no data buffer", OutputShape::noDataBuffer, false, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector sink;
    auto e = makeEncoder(sink, 320, 180);
    ASSERT_TRUE(e->ok);
    // An unshaped frame goes first and uses up the opening keyframe, so that the shaped one is an
    // ordinary frame unless a keyframe is forced.
    submitAndWait(*e, sink, movingPicture(320, 180, 0));
    if (c.shape == OutputShape::uncountableParameterSets) e->forceKeyframe();
    halvex::vt::shapeNextOutputs(c.shape, 1);
    Picture p = movingPicture(320, 180, 1);
    // Not submitAndWait, because the case without a data buffer never delivers and the wait would
    // fail. Destroying the encoder is what tells that the frame is through.
    e->submitFloatRGBA(p.rgba.data(), p.rowBytes(), p.width, p.height);
    e.reset();  // everything queued has come out
    std::vector<Output> out = sink.outputs();
    ASSERT_EQ(c.delivered ? 2u : 1u, out.size());
    if (!c.delivered) continue;
    std::vector<Nal> nals;
    ASSERT_TRUE(walkNals(out[1].data, &nals));
    std::vector<int> types;
    for (const Nal& n : nals) types.push_back(n.type);
    EXPECT_EQ(c.types, types);
    EXPECT_EQ(c.keyframe, out[1].keyframe);
    if (c.ptsZero)
      EXPECT_EQ(0u, out[1].pts);
    else
      EXPECT_GT(out[1].pts, out[0].pts);
  }
  // A count of 0 leaves no shaping pending for later tests.
  halvex::vt::shapeNextOutputs(OutputShape::noAttachments, 0);
}

// ffprobe/ffmpeg judge the stream of each colour space: Main 10, 4:2:0
// 10-bit, the tags, keyframes where forced, clean decoding, the converted
// codes on flat areas, and the picture the right way up.
struct ColourCase {
  int width, height;  // odd sizes decode one pixel larger
  int colorspace;
  const char *primaries, *transfer, *matrix;
  // Limited-range 10-bit codes. Rec.709 red, for example, has luma 0.2126, so Y = 64 + 876 *
  // 0.2126 = 250, Cb = 512 - 896 * 0.2126 / 1.8556 = 409, and Cr reaches its upper end, 512 + 448
  // = 960.
  int red[3], blue[3];  // Y, Cb, Cr codes of the flat halves
};

class EncoderColour : public testing::TestWithParam<ColourCase> {};

TEST_P(EncoderColour, DecodesToTheConvertedCodesWithTheTags) {
  const ColourCase& c = GetParam();
  const int w = c.width, h = c.height;
  // Rounds up to even, as 4:2:0 needs: 321x181 becomes 322x182, while 320x180 stays as it is.
  const int dw = (w + 1) & ~1, dh = (h + 1) & ~1;
  Collector sink;
  auto e = makeEncoder(sink, w, h, c.colorspace, 20'000'000);
  ASSERT_TRUE(e->ok);
  const float red[3] = {1, 0, 0}, blue[3] = {0, 0, 1};
  Picture p = splitPicture(w, h, red, blue);  // red on top
  const int kFrames = 6;
  for (int i = 0; i < kFrames; ++i) {
    if (i == 4) e->forceKeyframe();
    submitAndWait(*e, sink, p);
  }
  std::vector<Output> out = sink.outputs();
  ASSERT_EQ(size_t(kFrames), out.size());
  TempDir dir;
  const std::string file = dir.file("colour.hevc");
  writeFile(file, toAnnexB(out));

  const std::string probe = probeStream(file);
  // Each entry is searched for with the line end after it, so that a longer value starting with
  // the same characters does not pass.
  for (const std::string& want : std::vector<std::string>{"codec_name=hevc", "profile=Main 10", "pix_fmt=yuv420p10le",
        "width=" + std::to_string(dw), "height=" + std::to_string(dh), "color_range=tv",
        std::string("color_space=") + c.matrix, std::string("color_transfer=") + c.transfer,
        std::string("color_primaries=") + c.primaries})
    EXPECT_NE(std::string::npos, probe.find(want + "\n")) << want << " in\n" << probe;

  std::vector<bool> keys = probeKeyframes(file);
  EXPECT_EQ((std::vector<bool>{true, false, false, false, true, false}), keys);

  Decoded d = decode(file, dw, dh);
  EXPECT_EQ("", d.errors);
  ASSERT_EQ(size_t(kFrames), d.frames.size());
  for (size_t f = 0; f < d.frames.size(); ++f) {
    SCOPED_TRACE(f);
    // The last column and row are included because at odd sizes they are padding: with 321x181,
    // column 321 and row 181 lie outside the submitted picture and must still carry the edge
    // colour. The rows keep clear of the middle, where red meets blue. Chroma planes have half the
    // size, hence the halved positions.
    for (int x : {8, dw / 2, dw - 1}) {
      for (int row : {2, h / 4}) {  // top: red
        EXPECT_NEAR(c.red[0], d.y(f, x, row), 3);
        EXPECT_NEAR(c.red[1], d.cb(f, x / 2, row / 2), 3);
        EXPECT_NEAR(c.red[2], d.cr(f, x / 2, row / 2), 3);
      }
      for (int row : {h * 3 / 4, dh - 1}) {  // bottom: blue
        EXPECT_NEAR(c.blue[0], d.y(f, x, row), 3);
        EXPECT_NEAR(c.blue[1], d.cb(f, x / 2, row / 2), 3);
        EXPECT_NEAR(c.blue[2], d.cr(f, x / 2, row / 2), 3);
      }
    }
  }
}

// Index 3 expects the same tags and codes as index 0. The odd size is run with one colour space
// only.
INSTANTIATE_TEST_SUITE_P(
    ColourSpaces, EncoderColour,
    testing::Values(ColourCase{320, 180, 0, "bt709", "bt709", "bt709", {250, 409, 960}, {127, 960, 471}},
                    ColourCase{320, 180, 1, "bt2020", "smpte2084", "bt2020nc", {294, 387, 960}, {116, 960, 476}},
                    ColourCase{320, 180, 2, "bt2020", "arib-std-b67", "bt2020nc", {294, 387, 960}, {116, 960, 476}},
                    ColourCase{320, 180, 3, "bt709", "bt709", "bt709", {250, 409, 960}, {127, 960, 471}},
                    ColourCase{321, 181, 1, "bt2020", "smpte2084", "bt2020nc", {294, 387, 960}, {116, 960, 476}}),
    [](const testing::TestParamInfo<ColourCase>& info) {
      // The size is part of the name because colour space 1 appears twice and the names within a
      // suite must be unique, such as cs1_320x180 and cs1_321x181.
      return "cs" + std::to_string(info.param.colorspace) + "_" + std::to_string(info.param.width) + "x" +
             std::to_string(info.param.height);
    });

// The matrix follows the colour space: PQ and HLG share one pair of luma
// coefficients and give the same codes; Rec.709 gives others wherever the
// colour is not grey.
TEST(Encoder, PqAndHlgConvertAlikeAndRec709Differs) {
  const int w = 320, h = 64;
  const float bands[8][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0},
                             {0, 1, 1}, {1, 0, 1}, {0.5f, 0.5f, 0.5f}, {0.8f, 0.3f, 0.1f}};
  Picture p = flatPicture(w, h, 0, 0, 0);
  for (int row = 0; row < h; ++row)
    for (int x = 0; x < w; ++x) {
      // Eight bands of 40 pixels fill the width of 320.
      const float* c = bands[x / 40];
      p.set(x, row, c[0], c[1], c[2]);
    }
  // Y, Cb, Cr in the middle of each band.
  auto codes = [&](int colorspace) {
    Collector sink;
    auto e = makeEncoder(sink, w, h, colorspace, 20'000'000);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // If nothing decodes, an empty result goes back and the size checks below stop the test.
    EXPECT_TRUE(e->ok);
    submitAndWait(*e, sink, p);
    TempDir dir;
    writeFile(dir.file("bands.hevc"), toAnnexB(sink.outputs()));
    const Decoded d = decode(dir.file("bands.hevc"), w, h);
    EXPECT_EQ("", d.errors);
    std::vector<std::array<int, 3>> out;
    if (d.frames.empty()) return out;
    for (int band = 0; band < 8; ++band) {
      // Band centres at x = 20, 60 and so on to 300, away from the edges where neighbouring
      // colours mix in the subsampled chroma and in coding.
      const int x = band * 40 + 20, row = h / 2;
      out.push_back({d.y(0, x, row), d.cb(0, x / 2, row / 2), d.cr(0, x / 2, row / 2)});
    }
    return out;
  };
  const auto rec709 = codes(0), pq = codes(1), hlg = codes(2);
  ASSERT_EQ(pq.size(), 8u);
  ASSERT_EQ(hlg.size(), 8u);
  ASSERT_EQ(rec709.size(), 8u);
  for (int band = 0; band < 8; ++band) {
    SCOPED_TRACE(band);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(pq[band][k], hlg[band][k], 2);
    // Band 6 has equal red, green and blue. Any matrix whose coefficients sum to 1 gives it the
    // same codes, about Y = 64 + 876 * 0.5 = 502 and Cb = Cr = 512.
    const bool grey = band == 6;
    int apart = 0;
    // The largest difference among Y, Cb and Cr decides, so a coloured band passes when just one
    // of them is at least 10 codes apart.
    for (int k = 0; k < 3; ++k) apart = std::max(apart, std::abs(pq[band][k] - rec709[band][k]));
    if (grey) EXPECT_LE(apart, 2);
    else EXPECT_GE(apart, 10);
  }
}

// Over seconds of moving content the coded rate follows setBitrate down and
// up (each phase's last two seconds, at the configured frame rate).
TEST(Encoder, CodedRateFollowsSetBitrate) {
  const int w = 640, h = 360, fps = 30;
  Collector sink;
  auto e = makeEncoder(sink, w, h, 0, 2'000'000, fps);
  ASSERT_TRUE(e->ok);
  std::vector<Picture> pictures;
  // Painted ahead and then used in a cycle; the frame counter runs on across the phases, so the
  // motion does not start anew with each target.
  for (int i = 0; i < 45; ++i) pictures.push_back(movingPicture(w, h, i));
  const int targets[] = {2'000'000, 1'000'000, 3'000'000};
  int frame = 0;
  // One encoder runs through all the targets, so each phase starts from the state the previous
  // rate left behind.
  for (int target : targets) {
    SCOPED_TRACE(target);
    e->setBitrate(target);
    EXPECT_EQ(target, e->config.bitrate);
    // Every earlier frame has been waited for, so this index is exactly where the phase's own
    // payloads begin.
    const size_t start = sink.count();
    for (int i = 0; i < 3 * fps; ++i) submitAndWait(*e, sink, pictures[frame++ % pictures.size()]);
    std::vector<Output> out = sink.outputs();
    double bits = 0;
    // Of the phase's 90 payloads the first 30 are skipped, giving the rate control one second to
    // adapt. The remaining 60 are two seconds at 30 fps, hence the division by 2.0 below, whatever
    // time the test really took.
    for (size_t i = start + fps; i < out.size(); ++i) bits += out[i].data.size() * 8.0;
    const double rate = bits / 2.0;
    RecordProperty("rate_" + std::to_string(target), std::to_string(rate));
    std::printf("target %d b/s: coded %.0f b/s (%+.1f%%)\n", target, rate, (rate / target - 1) * 100);
    // Within 15 percent either way: for 1,000,000 b/s, between 850,000 and 1,150,000.
    EXPECT_NEAR(rate, target, target * 0.15);
  }
}

}  // namespace
