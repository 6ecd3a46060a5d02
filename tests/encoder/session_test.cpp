// The compression session stand-in on real libx265: what the encoder relies
// on of it (order, timing of keyframes, drops, completion, invalidation,
// sample form), judged by ffprobe/ffmpeg where the stream itself matters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <malloc.h>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/videotoolbox/vt_knobs.h"
#include "tests/encoder/support.h"

using namespace enc_test;

namespace {

// One callback's outcome, copied out in full so that a test can check it after the sample is gone.
// A dropped frame leaves hasSample false, and the fields below it keep their defaults.
struct Delivery {
  intptr_t refcon = 0;
  OSStatus status = 0;
  VTEncodeInfoFlags flags = 0;
  bool hasSample = false;
  bool notSync = false;
  int64_t ptsValue = 0;
  std::vector<uint8_t> data;
  std::vector<std::vector<uint8_t>> parameterSets;
  int nalHeaderLength = 0;
};

// Records every callback; can hold the session thread inside one callback.
class Recorder {
public:
  // The session hands back the pointer given at creation, which must be a Recorder that outlives
  // the session's last callback.
  static void callback(void* self, void* frameRefcon, OSStatus status, VTEncodeInfoFlags flags,
                       CMSampleBufferRef sample) {
    static_cast<Recorder*>(self)->record(reinterpret_cast<intptr_t>(frameRefcon), status, flags, sample);
  }

  // Runs on the session's thread. The checks here are EXPECT rather than ASSERT, so a failed one
  // still lets the delivery be recorded and a test blocked in waitFor still wakes.
  void record(intptr_t refcon, OSStatus status, VTEncodeInfoFlags flags, CMSampleBufferRef sample) {
    Delivery d;
    d.refcon = refcon;
    d.status = status;
    d.flags = flags;
    if (sample) {
      d.hasSample = true;
      CMBlockBufferRef data = CMSampleBufferGetDataBuffer(sample);
      d.data.resize(CMBlockBufferGetDataLength(data));
      EXPECT_EQ(0, CMBlockBufferCopyDataBytes(data, 0, d.data.size(), d.data.data()));
      // Passing false asks for the array only if it already exists, so the check sees what the
      // session attached and not an array made by the query.
      CFArrayRef att = CMSampleBufferGetSampleAttachmentsArray(sample, false);
      EXPECT_TRUE(att && CFArrayGetCount(att) == 1);
      // Only the presence of the key counts, not its value: a keyframe must lack NotSync
      // altogether rather than carry it as false.
      if (att && CFArrayGetCount(att) > 0)
        d.notSync = CFDictionaryContainsKey(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(att, 0)),
                                            kCMSampleAttachmentKey_NotSync);
      CMFormatDescriptionRef fmt = CMSampleBufferGetFormatDescription(sample);
      size_t count = 0;
      // This first call passes no pointers for the set itself and only fetches the number of
      // parameter sets and the NAL length size.
      EXPECT_EQ(0, CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(fmt, 0, nullptr, nullptr, &count,
                                                                      &d.nalHeaderLength));
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = nullptr;
        size_t n = 0;
        EXPECT_EQ(0, CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(fmt, i, &p, &n, nullptr, nullptr));
        // The bytes are copied because p points into memory owned by the format description.
        d.parameterSets.emplace_back(p, p + n);
      }
      const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sample);
      // The tests submit times in microseconds, so value can be compared as a plain integer only
      // while the timescale stays the same.
      EXPECT_EQ(1000000, pts.timescale);
      d.ptsValue = pts.value;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The delivery is stored and announced before the hold takes effect. A test can therefore use
    // waitFor(1) to learn that the session thread has arrived here and is now held.
    deliveries_.push_back(std::move(d));
    cv_.notify_all();
    // Returns at once unless hold() was called. Waiting gives up the mutex, so deliveries() and
    // waitFor() keep working while the session thread is stuck here.
    cv_.wait(lock, [&] { return !holding_; });
  }

  // Affects callbacks that have not yet passed the wait in record(). Each hold needs a release()
  // from another thread before the test can get through CompleteFrames or Invalidate, as both wait
  // for the callback.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    // Held callbacks and waitFor() share one condition variable with different predicates, so all
    // waiters are woken and each checks its own.
    cv_.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The limit turns a delivery that never comes into a false result instead of a hung test. More
    // than n deliveries also count as success.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return deliveries_.size() >= n; });
  }
  std::vector<Delivery> deliveries() {
    // Hands out a copy, so the caller can walk it without the lock while callbacks go on
    // appending.
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }

  // The stream as ffmpeg reads it: parameter sets, then every coded frame.
  std::vector<uint8_t> annexB() {
    std::vector<Output> outs;
    for (const Delivery& d : deliveries()) {
      // Dropped frames have no coded data and must not become the entry that carries the parameter
      // sets.
      if (!d.hasSample) continue;
      Output o;
      // Only the first sample gets the parameter sets in front, since outs is no longer empty
      // afterwards.
      if (outs.empty())
        for (const auto& ps : d.parameterSets) {
          const uint32_t n = uint32_t(ps.size());
          // Writes the same 4-byte big-endian length that the samples use, so toAnnexB meets one
          // form throughout. A set of 40 bytes gets the prefix 00 00 00 28.
          const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
          o.data.insert(o.data.end(), len, len + 4);
          o.data.insert(o.data.end(), ps.begin(), ps.end());
        }
      o.data.insert(o.data.end(), d.data.begin(), d.data.end());
      outs.push_back(std::move(o));
    }
    return toAnnexB(outs);
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
  // Guarded by mutex_, like deliveries_.
  bool holding_ = false;
};

