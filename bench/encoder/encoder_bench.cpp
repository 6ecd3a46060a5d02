// The compression session against raw libx265 on the same pictures with the
// same settings, in the same run: frames per second and per-frame latency
// (EncodeFrame to output callback; for raw x265 the encode call).
//
//   halvex-bench-encoder [frames-at-1080p] [frames-at-2160p] [rounds]
//
// Throughput: the session in non-real-time mode (nothing dropped, EncodeFrame
// waits for room) fed as fast as it takes frames. Latency: one frame at a
// time, each waited for. Raw and session rounds alternate so that load from
// elsewhere on the machine falls on both alike; "vs raw" is the median of the
// per-round fps ratios.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/videotoolbox/vt_testing.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr int kKeyEvery = 2 * kFps;  // the session's 2.0 s rule at 30 fps
constexpr int kPictures = 6;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One picture in both forms: the session's x420 buffer and x265's planar input.
struct Picture {
  CVPixelBufferRef buffer = nullptr;
  std::vector<uint16_t> y, u, v;
};

std::vector<Picture> makePictures(int w, int h) {
  std::vector<Picture> pics(kPictures);
  uint32_t seed = 1;
  std::vector<uint16_t> texture(size_t(w) * h);
  for (auto& t : texture) {
    seed = seed * 1664525u + 1013904223u;
    t = uint16_t(seed >> 26);  // 0..63
  }
  for (int f = 0; f < kPictures; ++f) {
    Picture& p = pics[f];
    CVPixelBufferCreate(nullptr, w, h, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, nullptr, &p.buffer);
    CVPixelBufferLockBaseAddress(p.buffer, 0);
    auto* luma = static_cast<uint16_t*>(CVPixelBufferGetBaseAddressOfPlane(p.buffer, 0));
    auto* chroma = static_cast<uint16_t*>(CVPixelBufferGetBaseAddressOfPlane(p.buffer, 1));
    const size_t ls = CVPixelBufferGetBytesPerRowOfPlane(p.buffer, 0) / 2;
    const size_t cs = CVPixelBufferGetBytesPerRowOfPlane(p.buffer, 1) / 2;
    p.y.resize(size_t(w) * h);
    p.u.resize(size_t(w / 2) * (h / 2));
    p.v.resize(p.u.size());
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) {
        const int code = 100 + ((x + r + f * 12) % 512) + texture[size_t((r + f * 2) % h) * w + (x + f * 6) % w] * 4;
        luma[r * ls + x] = p.y[size_t(r) * w + x] = uint16_t(std::min(code, 940) << 6);
      }
    for (int r = 0; r < h / 2; ++r)
      for (int x = 0; x < w / 2; ++x) {
        const uint16_t cb = uint16_t((400 + (x + f * 4) % 200) << 6), cr = uint16_t((450 + (r + f) % 150) << 6);
        chroma[r * cs + 2 * x] = p.u[size_t(r) * (w / 2) + x] = cb;
        chroma[r * cs + 2 * x + 1] = p.v[size_t(r) * (w / 2) + x] = cr;
      }
    CVPixelBufferUnlockBaseAddress(p.buffer, 0);
  }
  return pics;
}

struct Samples {
  std::vector<double> latency;  // ms per frame
  double seconds = 0;           // pipelined run
  int frames = 0;
  size_t bytes = 0;
  double fps() const { return seconds > 0 ? frames / seconds : 0; }
  double pct(double q) const {
    if (latency.empty()) return 0;
    std::vector<double> s = latency;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, size_t(q * (s.size() - 1) + 0.5))];
  }
};

halvex::vt::X265Settings settings(int w, int h, int bitrate) {
  halvex::vt::X265Settings s;
  s.codedWidth = w;
  s.codedHeight = h;
  s.fps = kFps;
  s.bitrate = bitrate;
  s.colorPrimaries = 1;
  s.transferCharacteristics = 1;
  s.matrixCoeffs = 1;
  return s;
}

