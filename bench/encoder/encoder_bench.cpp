// x265 spread over the CPUs, measured on a realistic picture (the panning
// photo-like texture, converted by the product's conversion) at 25 fps and
// 20 Mb/s, for each candidate set-up:
//
//   halvex-bench-encoder [seconds] [sizes: 1080,2160]
//
// - x265 alone: frames fed as fast as it takes them (fps, Mb/s), at the
//   finest quantiser the session uses wherever the rate allows it, and the
//   quality of its decoded stream against the source by ffmpeg's psnr and
//   ssim filters (x265's own SSIM is wrong with slices).
// - the session, set up by the product's own configuration (real time), fed at
//   25 fps: frames delivered per second and latency from EncodeFrame to the
//   callback; "vs x265" is its delivered fps over x265 alone's, capped at 25.
//
// The CPUs are those of the process's set: run under taskset for 2 or 4 cores
// (x265's threads stay inside it). "today" is the set-up before tuning (pool
// of min(CPUs, 8), CTU 32, one frame thread, no slices); "chosen" is what a
// session picks now.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "encoder/encoder.h"
#include "encoder/p010.h"
#include "platform/cpu/cpu.h"
#include "platform/platform.h"
#include "platform/videotoolbox/vt_knobs.h"
#include "tools/picture/picture.h"

namespace {

using Clock = std::chrono::steady_clock;
using halvex::vt::X265Tuning;

constexpr int kFps = 25;
constexpr int kBitrate = 20'000'000;
// In frames: 50, a key frame every two seconds.
constexpr int kKeyEvery = 2 * kFps;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Nearest-rank quantile on a private copy, so the caller's order is kept. For 100 values and q =
// 0.99 the index is int(98.51) = 98; an empty list gives 0.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * (v.size() - 1) + 0.5))];
}

// Distinct pictures of the pan, played forwards and back so that a short
// loop has no jump.
struct Pictures {
  // buffers and yuv hold the same pictures at the same index, so both measurements encode equal
  // content. The pixel buffers are plain references that main releases; nothing here frees them.
  int w = 0, h = 0;
  std::vector<CVPixelBufferRef> buffers;   // x420, as the session takes them
  std::vector<std::vector<uint16_t>> yuv;  // planar, code << 6, for x265 alone
  size_t indexOf(int frame) const {
    // The two end pictures are not repeated at the turn. With 10 pictures the period is 18: frame
    // 9 shows picture 9, frame 10 picture 8, frame 17 picture 1 and frame 18 picture 0 again. At
    // least two pictures are needed, since one would make the period zero.
    const int n = int(buffers.size()), period = 2 * n - 2;
    const int k = frame % period;
    return size_t(k < n ? k : period - k);
  }
};

void convertJob(void* ctx, size_t i) { p010RowPair(*static_cast<const P010Params*>(ctx), i); }