// A buffer of flat codes (10-bit) with a bright band that moves with phase.
CVPixelBufferRef makeBuffer(int width, int height, int y, int cb, int cr, int phase = -1) {
  // The caller owns the returned buffer and must release it. A negative phase leaves the luma
  // flat.
  CVPixelBufferRef buf = nullptr;
  EXPECT_EQ(kCVReturnSuccess,
            CVPixelBufferCreate(nullptr, width, height, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, nullptr, &buf));
  CVPixelBufferLockBaseAddress(buf, 0);
  auto* luma = static_cast<uint16_t*>(CVPixelBufferGetBaseAddressOfPlane(buf, 0));
  auto* chroma = static_cast<uint16_t*>(CVPixelBufferGetBaseAddressOfPlane(buf, 1));
  // Strides come in bytes and samples are 16 bits wide, hence the halving. A row may be longer
  // than the width, so rows are addressed by stride.
  const size_t ls = CVPixelBufferGetBytesPerRowOfPlane(buf, 0) / 2, cs = CVPixelBufferGetBytesPerRowOfPlane(buf, 1) / 2;
  // The 10-bit code sits in the upper bits of each 16-bit sample, so 400 is stored as 400 << 6 =
  // 25600. The band is 8 pixels wide and repeats every 64: phase 0 lights x = 0 to 7, phase 1
  // lights x = 56 to 63. It thus moves 8 pixels to the left per phase and is back at the start
  // after 8 phases.
  for (int r = 0; r < height; ++r)
    for (int x = 0; x < width; ++x) luma[r * ls + x] = uint16_t((phase >= 0 && (x + phase * 8) % 64 < 8 ? 900 : y) << 6);
  // Chroma is halved both ways and rounded up, so a height of 181 has 91 chroma rows. Cb and Cr
  // alternate within a row.
  for (int r = 0; r < (height + 1) / 2; ++r)
    for (int x = 0; x < (width + 1) / 2; ++x) {
      chroma[r * cs + 2 * x] = uint16_t(cb << 6);
      chroma[r * cs + 2 * x + 1] = uint16_t(cr << 6);
    }
  CVPixelBufferUnlockBaseAddress(buf, 0);
  return buf;
}

// A session of its own, with the defaults, codes three frames and is closed;
// rec has what came out. phase is makeBuffer's (the frame's index when
// negative); prepared first when asked, siting attached when given.
void codeThreeAndClose(Recorder& rec, int width, int height, int phase, bool prepare = false,
                       CFStringRef siting = nullptr) {
  VTCompressionSessionRef s = nullptr;
  ASSERT_EQ(0, VTCompressionSessionCreate(nullptr, width, height, kCMVideoCodecType_HEVC, nullptr, nullptr, nullptr,
                                          Recorder::callback, &rec, &s));
  if (prepare) {
    EXPECT_EQ(0, VTCompressionSessionPrepareToEncodeFrames(s));
  }
  for (int i = 0; i < 3; ++i) {
    CVPixelBufferRef buf = makeBuffer(width, height, 400, 512, 512, phase < 0 ? i : phase);
    if (siting)
      CVBufferSetAttachment(buf, kCVImageBufferChromaLocationTopFieldKey, siting, kCVAttachmentMode_ShouldPropagate);
    EXPECT_EQ(0, VTCompressionSessionEncodeFrame(s, buf, CMTimeMake(i * 40000, 1000000), kCMTimeInvalid, nullptr,
                                                 nullptr, nullptr));
    CVPixelBufferRelease(buf);
  }
  EXPECT_EQ(0, VTCompressionSessionCompleteFrames(s, kCMTimeInvalid));
  VTCompressionSessionInvalidate(s);
  CFRelease(s);
  ASSERT_EQ(3u, rec.deliveries().size());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// What glibc's allocator has handed out and not had back.
double allocatedBytes() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}
#endif