// Raw x265: the encode call is both the latency and the work.
void runRaw(int w, int h, int bitrate, int frames, const std::vector<Picture>& pics, Samples* out) {
  const x265_api* api = halvex::vt::x265Main10();
  x265_param* param = halvex::vt::newX265Param(settings(w, h, bitrate));
  x265_encoder* enc = api->encoder_open(param);
  x265_picture* pic = api->picture_alloc();
  api->picture_init(param, pic);
  pic->bitDepth = 16;
  pic->colorSpace = X265_CSP_I420;
  x265_nal* nals;
  uint32_t count;
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const Picture& p = pics[i % pics.size()];
    pic->planes[0] = const_cast<uint16_t*>(p.y.data());
    pic->planes[1] = const_cast<uint16_t*>(p.u.data());
    pic->planes[2] = const_cast<uint16_t*>(p.v.data());
    pic->stride[0] = w * 2;
    pic->stride[1] = pic->stride[2] = w;
    pic->sliceType = i % kKeyEvery == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
    pic->pts = i;
    const auto t0 = Clock::now();
    api->encoder_encode(enc, &nals, &count, pic, nullptr);
    out->latency.push_back(ms(Clock::now() - t0));
    for (uint32_t n = 0; n < count; ++n) out->bytes += nals[n].sizeBytes;
  }
  out->seconds += std::chrono::duration<double>(Clock::now() - start).count();
  out->frames += frames;
  api->encoder_close(enc);
  api->picture_free(pic);
  api->param_free(param);
}

struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  int delivered = 0;
  size_t bytes = 0;
  Clock::time_point last;
  static void callback(void* self, void*, OSStatus status, VTEncodeInfoFlags, CMSampleBufferRef sample) {
    auto* s = static_cast<Sink*>(self);
    const auto now = Clock::now();
    const size_t n = status == 0 && sample ? CMBlockBufferGetDataLength(CMSampleBufferGetDataBuffer(sample)) : 0;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->bytes += n;
    s->last = now;
    ++s->delivered;
    s->cv.notify_all();
  }
  void waitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return delivered >= n; });
  }
};

VTCompressionSessionRef openSession(int w, int h, int bitrate, Sink* sink) {
  VTCompressionSessionRef s = nullptr;
  VTCompressionSessionCreate(nullptr, w, h, kCMVideoCodecType_HEVC, nullptr, nullptr, nullptr, Sink::callback, sink, &s);
  int32_t rate = bitrate;
  double fps = kFps, key = 2.0;
  CFNumberRef nRate = CFNumberCreate(nullptr, kCFNumberSInt32Type, &rate);
  CFNumberRef nFps = CFNumberCreate(nullptr, kCFNumberFloat64Type, &fps);
  CFNumberRef nKey = CFNumberCreate(nullptr, kCFNumberFloat64Type, &key);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_RealTime, kCFBooleanFalse);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_AverageBitRate, nRate);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_ExpectedFrameRate, nFps);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, nKey);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_ColorPrimaries, kCVImageBufferColorPrimaries_ITU_R_709_2);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_TransferFunction, kCVImageBufferTransferFunction_ITU_R_709_2);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_YCbCrMatrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2);
  CFRelease(nRate);
  CFRelease(nFps);
  CFRelease(nKey);
  VTCompressionSessionPrepareToEncodeFrames(s);
  return s;
}

void closeSession(VTCompressionSessionRef s) {
  VTCompressionSessionInvalidate(s);
  CFRelease(s);
}

// One frame at a time: EncodeFrame to its callback.
void runSessionLatency(int w, int h, int bitrate, int frames, const std::vector<Picture>& pics, Samples* out) {
  Sink sink;
  VTCompressionSessionRef s = openSession(w, h, bitrate, &sink);
  for (int i = 0; i < frames; ++i) {
    const auto t0 = Clock::now();
    VTCompressionSessionEncodeFrame(s, pics[i % pics.size()].buffer, CMTimeMake(i, kFps), kCMTimeInvalid, nullptr,
                                    nullptr, nullptr);
    sink.waitFor(i + 1);
    std::lock_guard<std::mutex> lock(sink.mutex);
    out->latency.push_back(ms(sink.last - t0));
  }
  out->bytes += sink.bytes;
  closeSession(s);
}