// Renders and converts the pictures ahead of time, so neither measurement pays for it. Each
// conversion result is kept twice, as a pixel buffer and as packed planes. Width and height are
// expected to be even, as the planar layout halves both.
Pictures makePictures(int w, int h, int count) {
  Pictures p;
  p.w = w;
  p.h = h;
  picture::PanningTexture texture(w, h);
  for (int f = 0; f < count; ++f) {
    std::vector<float> rgba = texture.frame(f);
    CVPixelBufferRef buf = nullptr;
    CVPixelBufferCreate(nullptr, w, h, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, nullptr, &buf);
    // Plane addresses are valid only while the buffer is locked, so both the conversion and the
    // copy into planar form finish before the unlock.
    CVPixelBufferLockBaseAddress(buf, 0);
    P010Params params;
    params.src = rgba.data();
    params.srcStride = ptrdiff_t(w) * 4;
    params.luma = static_cast<uint16_t*>(CVPixelBufferGetBaseAddressOfPlane(buf, 0));
    // Core Video reports bytes per row, while these strides count 16-bit samples.
    params.lumaStride = ptrdiff_t(CVPixelBufferGetBytesPerRowOfPlane(buf, 0) / 2);
    params.chroma = static_cast<uint16_t*>(CVPixelBufferGetBaseAddressOfPlane(buf, 1));
    params.chromaStride = ptrdiff_t(CVPixelBufferGetBytesPerRowOfPlane(buf, 1) / 2);
    params.width = w;
    params.height = h;
    p010SetCoefficients(params, 0.2126f, 0.0722f);
    dispatch_apply_f(size_t(h + 1) / 2, DISPATCH_APPLY_AUTO, &params, convertJob);
    // Luma plus two quarter-size chroma planes, w * h * 3 / 2 samples in all.
    std::vector<uint16_t> planar(size_t(w) * h * 3 / 2);
    // Copied row by row because the pixel buffer's rows may be padded, while the planar form has
    // none.
    for (int r = 0; r < h; ++r) std::memcpy(&planar[size_t(r) * w], params.luma + r * params.lumaStride, size_t(w) * 2);
    uint16_t* u = &planar[size_t(w) * h];
    uint16_t* v = u + size_t(w / 2) * (h / 2);
    for (int r = 0; r < h / 2; ++r)
      for (int x = 0; x < w / 2; ++x) {
        // Cb sits at even and Cr at odd positions of the interleaved row.
        u[size_t(r) * (w / 2) + x] = params.chroma[r * params.chromaStride + 2 * x];
        v[size_t(r) * (w / 2) + x] = params.chroma[r * params.chromaStride + 2 * x + 1];
      }
    CVPixelBufferUnlockBaseAddress(buf, 0);
    p.buffers.push_back(buf);
    p.yuv.push_back(std::move(planar));
  }
  return p;
}

halvex::vt::X265Settings settingsFor(int w, int h, const X265Tuning& t) {
  halvex::vt::X265Settings s;
  s.codedWidth = w;
  s.codedHeight = h;
  s.fps = kFps;
  s.bitrate = kBitrate;
  // Code point 1 is BT.709 in all three fields, matching the coefficients makePictures converts
  // with.
  s.colorPrimaries = s.transferCharacteristics = s.matrixCoeffs = 1;
  s.tuned = true;
  s.tuning = t;
  return s;
}

struct Quality {
  double psnrY = 0, ssimY = 0;
};

// ffmpeg's psnr and ssim of the stream against the frames it was made from,
// which go to ffmpeg through a pipe.
Quality judge(const std::string& stream, const Pictures& pics, int frames) {
  const std::string log = stream + ".log";
  char cmd[1024];
  // Input 0 is the encoded stream, input 1 the raw frames from the pipe. Each is split because a
  // filter output can feed only one consumer and both psnr and ssim need the pair. ffmpeg prints
  // its summary on stderr, hence the redirection to the log.
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -v info -nostats -i %s -f rawvideo -pix_fmt yuv420p10le -s %dx%d -r %d -i pipe:0 "
                "-lavfi \"[0:v]split[a][b];[1:v]split[c][d];[a][c]psnr;[b][d]ssim\" -f null - 2>%s",
                stream.c_str(), pics.w, pics.h, kFps, log.c_str());
  FILE* ff = popen(cmd, "w");
  Quality q;
  if (!ff) return q;
  std::vector<uint16_t> frame;
  for (int i = 0; i < frames; ++i) {
    frame = pics.yuv[pics.indexOf(i)];
    // yuv420p10le wants the code in the low bits: 60160 >> 6 = 940.
    for (uint16_t& s : frame) s >>= 6;
    if (std::fwrite(frame.data(), 2, frame.size(), ff) != frame.size()) break;
  }
  // pclose waits for ffmpeg to exit, so the summary lines are in the log before it is opened.
  pclose(ff);
  FILE* f = std::fopen(log.c_str(), "re");
  if (!f) return q;
  char line[2048];
  while (std::fgets(line, sizeof line, f)) {
    // Both markers are seven characters long, so p + 7 is where the number starts; atof stops at
    // the text after it.
    if (const char* p = std::strstr(line, "PSNR y:")) q.psnrY = std::atof(p + 7);
    if (const char* p = std::strstr(line, "SSIM Y:")) q.ssimY = std::atof(p + 7);
  }
  std::fclose(f);
  std::remove(log.c_str());
  return q;
}