// The caller owns the dictionary and releases it after the encode call.
CFDictionaryRef forceKeyProperties() {
  const void* k[] = {kVTEncodeFrameOptionKey_ForceKeyFrame};
  const void* v[] = {kCFBooleanTrue};
  return CFDictionaryCreate(nullptr, k, v, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

void setNumber(VTCompressionSessionRef s, CFStringRef key, double value) {
  // Numbers go in as Float64 even where the property is a whole number, such as a bit rate; the
  // property test covers an SInt32 bit rate as well.
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberFloat64Type, &value);
  EXPECT_EQ(0, VTSessionSetProperty(s, key, n));
  CFRelease(n);
}

// Each test calls open() first; encode() relies on the session and on the size stored there.
class SessionTest : public ::testing::Test {
protected:
  void open(int width, int height, bool realTime) {
    width_ = width;
    height_ = height;
    ASSERT_EQ(0, VTCompressionSessionCreate(nullptr, width, height, kCMVideoCodecType_HEVC, nullptr, nullptr, nullptr,
                                            Recorder::callback, &recorder, &session));
    EXPECT_EQ(0, VTSessionSetProperty(session, kVTCompressionPropertyKey_RealTime,
                                      realTime ? kCFBooleanTrue : kCFBooleanFalse));
    setNumber(session, kVTCompressionPropertyKey_AverageBitRate, 4e6);
    setNumber(session, kVTCompressionPropertyKey_ExpectedFrameRate, 30);
  }
  void TearDown() override {
    if (session) {
      // Invalidate comes first so that no callback can reach the recorder during teardown. Some
      // tests have already invalidated the session, so a second call has to be harmless.
      VTCompressionSessionInvalidate(session);
      CFRelease(session);
    }
  }
  // pts in microseconds; refcon = index.
  OSStatus encode(intptr_t index, int64_t ptsMicros, bool forceKey = false, int phase = -1) {
    // Unless a phase is given, the frame index moves the band, so neighbouring frames differ and
    // the encoder has some motion to code.
    CVPixelBufferRef buf = makeBuffer(width_, height_, 400, 512, 512, phase < 0 ? int(index) : phase);
    CFDictionaryRef props = forceKey ? forceKeyProperties() : nullptr;
    VTEncodeInfoFlags flags = 0;
    // The index travels as the frame's refcon and comes back in Delivery::refcon, which is how the
    // tests check the order.
    OSStatus st = VTCompressionSessionEncodeFrame(session, buf, CMTimeMake(ptsMicros, 1000000), kCMTimeInvalid, props,
                                                  reinterpret_cast<void*>(index), &flags);
    if (st == 0) {
      // An accepted frame reports only that it is handled asynchronously. A later drop shows up in
      // the callback's flags, not here.
      EXPECT_EQ(VTEncodeInfoFlags(kVTEncodeInfo_Asynchronous), flags);
    }
    if (props) CFRelease(props);
    // Our reference goes as soon as the call returns, even if the frame is still queued, so the
    // session has to hold on to what it needs.
    CVPixelBufferRelease(buf);
    return st;
  }

  Recorder recorder;
  VTCompressionSessionRef session = nullptr;
  int width_ = 0, height_ = 0;
};

TEST(SessionCreate, RefusesWhatItCannotCode) {
  // 31 is accepted while 30 is refused because odd sizes are rounded up before coding: 31 becomes
  // 32, but 30 stays 30.
  struct Case {
    int w, h;
    CMVideoCodecType codec;
    OSStatus expected;
  } cases[] = {
      {320, 180, kCMVideoCodecType_HEVC, 0},
      {31, 31, kCMVideoCodecType_HEVC, 0},  // coded as 32 x 32
      {30, 180, kCMVideoCodecType_HEVC, kVTParameterErr},
      {320, 16, kCMVideoCodecType_HEVC, kVTParameterErr},
      {0, 0, kCMVideoCodecType_HEVC, kVTParameterErr},
      {16889, 64, kCMVideoCodecType_HEVC, kVTParameterErr},
      {320, 180, 0x61766331 /* 'avc1' */, kVTCouldNotFindVideoEncoderErr},
  };
  Recorder rec;
  for (const Case& c : cases) {
    // Starts as a bogus non-null pointer, so the null check below proves that a refused creation
    // clears the output and does not just leave it alone.
    VTCompressionSessionRef s = reinterpret_cast<VTCompressionSessionRef>(0x1);
    EXPECT_EQ(c.expected, VTCompressionSessionCreate(nullptr, c.w, c.h, c.codec, nullptr, nullptr, nullptr,
                                                     Recorder::callback, &rec, &s))
        << c.w << "x" << c.h;
    EXPECT_EQ(c.expected == 0, s != nullptr);
    if (s) {
      EXPECT_EQ(VTCompressionSessionGetTypeID(), CFGetTypeID(s));
      CFRelease(s);  // without Invalidate: the release ends it
    }
  }
}

TEST_F(SessionTest, PropertiesAreCheckedAndFixedOnceCodingStarts) {
  open(320, 180, true);
  // The same number plays two parts: the wrong type for RealTime, which wants a boolean, and later
  // a valid bit rate.
  int32_t one = 1;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
  EXPECT_EQ(kVTPropertyNotSupportedErr, VTSessionSetProperty(session, CFSTR("NoSuchProperty"), kCFBooleanTrue));
  EXPECT_EQ(kVTParameterErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_RealTime, n));
  EXPECT_EQ(kVTParameterErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_AverageBitRate, kCFBooleanTrue));
  EXPECT_EQ(kVTPropertyNotSupportedErr,
            VTSessionSetProperty(session, kVTCompressionPropertyKey_ProfileLevel, CFSTR("HEVC_Main_AutoLevel")));
  EXPECT_EQ(0, VTSessionSetProperty(session, kVTCompressionPropertyKey_ProfileLevel,
                                    kVTProfileLevel_HEVC_Main10_AutoLevel));
  EXPECT_EQ(0, VTSessionSetProperty(session, kVTCompressionPropertyKey_AllowFrameReordering, kCFBooleanFalse));
  EXPECT_EQ(0, VTSessionSetProperty(session, kVTCompressionPropertyKey_ColorPrimaries,
                                    kCVImageBufferColorPrimaries_ITU_R_2020));
  // Preparing counts as the start of coding even though no frame was sent. From here the colour
  // tags are fixed, while the bit rate can still change.
  EXPECT_EQ(0, VTCompressionSessionPrepareToEncodeFrames(session));
  EXPECT_EQ(kVTPropertyReadOnlyErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_ColorPrimaries,
                                                         kCVImageBufferColorPrimaries_ITU_R_709_2));
  EXPECT_EQ(0, VTSessionSetProperty(session, kVTCompressionPropertyKey_AverageBitRate, n));  // live
  VTCompressionSessionInvalidate(session);
  EXPECT_EQ(kVTInvalidSessionErr, VTSessionSetProperty(session, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue));
  // All three entry points must report the invalid session. The flags check in encode() is skipped
  // because the status is not 0.
  EXPECT_EQ(kVTInvalidSessionErr, encode(0, 0));
  EXPECT_EQ(kVTInvalidSessionErr, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
  CFRelease(n);
}