// Fed as fast as it takes frames.
void runSessionThroughput(int w, int h, int bitrate, int frames, const std::vector<Picture>& pics, Samples* out) {
  Sink sink;
  VTCompressionSessionRef s = openSession(w, h, bitrate, &sink);
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i)
    VTCompressionSessionEncodeFrame(s, pics[i % pics.size()].buffer, CMTimeMake(i, kFps), kCMTimeInvalid, nullptr,
                                    nullptr, nullptr);
  VTCompressionSessionCompleteFrames(s, kCMTimeInvalid);
  out->seconds += std::chrono::duration<double>(sink.last - start).count();
  out->frames += frames;
  closeSession(s);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames1080 = argc > 1 ? std::atoi(argv[1]) : 120;
  const int frames2160 = argc > 2 ? std::atoi(argv[2]) : 40;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  if (!halvex::vt::x265Main10()) {
    std::fprintf(stderr, "libx265 has no Main 10 build\n");
    return 1;
  }
  struct Size {
    const char* name;
    int w, h, bitrate, frames;
  } sizes[] = {{"1080p", 1920, 1080, 16'000'000, frames1080}, {"2160p", 3840, 2160, 40'000'000, frames2160}};

  std::printf("HEVC Main 10, ultrafast/zerolatency, CRF-capped VBV, keyframe every %d frames, %d rounds\n",
              kKeyEvery, rounds);
  std::printf("%-6s %-8s %8s %10s %10s %10s %10s\n", "size", "path", "fps", "lat p50", "lat p99", "Mb/s",
              "vs raw");
  for (const Size& z : sizes) {
    if (z.frames <= 0) continue;
    std::vector<Picture> pics = makePictures(z.w, z.h);
    Samples raw, sessionLatency, sessionFps;
    std::vector<double> ratios;  // per round, so that slow spells fall on both
    for (int r = 0; r < rounds; ++r) {
      Samples rawRound, sessionRound;
      runRaw(z.w, z.h, z.bitrate, z.frames, pics, &rawRound);
      runSessionThroughput(z.w, z.h, z.bitrate, z.frames, pics, &sessionRound);
      ratios.push_back(sessionRound.fps() / rawRound.fps());
      raw.latency.insert(raw.latency.end(), rawRound.latency.begin(), rawRound.latency.end());
      raw.seconds += rawRound.seconds;
      raw.frames += rawRound.frames;
      raw.bytes += rawRound.bytes;
      sessionFps.seconds += sessionRound.seconds;
      sessionFps.frames += sessionRound.frames;
      runSessionLatency(z.w, z.h, z.bitrate, z.frames, pics, &sessionLatency);
    }
    std::sort(ratios.begin(), ratios.end());
    const double ratio = ratios[ratios.size() / 2];
    const double rawMbps = raw.bytes * 8.0 / (double(raw.latency.size()) / kFps) / 1e6;
    const double sesMbps = sessionLatency.bytes * 8.0 / (double(sessionLatency.latency.size()) / kFps) / 1e6;
    std::printf("%-6s %-8s %8.2f %8.1fms %8.1fms %10.2f %10s\n", z.name, "x265", raw.fps(), raw.pct(0.5), raw.pct(0.99),
                rawMbps, "");
    std::printf("%-6s %-8s %8.2f %8.1fms %8.1fms %10.2f %+9.1f%%\n", z.name, "session", sessionFps.fps(),
                sessionLatency.pct(0.5), sessionLatency.pct(0.99), sesMbps, (ratio - 1) * 100);
    for (Picture& p : pics) CVPixelBufferRelease(p.buffer);
  }
  return 0;
}