struct Alone {
  double fps = 0, mbps = 0;
  Quality quality;
};

// Encodes the frames as fast as x265 accepts them, writing the stream to file for judge to decode.
// If the parameters or the encoder cannot be made, the result is all zeros. The caller removes the
// file.
Alone runAlone(const Pictures& pics, const X265Tuning& t, int frames, const std::string& file) {
  const x265_api* api = halvex::vt::x265Main10();
  x265_param* param = halvex::vt::newX265Param(settingsFor(pics.w, pics.h, t));
  x265_encoder* enc = param ? api->encoder_open(param) : nullptr;
  Alone a;
  if (!enc) {
    if (param) api->param_free(param);
    return a;
  }
  FILE* out = std::fopen(file.c_str(), "we");
  x265_nal* nals = nullptr;
  uint32_t count = 0;
  // Annex B for ffmpeg: start codes over the length fields.
  auto write = [&](x265_nal* n, uint32_t c, size_t* bytes) {
    static const uint8_t start[4] = {0, 0, 0, 1};
    for (uint32_t i = 0; i < c; ++i) {
      // The start code is as long as the length field it replaces, so sizeBytes is right for both
      // forms.
      std::fwrite(start, 1, 4, out);
      std::fwrite(n[i].payload + 4, 1, n[i].sizeBytes - 4, out);
      if (bytes) *bytes += n[i].sizeBytes;
    }
  };
  api->encoder_headers(enc, &nals, &count);
  // The null pointer leaves the parameter sets out of the byte count behind the bitrate.
  write(nals, count, nullptr);
  x265_picture* pic = api->picture_alloc();
  api->picture_init(param, pic);
  // The samples are 10-bit codes shifted up by 6, so they are declared as 16-bit and x265 scales
  // them down itself.
  pic->bitDepth = 16;
  pic->colorSpace = X265_CSP_I420;
  size_t bytes = 0;
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    uint16_t* y = const_cast<uint16_t*>(pics.yuv[pics.indexOf(i)].data());
    pic->planes[0] = y;
    pic->planes[1] = y + size_t(pics.w) * pics.h;
    // V follows Y and a quarter-size U: at 1080p it starts at sample 2,073,600 * 5 / 4 =
    // 2,592,000.
    pic->planes[2] = y + size_t(pics.w) * pics.h * 5 / 4;
    // Strides are in bytes: luma has w samples of two bytes, chroma w / 2 samples of two bytes,
    // which is w.
    pic->stride[0] = pics.w * 2;
    pic->stride[1] = pic->stride[2] = pics.w;
    pic->sliceType = i % kKeyEvery == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
    pic->pts = i;
    // With several frame threads a call may take a picture and return nothing yet. The null
    // pictures after this loop flush what is still inside the encoder.
    if (api->encoder_encode(enc, &nals, &count, pic, nullptr) > 0) write(nals, count, &bytes);
  }
  while (api->encoder_encode(enc, &nals, &count, nullptr, nullptr) > 0) write(nals, count, &bytes);
  // Taken after the flush, so the frames still in flight count towards the time.
  const double took = seconds(Clock::now() - start);
  std::fclose(out);
  a.fps = frames / took;
  // The rate is over playing time, not encoding time: 100 frames last 4 s at 25 fps, so 10,000,000
  // bytes come to 20 Mb/s.
  a.mbps = bytes * 8.0 / (double(frames) / kFps) / 1e6;
  api->encoder_close(enc);
  api->picture_free(pic);
  api->param_free(param);
  a.quality = judge(file, pics, frames);
  return a;
}

struct Live {
  double fps = 0, p50 = 0, p99 = 0;
  int dropped = 0;
};