TEST_F(SessionTest, RefusesBuffersOfAnotherSize) {
  open(320, 180, true);
  // Only two rows taller than the session, so a check of the width alone would not catch it.
  CVPixelBufferRef other = makeBuffer(320, 182, 400, 512, 512);
  EXPECT_EQ(kVTParameterErr, VTCompressionSessionEncodeFrame(session, other, CMTimeMake(0, 1000000), kCMTimeInvalid,
                                                             nullptr, nullptr, nullptr));
  EXPECT_EQ(kVTParameterErr, VTCompressionSessionEncodeFrame(session, nullptr, CMTimeMake(0, 1000000), kCMTimeInvalid,
                                                             nullptr, nullptr, nullptr));
  CVPixelBufferRelease(other);
}

// In order, with their times; the sample holds length-prefixed NAL units,
// the format description VPS/SPS/PPS; NotSync exactly on non-keyframes.
TEST_F(SessionTest, DeliversSamplesInOrderInThePlatformForm) {
  open(320, 180, false);
  const int kFrames = 6;
  // Times start at 1000 and step by 41708 microseconds, about one frame at 23.976 fps. Frame 3 is
  // forced and has the time 1000 + 3 * 41708 = 126124.
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(0, encode(i, 1000 + i * 41708, i == 3));
  ASSERT_EQ(0, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
  std::vector<Delivery> d = recorder.deliveries();
  ASSERT_EQ(size_t(kFrames), d.size());  // everything before CompleteFrames returned
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i, d[i].refcon);
    EXPECT_EQ(0, d[i].status);
    EXPECT_EQ(0u, d[i].flags);
    ASSERT_TRUE(d[i].hasSample);
    EXPECT_EQ(1000 + i * 41708, d[i].ptsValue);
    std::vector<Nal> nals;
    ASSERT_TRUE(walkNals(d[i].data, &nals));
    ASSERT_EQ(1u, nals.size());  // one slice, no in-band parameter sets or SEI
    const bool key = i == 0 || i == 3;
    EXPECT_EQ(key ? 20 : 1, nals[0].type);  // IDR_N_LP or TRAIL_R
    EXPECT_EQ(!key, d[i].notSync);
    ASSERT_EQ(3u, d[i].parameterSets.size());
    EXPECT_EQ(4, d[i].nalHeaderLength);
    // The NAL type is the six bits after the top bit of the first byte. A first byte of 0x40 gives
    // 32 for VPS, 0x42 gives 33 for SPS and 0x44 gives 34 for PPS.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(32 + k, (d[i].parameterSets[k][0] >> 1) & 0x3F);
  }
}

// Keyframes where asked, and on the first frame 2.0 s or more of
// presentation time after the last one, as ffprobe reads the stream.
TEST_F(SessionTest, KeyframesOnRequestAndEveryTwoSecondsOfPresentationTime) {
  open(320, 180, false);
  setNumber(session, kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, 2.0);
  // Frame times in ms; frame 5 forced.
  // The clock going back also makes one (frame 12).
  const int64_t ms[] = {0, 500, 1000, 1999, 2000, 2600, 3000, 4599, 4600, 5000, 7000, 7001, 6000, 6500};
  // Frame 5 is false here because its keyframe comes from the request, added below. That keyframe
  // at 2600 restarts the interval: 4599 is 1999 ms later and gets none, 4600 is exactly 2000 ms
  // later and does. 7000 follows 4600 by 2400 ms. After the step back to 6000, 6500 is only 500 ms
  // on.
  const bool expected[] = {true, false, false, false, true, false, false,
                           false, true, false, true, false, true, false};
  const int forced = 5;
  const size_t n = sizeof ms / sizeof ms[0];
  // The large offset makes the 1 ms differences depend on exact arithmetic: at 8e14 microseconds
  // neighbouring single-precision floats lie about 67 seconds apart.
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(0, encode(intptr_t(i), 800000000000000 + ms[i] * 1000, int(i) == forced));
  ASSERT_EQ(0, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
  std::vector<Delivery> d = recorder.deliveries();
  ASSERT_EQ(n, d.size());
  TempDir dir;
  const std::string file = dir.file("keys.hevc");
  writeFile(file, recorder.annexB());
  std::vector<bool> keys = probeKeyframes(file);
  ASSERT_EQ(n, keys.size());
  for (size_t i = 0; i < n; ++i) {
    const bool want = expected[i] || int(i) == forced;
    // The stream and the sample attachment are checked separately, since either could be wrong
    // while the other is right.
    EXPECT_EQ(want, keys[i]) << "frame " << i << " at " << ms[i] << " ms";
    EXPECT_EQ(want, !d[i].notSync) << "frame " << i;
  }
}

// Real time: the newest frame wins. One frame waits; a newer one takes its
// place, the replaced one is reported dropped in its place in the order, and
// its keyframe request moves on to the newer frame (twice here).
TEST_F(SessionTest, RealTimeNewestFrameReplacesTheWaitingOneAndTakesItsKeyRequest) {
  open(320, 180, true);
  // Must precede the first frame. With the session thread stuck in frame 0's callback, the frames
  // that follow can only wait, which makes the replacements below certain rather than a matter of
  // timing.
  recorder.hold();
  ASSERT_EQ(0, encode(0, 0));
  ASSERT_TRUE(recorder.waitFor(1));  // the session thread now waits in the callback
  ASSERT_EQ(0, encode(1, 100000, true));
  // Frame 0 no longer counts as waiting, as it is already being delivered.
  EXPECT_EQ(1, halvex::vt::framesWaiting(session));
  ASSERT_EQ(0, encode(2, 200000));  // replaces 1, takes its request
  ASSERT_EQ(0, encode(3, 300000));  // replaces 2, and the request again
  EXPECT_EQ(1, halvex::vt::framesWaiting(session));
  recorder.release();
  ASSERT_EQ(0, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
  ASSERT_EQ(0, encode(4, 400000));  // nothing waits: coded, no request left
  ASSERT_EQ(0, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
  std::vector<Delivery> d = recorder.deliveries();
  ASSERT_EQ(5u, d.size());
  // Frames 1 and 2 are replaced while waiting; a drop is reported with status 0, so it is no
  // error. The request made for frame 1 passes through 2 to 3. The key entries of dropped frames
  // are not looked at.
  const bool dropped[] = {false, true, true, false, false};
  const bool key[] = {true, false, false, true, false};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i, d[i].refcon);
    EXPECT_EQ(0, d[i].status);
    EXPECT_EQ(dropped[i] ? VTEncodeInfoFlags(kVTEncodeInfo_FrameDropped) : 0u, d[i].flags);
    EXPECT_EQ(!dropped[i], d[i].hasSample);
    if (!dropped[i]) {
      EXPECT_EQ(key[i], !d[i].notSync);
      EXPECT_EQ(i * 100000, d[i].ptsValue);
    }
  }
}

// Frame threads and slices give a frame's output some calls later. Every
// frame still comes out once, in order, with its time and its keyframe; the
// rest comes out at CompleteFrames, and when no new frame follows, without it.
TEST_F(SessionTest, DelayedOutputOfFrameThreadsAndSlicesComesOutWholeAndInOrder) {
  struct Case {
    int frameThreads, slices;
  } cases[] = {{2, 1}, {1, 4}, {3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "frame threads " << c.frameThreads << ", slices " << c.slices);
    halvex::vt::X265Tuning tuning;
    tuning.pool = 2;
    tuning.frameThreads = c.frameThreads;
    tuning.slices = c.slices;
    halvex::vt::overrideX265Tuning(&tuning);
    Recorder rec;
    VTCompressionSessionRef s = nullptr;
    ASSERT_EQ(0, VTCompressionSessionCreate(nullptr, 320, 180, kCMVideoCodecType_HEVC, nullptr, nullptr, nullptr,
                                            Recorder::callback, &rec, &s));
    // Cleared right after creation so that later sessions make their own choice. The slice count
    // checked below shows that this session took the tuning over when it was created.
    halvex::vt::overrideX265Tuning(nullptr);
    setNumber(s, kVTCompressionPropertyKey_AverageBitRate, 4e6);
    const int kFrames = 7;
    for (int i = 0; i < kFrames - 1; ++i) {
      CVPixelBufferRef buf = makeBuffer(320, 180, 400, 512, 512, i);
      CFDictionaryRef props = i == 3 ? forceKeyProperties() : nullptr;
      // Frame 3 is forced while output may lag behind input, so its keyframe has to stay tied to
      // its own refcon and time and not to whichever frame comes out next.
      ASSERT_EQ(0, VTCompressionSessionEncodeFrame(s, buf, CMTimeMake(1000 + i * 40000, 1000000), kCMTimeInvalid,
                                                   props, reinterpret_cast<void*>(intptr_t(i)), nullptr));
      if (props) CFRelease(props);
      CVPixelBufferRelease(buf);
    }
    ASSERT_EQ(0, VTCompressionSessionCompleteFrames(s, kCMTimeInvalid));
    // CompleteFrames must also flush what the encoder still holds back, not only the session's
    // queue.
    EXPECT_EQ(size_t(kFrames - 1), rec.deliveries().size());
    // One more, and no CompleteFrames: it comes out all the same.
    CVPixelBufferRef buf = makeBuffer(320, 180, 400, 512, 512, kFrames - 1);
    // This frame also shows that coding goes on after the flush: it is expected as an ordinary
    // frame, not as a new keyframe.
    ASSERT_EQ(0, VTCompressionSessionEncodeFrame(s, buf, CMTimeMake(1000 + (kFrames - 1) * 40000, 1000000),
                                                 kCMTimeInvalid, nullptr, reinterpret_cast<void*>(intptr_t(kFrames - 1)),
                                                 nullptr));
    CVPixelBufferRelease(buf);
    ASSERT_TRUE(rec.waitFor(kFrames));
    // No callback runs after this, so the list read below is final and a frame delivered twice
    // would show in its size.
    VTCompressionSessionInvalidate(s);
    CFRelease(s);
    std::vector<Delivery> d = rec.deliveries();
    ASSERT_EQ(size_t(kFrames), d.size());
    for (int i = 0; i < kFrames; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(i, d[i].refcon);
      EXPECT_EQ(0, d[i].status);
      ASSERT_TRUE(d[i].hasSample);
      EXPECT_EQ(1000 + i * 40000, d[i].ptsValue);
      EXPECT_EQ(i == 0 || i == 3, !d[i].notSync);
      std::vector<Nal> nals;
      ASSERT_TRUE(walkNals(d[i].data, &nals));
      // Every slice is a NAL unit of its own, so the case with 4 slices gives 4 units per sample.
      EXPECT_EQ(size_t(c.slices), nals.size());
    }
    TempDir dir;
    const std::string file = dir.file("delayed.hevc");
    writeFile(file, rec.annexB());
    EXPECT_EQ((std::vector<bool>{true, false, false, true, false, false, false}), probeKeyframes(file));
    Decoded dec = decode(file, 320, 180);
    EXPECT_EQ("", dec.errors);
    EXPECT_EQ(size_t(kFrames), dec.frames.size());
  }
}

TEST_F(SessionTest, WithoutRealTimeEncodeWaitsForRoomAndDropsNothing) {
  open(320, 180, false);
  recorder.hold();
  ASSERT_EQ(0, encode(0, 0));
  ASSERT_TRUE(recorder.waitFor(1));
  // Frame 0 is held in its callback, so these three wait in the queue and fill it without
  // blocking.
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(0, encode(i, i * 1000));
  std::atomic<bool> fifthQueued{false};
  // The fifth frame has to come from another thread: the call blocks until there is room, and room
  // appears only after this thread calls release().
  std::thread submitter([&] {
    encode(4, 4000);
    fifthQueued = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fifthQueued.load());  // the queue is full
  // Release must come before the join, or the submitter would wait for room and this thread for
  // the submitter.
  recorder.release();
  submitter.join();
  ASSERT_EQ(0, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
  std::vector<Delivery> d = recorder.deliveries();
  ASSERT_EQ(5u, d.size());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(i, d[i].refcon);
    EXPECT_TRUE(d[i].hasSample);
  }
}

// After Invalidate no callback runs: waiting frames are discarded unreported.
TEST_F(SessionTest, InvalidateStopsAllCallbacks) {
  open(320, 180, true);
  recorder.hold();
  ASSERT_EQ(0, encode(0, 0));
  ASSERT_TRUE(recorder.waitFor(1));
  ASSERT_EQ(0, encode(1, 1000));
  ASSERT_EQ(0, encode(2, 2000));
  // Invalidate blocks this thread until the held callback returns, so the release has to come from
  // elsewhere.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorder.release();
  });
  VTCompressionSessionInvalidate(session);  // waits for the held callback
  releaser.join();
  // Just frame 0 is recorded. Frame 1 was replaced by frame 2, but neither the drop nor the
  // waiting frame may be reported any more.
  EXPECT_EQ(1u, recorder.deliveries().size());
  // A second look after a pause catches a callback that arrives late.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1u, recorder.deliveries().size());
}