// Shared by the feeding thread and the session's callback, which may run on another thread; the
// mutex guards both sides while frames are in flight.
struct Sink {
  std::mutex mutex;
  std::vector<Clock::time_point> submitted;
  std::vector<double> latency;
  int delivered = 0, dropped = 0;
  static void callback(void* self, void* refcon, OSStatus status, VTEncodeInfoFlags flags, CMSampleBufferRef sample) {
    auto* s = static_cast<Sink*>(self);
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(s->mutex);
    // An error, a missing sample and the dropped flag all count as a drop and add no latency, so
    // the percentiles cover delivered frames only.
    if (status != 0 || !sample || (flags & kVTEncodeInfo_FrameDropped)) {
      ++s->dropped;
      return;
    }
    ++s->delivered;
    // refcon is the frame's index cast to a pointer, not an address; it finds the submission time.
    // The latency is in milliseconds.
    s->latency.push_back(seconds(now - s->submitted[reinterpret_cast<intptr_t>(refcon)]) * 1e3);
  }
};

// The session as the product sets it up, fed at the frame rate.
Live runLive(const Pictures& pics, const X265Tuning& t, int frames, bool useChoice) {
  Sink sink;
  sink.submitted.resize(size_t(frames));
  // The override is in force only while the session is created and is cleared right after, so it
  // cannot leak into a later run. With useChoice it is not set, and the session picks its own
  // tuning.
  if (!useChoice) halvex::vt::overrideX265Tuning(&t);
  VTCompressionSessionRef s = nullptr;
  VTCompressionSessionCreate(nullptr, pics.w, pics.h, kCMVideoCodecType_HEVC, nullptr, nullptr, nullptr,
                             Sink::callback, &sink, &s);
  halvex::vt::overrideX265Tuning(nullptr);
  EncoderConfig config;
  config.width = pics.w;
  config.height = pics.h;
  config.fps = kFps;
  config.bitrate = kBitrate;
  configureCompressionSession(s, config);
  VTCompressionSessionPrepareToEncodeFrames(s);
  const auto interval = std::chrono::microseconds(1000000 / kFps);
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    // Deadlines are counted from the start, so one late frame does not push back the rest: frame
    // 10 is due at 400 ms whatever happened before.
    std::this_thread::sleep_until(start + i * interval);
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(sink.mutex);
      // Stored before the encode call, because the callback may arrive before that call returns.
      sink.submitted[size_t(i)] = now;
    }
    // Timestamps follow the real submission time in microseconds, so 1.5 s becomes 1500000 /
    // 1000000.
    const CMTime pts = CMTimeMake(int64_t(seconds(now - start) * 1e6), 1000000);
    VTCompressionSessionEncodeFrame(s, pics.buffers[pics.indexOf(i)], pts, kCMTimeInvalid, nullptr,
                                    reinterpret_cast<void*>(intptr_t(i)), nullptr);
  }
  // An invalid time asks for all pending frames. Once they are out, the sink can be read below
  // without its lock, and the session is torn down before the sink leaves the stack.
  VTCompressionSessionCompleteFrames(s, kCMTimeInvalid);
  const double took = seconds(Clock::now() - start);
  VTCompressionSessionInvalidate(s);
  CFRelease(s);
  Live l;
  l.fps = sink.delivered / took;
  l.p50 = quantile(sink.latency, 0.5);
  l.p99 = quantile(sink.latency, 0.99);
  l.dropped = sink.dropped;
  return l;
}