// Odd sizes are coded one pixel larger with the last column and row
// replicated; the stream is Main 10 and decodes cleanly.
TEST_F(SessionTest, OddSizeIsPaddedByReplication) {
  open(321, 181, false);
  EXPECT_EQ(0, VTSessionSetProperty(session, kVTCompressionPropertyKey_ColorPrimaries,
                                    kCVImageBufferColorPrimaries_ITU_R_709_2));
  // A generous bit rate keeps the coding error small enough for the tolerance of 3 codes below.
  setNumber(session, kVTCompressionPropertyKey_AverageBitRate, 20e6);
  CVPixelBufferRef buf = makeBuffer(321, 181, 300, 600, 450);
  CVPixelBufferLockBaseAddress(buf, 0);
  auto* luma = static_cast<uint16_t*>(CVPixelBufferGetBaseAddressOfPlane(buf, 0));
  const size_t ls = CVPixelBufferGetBytesPerRowOfPlane(buf, 0) / 2;
  // The edge gets a value far from the 300 inside, so padding taken from anywhere but the last
  // column or row would show.
  for (int r = 0; r < 181; ++r) luma[r * ls + 320] = 800 << 6;  // bright last column
  for (int x = 0; x < 321; ++x) luma[180 * ls + x] = 800 << 6;  // and last row
  CVPixelBufferUnlockBaseAddress(buf, 0);
  ASSERT_EQ(0, VTCompressionSessionEncodeFrame(session, buf, CMTimeMake(0, 1000000), kCMTimeInvalid, nullptr, nullptr,
                                               nullptr));
  CVPixelBufferRelease(buf);
  ASSERT_EQ(0, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
  TempDir dir;
  const std::string file = dir.file("odd.hevc");
  writeFile(file, recorder.annexB());
  const std::string probe = probeStream(file);
  EXPECT_NE(std::string::npos, probe.find("profile=Main 10")) << probe;
  EXPECT_NE(std::string::npos, probe.find("width=322")) << probe;
  EXPECT_NE(std::string::npos, probe.find("height=182")) << probe;
  Decoded dec = decode(file, 322, 182);
  ASSERT_EQ(1u, dec.frames.size());
  EXPECT_EQ("", dec.errors);
  EXPECT_NEAR(300, dec.y(0, 100, 100), 3);
  // Column 320 is the last real one and 321 the padding; rows count likewise, with 180 real and
  // 181 padding.
  EXPECT_NEAR(800, dec.y(0, 320, 100), 3);
  EXPECT_NEAR(800, dec.y(0, 321, 100), 3);  // the replicated column
  EXPECT_NEAR(800, dec.y(0, 100, 181), 3);  // the replicated row
}

// Prepared before any frame, a session opens x265 once for frames sited at
// the centre (what the encoder layer tags) and again, before coding, for any
// other siting; the stream tells each frame's siting either way.
TEST_F(SessionTest, PreparedBeforeAnyFrameOpensOnceForCentredChroma) {
  // Untagged, the stream carries no siting, which decoders read as left.
  const struct {
    const char* name;
    CFStringRef siting;
    uint64_t opens;
    const char* told;
  } cases[] = {
      {"centre", kCVImageBufferChromaLocation_Center, 1, "chroma_location=center"},
      {"left", kCVImageBufferChromaLocation_Left, 2, "chroma_location=left"},
      {"untagged", nullptr, 2, "chroma_location=left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    const uint64_t before = halvex::vt::x265OpensMade();
    ASSERT_NO_FATAL_FAILURE(codeThreeAndClose(rec, 320, 180, -1, true, c.siting));
    EXPECT_EQ(c.opens, halvex::vt::x265OpensMade() - before);
    TempDir dir;
    const std::string file = dir.file("siting.hevc");
    writeFile(file, rec.annexB());
    const std::string probe =
        halvex_test::run("ffprobe -v error -select_streams v:0 -show_entries stream=chroma_location -of default=nw=1 '" +
                         file + "'");
    EXPECT_NE(std::string::npos, probe.find(c.told)) << probe;
    EXPECT_EQ(3u, decode(file, 320, 180).frames.size());
  }
}

// Without tag properties the first frame's attachments describe the stream.
TEST_F(SessionTest, ColourTagsComeFromTheFirstBufferWhenNoPropertySetsThem) {
  open(320, 180, false);
  CVPixelBufferRef buf = makeBuffer(320, 180, 400, 512, 512);
  CVBufferSetAttachment(buf, kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_ITU_R_2020,
                        kCVAttachmentMode_ShouldPropagate);
  CVBufferSetAttachment(buf, kCVImageBufferTransferFunctionKey, kCVImageBufferTransferFunction_ITU_R_2100_HLG,
                        kCVAttachmentMode_ShouldPropagate);
  CVBufferSetAttachment(buf, kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_2020,
                        kCVAttachmentMode_ShouldPropagate);
  ASSERT_EQ(0, VTCompressionSessionEncodeFrame(session, buf, CMTimeMake(0, 1000000), kCMTimeInvalid, nullptr, nullptr,
                                               nullptr));
  CVPixelBufferRelease(buf);
  ASSERT_EQ(0, VTCompressionSessionCompleteFrames(session, kCMTimeInvalid));
  TempDir dir;
  const std::string file = dir.file("tags.hevc");
  writeFile(file, recorder.annexB());
  const std::string probe = probeStream(file);
  // ffprobe calls HLG arib-std-b67. The newline in each string makes the whole value match, so
  // bt2020 cannot be satisfied by a longer name that begins with it.
  for (const char* want : {"color_primaries=bt2020\n", "color_transfer=arib-std-b67\n", "color_space=bt2020nc\n"})
    EXPECT_NE(std::string::npos, probe.find(want)) << want << probe;
}

// Encoders come and go with every size change and every instance: closing one
// must give back all it took (x265 3.5 keeps its SAO rows unless the last
// frame used SAO). The sanitizers' allocators keep no mallinfo figures.
TEST_F(SessionTest, ClosingGivesBackWhatTheEncoderTook) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "allocator figures need glibc malloc";
#else
  double base = 0;
  for (int cycle = 0; cycle < 6; ++cycle) {
    Recorder rec;
    ASSERT_NO_FATAL_FAILURE(codeThreeAndClose(rec, 1920, 1080, cycle));
    if (cycle == 1) base = allocatedBytes();  // after x265's process-wide tables
  }
  // 4 closes: a leak of the SAO rows alone would be 1.6 MiB.
  EXPECT_LT(allocatedBytes() - base, 256 * 1024.0)
      << "MiB held after 4 more encoders: " << (allocatedBytes() - base) / 1048576;
#endif
}

// A host builds an encoder for every project load, effect added and size
// change. Past the first ones (x265's tables for the quantisers the picture
// needs, built once for the process) more of them must leave nothing: x265
// 3.5 lost one parameter record (1,168 bytes) at every open.
TEST_F(SessionTest, EncodersOneAfterAnotherLeaveNothingBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "allocator figures need glibc malloc";
#else
  constexpr int kWarmUp = 20, kEncoders = 40;
  double base = 0;
  for (int cycle = 0; cycle < kWarmUp + kEncoders; ++cycle) {
    if (cycle == kWarmUp) base = allocatedBytes();
    Recorder rec;
    // The same picture every time: the same quantisers.
    ASSERT_NO_FATAL_FAILURE(codeThreeAndClose(rec, 320, 240, 0));
  }
  // About 200 bytes are left: short option strings that x265 copies twice.
  const double perEncoder = (allocatedBytes() - base) / kEncoders;
  EXPECT_LT(perEncoder, 512.0) << "bytes held per encoder";
#endif
}

}  // namespace