std::string describe(const X265Tuning& t) {
  char b[64];
  std::snprintf(b, sizeof b, "pool %d ctu %d s%d F%d", t.pool, t.ctu, t.slices, t.frameThreads);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const double runSeconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  const std::string sizes = argc > 2 ? argv[2] : "1080,2160";
  if (!halvex::vt::x265Main10()) {
    std::fprintf(stderr, "libx265 has no Main 10 build\n");
    return 1;
  }
  const int cpus = halvex::usableCpuCount();
  char dir[] = "/tmp/halvex-bench-encoder-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::printf("HEVC Main 10 ultrafast/zerolatency, panning texture, %d fps, %d Mb/s, %d usable CPUs\n", kFps,
              kBitrate / 1000000, cpus);
  std::printf("%-6s %-7s %-24s | %8s %7s %8s %7s | %8s %8s %8s %5s %8s\n", "size", "set-up", "x265", "alone", "Mb/s",
              "PSNR-Y", "SSIM-Y", "live fps", "lat p50", "lat p99", "drop", "vs x265");
  struct Size {
    const char* name;
    int w, h;
  } all[] = {{"1080p", 1920, 1080}, {"2160p", 3840, 2160}};
  for (const Size& z : all) {
    // Compares the first four characters of the name, so "1080p" is looked up as "1080" in the
    // size list.
    if (sizes.find(z.name + 0, 0, 4) == std::string::npos) continue;
    const int frames = std::max(10, int(runSeconds * kFps));
    // The larger size gets fewer pictures, as one 2160p picture takes about 25 MB in planar form
    // alone and is held a second time as a pixel buffer.
    Pictures pics = makePictures(z.w, z.h, z.h > 1080 ? 10 : 20);
    struct Candidate {
      const char* name;
      X265Tuning t;
    };
    auto tune = [&](int pool, int ctu, int slices, int frameThreads) {
      X265Tuning t;
      t.pool = pool;
      t.ctu = ctu;
      t.slices = slices;
      t.frameThreads = frameThreads;
      return t;
    };
    // "today" has to stay first: its PSNR is the base for the dB difference printed on the later
    // rows.
    std::vector<Candidate> candidates = {{"today", tune(std::min(cpus, 8), 32, 1, 1)},
                                         {"pool", tune(cpus, 32, 1, 1)}};
    if (z.h <= 1080) {
      candidates.push_back({"ctu16", tune(cpus, 16, 1, 1)});
      candidates.push_back({"ctu16F2", tune(cpus, 16, 1, 2)});
      candidates.push_back({"ctu16F3", tune(cpus, 16, 1, 3)});
      candidates.push_back({"F2", tune(cpus, 32, 1, 2)});
      candidates.push_back({"c16F2s4", tune(cpus, 16, 4, 2)});
    } else {
      candidates.push_back({"F2", tune(cpus, 32, 1, 2)});
      candidates.push_back({"F3", tune(cpus, 32, 1, 3)});
      candidates.push_back({"F4", tune(cpus, 32, 1, 4)});
      candidates.push_back({"F3s2", tune(cpus, 32, 2, 3)});
    }
    candidates.push_back({"chosen", halvex::vt::chooseX265Tuning(z.w, z.h, kFps, cpus)});
    double todayPsnr = 0;
    for (const Candidate& c : candidates) {
      const std::string file = std::string(dir) + "/" + z.name + "-" + c.name + ".hevc";
      // The two measurements run one after the other, so they do not compete for the same CPUs.
      const Alone a = runAlone(pics, c.t, frames, file);
      std::remove(file.c_str());
      const bool chosen = std::strcmp(c.name, "chosen") == 0;
      const Live l = runLive(pics, c.t, frames, chosen);
      if (std::strcmp(c.name, "today") == 0) todayPsnr = a.quality.psnrY;
      // The last column divides by the lower of x265's own speed and 25: 80 fps alone and 25 live
      // give 1.00x, 18 alone and 17.1 live give 0.95x.
      std::printf("%-6s %-7s %-24s | %8.1f %7.1f %8.2f %7.4f | %8.1f %6.0fms %6.0fms %5d %7.2fx", z.name, c.name,
                  describe(c.t).c_str(), a.fps, a.mbps, a.quality.psnrY, a.quality.ssimY, l.fps, l.p50, l.p99,
                  l.dropped, l.fps / std::min(a.fps, double(kFps)));
      // A zero base means there was no PSNR for "today", so no difference is shown.
      if (todayPsnr > 0 && std::strcmp(c.name, "today") != 0)
        std::printf("  %+.2f dB", a.quality.psnrY - todayPsnr);
      std::printf("\n");
      std::fflush(stdout);
    }
    for (CVPixelBufferRef b : pics.buffers) CVPixelBufferRelease(b);
  }
  // rmdir works only on an empty directory, which is why the streams and logs are removed as the
  // runs go.
  rmdir(dir);
  return 0;
}