namespace {

// Whatever a session picks for a size and a CPU count, x265 must accept
// (CTU 16 is refused at level 5 and above, for one) and one frame thread must
// remain where the cores cannot carry more.
TEST(SessionTuning, EveryChoiceOpensAndFewCoresKeepOneFrameThread) {
  const struct {
    int w, h;
  } sizes[] = {{1920, 1080}, {3840, 2160}, {8192, 4320}};
  for (const auto& z : sizes)
    for (int cpus : {1, 2, 4, 16}) {
      SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " on " << cpus << " CPUs");
      // The tuning is chosen for the same size and frame rate that go into the settings below, so
      // encoder_open judges it under the conditions it was meant for.
      const halvex::vt::X265Tuning t = halvex::vt::chooseX265Tuning(z.w, z.h, 25, cpus);
      // The pool must not have more threads than there are CPUs.
      EXPECT_GE(cpus, t.pool);
      if (cpus <= 2) {
        EXPECT_EQ(1, t.frameThreads);
      }
      halvex::vt::X265Settings s;
      s.codedWidth = z.w;
      s.codedHeight = z.h;
      s.fps = 25;
      s.bitrate = 20'000'000;
      s.tuned = true;
      s.tuning = t;
      const x265_api* api = halvex::vt::x265Main10();
      x265_param* p = halvex::vt::newX265Param(s);
      ASSERT_NE(nullptr, p);
      // encoder_open returns null when x265 refuses the combination, which is how a bad choice
      // shows up here. No frame is coded.
      x265_encoder* e = api->encoder_open(p);
      EXPECT_NE(nullptr, e);
      if (e) api->encoder_close(e);
      // The encoder keeps its own copy of the parameters, so they are freed here whether or not it
      // opened.
      api->param_free(p);
    }
}

}  // namespace
