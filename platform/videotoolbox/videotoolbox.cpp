// VideoToolbox stand-in: an HEVC Main 10 compression session on libx265.
//
// One worker thread per session takes frames from the queue in order and
// feeds them to x265 (ultrafast/zerolatency, no B-frames, no look-ahead,
// wavefront rows on a pool sized from the process's CPU set). A session
// starts on one frame thread; where its own figures show that one cannot
// keep the rate it restarts x265 on two (frame_threads.h), whose frames come
// out two calls later; the worker flushes them when no new frame comes
// within about a frame interval, and at CompleteFrames. Each frame leaves
// through the output callback, in input order, as a sample in the platform's
// form: the frame's NAL units each after a 4-byte big-endian length,
// VPS/SPS/PPS in the format description, NotSync on non-keyframes.
#include "platform/videotoolbox/VideoToolbox.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include "platform/cpu/cpu.h"
#include "platform/videotoolbox/frame_qp.h"
#include "platform/videotoolbox/frame_threads.h"
#include "platform/videotoolbox/x265_leftovers.h"
#include "platform/videotoolbox/cm_internal.h"
#include "log/log.h"
#include "platform/videotoolbox/vt_knobs.h"

using namespace halvex;

HALVEX_CF_STRING_CONSTANT(kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder,
                          "EnableHardwareAcceleratedVideoEncoder");
HALVEX_CF_STRING_CONSTANT(kVTCompressionPropertyKey_RealTime, "RealTime");
HALVEX_CF_STRING_CONSTANT(kVTCompressionPropertyKey_ProfileLevel, "ProfileLevel");
HALVEX_CF_STRING_CONSTANT(kVTCompressionPropertyKey_AllowFrameReordering, "AllowFrameReordering");
HALVEX_CF_STRING_CONSTANT(kVTCompressionPropertyKey_AverageBitRate, "AverageBitRate");
HALVEX_CF_STRING_CONSTANT(kVTCompressionPropertyKey_ExpectedFrameRate, "ExpectedFrameRate");
HALVEX_CF_STRING_CONSTANT(kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, "MaxKeyFrameIntervalDuration");
HALVEX_CF_STRING_CONSTANT(kVTCompressionPropertyKey_ColorPrimaries, "ColorPrimaries");
HALVEX_CF_STRING_CONSTANT(kVTCompressionPropertyKey_TransferFunction, "TransferFunction");
HALVEX_CF_STRING_CONSTANT(kVTCompressionPropertyKey_YCbCrMatrix, "YCbCrMatrix");
HALVEX_CF_STRING_CONSTANT(kVTProfileLevel_HEVC_Main10_AutoLevel, "HEVC_Main10_AutoLevel");
HALVEX_CF_STRING_CONSTANT(kVTEncodeFrameOptionKey_ForceKeyFrame, "ForceKeyFrame");

namespace {

// Waiting frames. Real time: one, and a newer frame takes its place, so that
// what comes out is the latest picture and latency stays about two encodes.
// Otherwise EncodeFrame waits for room behind three.
constexpr size_t kRealTimeDepth = 1;
constexpr size_t kQueueDepth = 3;
// Frames that x265 holds on its frame threads come out when later frames go
// in; without one for this many frame intervals they are flushed.
constexpr double kIdleFlushIntervals = 1.5;
constexpr int kMinSide = 32;     // one CTU of the ultrafast preset
constexpr int kMaxSide = 16888;  // sqrt(8 * MaxLumaPs) of HEVC level 6.2

// The test variant (halvex_vt_knobs) has the knobs of vt_knobs.h; the
// plug-in's session has none and checks none.
#ifndef HALVEX_VT_KNOBS
#define HALVEX_VT_KNOBS 0
#endif
#if HALVEX_VT_KNOBS
struct TestKnobs {
  std::mutex mutex;
  vt::OutputShape shape = vt::OutputShape::noAttachments;
  int shapeCount = 0;
  int failCount = 0;
  OSStatus failStatus = 0;
  int createFailCount = 0;
  OSStatus createFailStatus = 0;
  bool tuned = false;
  vt::X265Tuning tuning;
};

TestKnobs& knobs() {
  static TestKnobs* k = new TestKnobs;
  return *k;
}

bool takeShape(vt::OutputShape* shape) {
  TestKnobs& k = knobs();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (k.shapeCount <= 0) return false;
  --k.shapeCount;
  *shape = k.shape;
  return true;
}

bool takeEncodeFailure(OSStatus* status) {
  TestKnobs& k = knobs();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (k.failCount <= 0) return false;
  --k.failCount;
  *status = k.failStatus;
  return true;
}

bool takeCreateFailure(OSStatus* status) {
  TestKnobs& k = knobs();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (k.createFailCount <= 0) return false;
  --k.createFailCount;
  *status = k.createFailStatus;
  return true;
}

bool tuningOverride(vt::X265Tuning* out) {
  TestKnobs& k = knobs();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (!k.tuned) return false;
  *out = k.tuning;
  return true;
}

std::atomic<uint64_t> gCallbacks{0};  // made by every session
std::atomic<uint64_t> gOpens{0};      // x265 encoders opened by every session
std::atomic<int> gWaiting{0};          // frames waiting in every session
void countWaiting(int delta) { gWaiting.fetch_add(delta); }
void countCallback() { gCallbacks.fetch_add(1); }
void countOpen() { gOpens.fetch_add(1); }
#else
constexpr bool takeShape(vt::OutputShape*) { return false; }
constexpr bool takeEncodeFailure(OSStatus*) { return false; }
constexpr bool takeCreateFailure(OSStatus*) { return false; }
constexpr bool tuningOverride(vt::X265Tuning*) { return false; }
constexpr void countWaiting(int) {}
constexpr void countCallback() {}
constexpr void countOpen() {}
#endif

// Where x265 is a shared library its calls bind to libnuma, not to the
// numa_run_on_node_mask below, and its threads widen to the whole node. Any
// thread of the process found outside the process's CPU set is put back (a
// thread the host keeps on fewer CPUs is left alone). Named, for diagnostics.
void confineThreads() {
  cpu_set_t allowed;
  if (!halvex::processCpuSet(&allowed)) return;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid <= 0) continue;
    cpu_set_t current, inside;
    if (sched_getaffinity(tid, sizeof current, &current) != 0) continue;
    CPU_AND(&inside, &current, &allowed);
    if (CPU_EQUAL(&inside, &current)) continue;
    sched_setaffinity(tid, sizeof allowed, &allowed);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(tid));
    if (FILE* comm = std::fopen(path, "we")) {
      std::fputs("halvex.x265", comm);
      std::fclose(comm);
    }
  }
  closedir(dir);
}

// H.273 codes for the CoreVideo tag strings; 2 (unspecified) otherwise.
int primariesCode(CFTypeRef tag) {
  if (!tag) return 2;
  if (CFEqual(tag, kCVImageBufferColorPrimaries_ITU_R_709_2)) return 1;
  if (CFEqual(tag, kCVImageBufferColorPrimaries_ITU_R_2020)) return 9;
  return 2;
}

int transferCode(CFTypeRef tag) {
  if (!tag) return 2;
  if (CFEqual(tag, kCVImageBufferTransferFunction_ITU_R_709_2)) return 1;
  if (CFEqual(tag, kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ)) return 16;
  if (CFEqual(tag, kCVImageBufferTransferFunction_ITU_R_2100_HLG)) return 18;
  return 2;
}

int matrixCode(CFTypeRef tag) {
  if (!tag) return 2;
  if (CFEqual(tag, kCVImageBufferYCbCrMatrix_ITU_R_709_2)) return 1;
  if (CFEqual(tag, kCVImageBufferYCbCrMatrix_ITU_R_2020)) return 9;
  return 2;
}

// H.273 chroma_sample_loc_type for a CoreVideo chroma location; -1 for none.
int chromaLocationCode(CFTypeRef tag) {
  if (!tag) return -1;
  const CFStringRef names[] = {kCVImageBufferChromaLocation_Left,    kCVImageBufferChromaLocation_Center,
                               kCVImageBufferChromaLocation_TopLeft, kCVImageBufferChromaLocation_Top,
                               kCVImageBufferChromaLocation_BottomLeft, kCVImageBufferChromaLocation_Bottom};
  for (int i = 0; i < 6; ++i)
    if (CFEqual(tag, names[i])) return i;
  return -1;
}

int chromaLocationOf(CVPixelBufferRef buffer) {
  return chromaLocationCode(CVBufferGetAttachment(buffer, kCVImageBufferChromaLocationTopFieldKey, nullptr));
}

bool numberValue(CFTypeRef value, double* out) {
  if (!value || CFGetTypeID(value) != CFNumberGetTypeID()) return false;
  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberDoubleType, out);
  return std::isfinite(*out);
}

bool booleanValue(CFTypeRef value, bool* out) {
  if (!value || CFGetTypeID(value) != CFBooleanGetTypeID()) return false;
  *out = CFBooleanGetValue(static_cast<CFBooleanRef>(value));
  return true;
}

bool isStringValue(CFTypeRef value) { return value && CFGetTypeID(value) == CFStringGetTypeID(); }

bool isNumeric(CMTime t) {
  return (t.flags & (kCMTimeFlags_Valid | kCMTimeFlags_ImpliedValueFlagsMask)) == kCMTimeFlags_Valid;
}

// later - earlier >= seconds (exact when the timescales agree), or time went
// backwards, which would otherwise hold the next keyframe back as long.
bool keyframeDue(CMTime later, CMTime earlier, double seconds) {
  if (!isNumeric(later) || !isNumeric(earlier)) return false;
  if (later.timescale == earlier.timescale) {
    const double elapsed = static_cast<double>(later.value - earlier.value);
    return elapsed < 0 || elapsed >= seconds * later.timescale;
  }
  const double elapsed = CMTimeGetSeconds(later) - CMTimeGetSeconds(earlier);
  return elapsed < 0 || elapsed >= seconds;
}

struct Frame {
  CVPixelBufferRef buffer;  // null once dropped
  CMTime pts, duration;
  void* refcon;
  bool forceKey;
};

// A frame handed to x265 (or failed or dropped before it), in input order,
// until its callback.
struct Pending {
  CMTime pts, duration;
  void* refcon;
  OSStatus status;  // not 0: failed, no sample
  bool dropped;
  bool shaped;
  vt::OutputShape shape;
  int qp;  // what x265 was told to code it at
};

class Session final : public cf::Object {
public:
  static CFTypeID classTypeID() {
    static const CFTypeID id = cf::registerType("VTCompressionSession");
    return id;
  }

  Session(int32_t width, int32_t height, VTCompressionOutputCallback callback, void* refcon)
      : Object(classTypeID()),
        width(width),
        height(height),
        codedWidth((width + 1) & ~1),
        codedHeight((height + 1) & ~1),
        callback(callback),
        refcon(refcon) {
    tuned = tuningOverride(&tuning);
    worker = std::thread([this] { run(); });
  }

  ~Session() override { invalidate(); }

  OSStatus setProperty(CFStringRef key, CFTypeRef value);
  OSStatus prepare();
  OSStatus encode(CVPixelBufferRef buffer, CMTime pts, CMTime duration, CFDictionaryRef properties, void* frameRefcon);
  OSStatus complete();
  void invalidate();
  int waitingCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(live);
  }

private:
  void run();
  void feedFrame(const Frame& frame, int bitrate, double keyInterval);
  void flushFrames();
  void takeOutput(int got, x265_nal* nals, uint32_t count);
  void deliverReady();
  bool open(CVPixelBufferRef firstFrame);
  bool openLocked(CVPixelBufferRef firstFrame);
  bool openX265();
  void closeX265();
  void closeEncoder();
  void drainForClose();
  void changeFrameThreads(int threads);
  void judgeFrameThreads(double encodeSeconds, bool replaced);
  void codeClosingKeyframe();
  void loadPicture(CVPixelBufferRef buffer);

  const int32_t width, height;
  const int codedWidth, codedHeight;
  const VTCompressionOutputCallback callback;
  void* const refcon;

  std::mutex mutex;
  std::condition_variable wake;      // the worker: a frame or the end
  std::condition_variable progress;  // a frame passed, or room in the queue
  std::deque<Frame> waiting;         // dropped frames stay as markers, in order
  size_t live = 0;                   // waiting frames not dropped
  uint64_t queued = 0, finished = 0;
  int flushWanted = 0;  // CompleteFrames calls waiting
  bool settled = false;  // a coded frame has come out
  bool invalid = false;
  std::atomic<bool> stopping{false};
  // Settings, guarded by mutex.
  bool realTime = false;
  double fps = 30.0;
  int bitrate = 0;  // 0: never set
  double maxKeyInterval = 0.0;
  CFTypeRef primaries = nullptr, transfer = nullptr, matrix = nullptr;  // CoreVideo constants
  bool frozen = false;  // coding started: the stream's set-up is fixed
  bool tuned = false;  // tuning fixed by a test or bench
  vt::X265Tuning tuning;
  std::thread worker;

  // Opening, shared by prepare() and the worker.
  std::mutex openMutex;
  std::atomic<bool> opened{false};
  std::atomic<bool> openFailed{false};  // read without openMutex once opened
  int openedChroma = -1;  // the chroma siting the stream was opened with

  // The worker's, after opening.
  const x265_api* api = nullptr;
  x265_encoder* encoder = nullptr;
  x265_param* param = nullptr;
  x265_picture* picture = nullptr;
  CMFormatDescriptionRef format = nullptr;
  vt::X265Settings settings;  // what x265 was last opened with
  bool measured = false;      // frame threads follow rule (not fixed by a test)
  vt::FrameThreadRule rule;
  vt::QpRule qpRule;
  bool toldSlow = false;
  std::vector<uint16_t> luma, cb, cr;  // planar copies for x265
  bool haveKey = false;
  CMTime lastKeyPts = kCMTimeInvalid;
  int appliedRate = 0;
  int64_t frameNumber = 0;
  double frameInterval = 1.0 / 30;  // seconds, from the expected rate
  std::deque<Pending> inflight;     // fed or failed, not yet called back
  size_t coding = 0;                // of those, frames inside x265
  struct Ready {
    Pending pending;
    CMSampleBufferRef sample;
  };
  std::vector<Ready> ready;  // callbacks to make, in order
};

OSStatus Session::setProperty(CFStringRef key, CFTypeRef value) {
  std::lock_guard<std::mutex> lock(mutex);
  if (invalid) return kVTInvalidSessionErr;
  double number = 0;
  bool flag = false;
  if (CFEqual(key, kVTCompressionPropertyKey_RealTime)) {
    if (!booleanValue(value, &flag)) return kVTParameterErr;
    realTime = flag;
    progress.notify_all();  // a waiting EncodeFrame may now drop instead
    return 0;
  }
  if (CFEqual(key, kVTCompressionPropertyKey_AllowFrameReordering)) {
    // Allowed or not, frames never leave out of order here.
    return booleanValue(value, &flag) ? 0 : kVTParameterErr;
  }
  if (CFEqual(key, kVTCompressionPropertyKey_AverageBitRate)) {
    if (!numberValue(value, &number) || number < 1 || number > INT32_MAX) return kVTParameterErr;
    bitrate = static_cast<int>(number);
    return 0;
  }
  if (CFEqual(key, kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration)) {
    if (!numberValue(value, &number) || number < 0) return kVTParameterErr;
    maxKeyInterval = number;
    return 0;
  }
  if (CFEqual(key, kVTCompressionPropertyKey_ProfileLevel)) {
    if (!isStringValue(value)) return kVTParameterErr;
    if (!CFEqual(value, kVTProfileLevel_HEVC_Main10_AutoLevel)) return kVTPropertyNotSupportedErr;
    return frozen ? kVTPropertyReadOnlyErr : 0;
  }
  if (CFEqual(key, kVTCompressionPropertyKey_ExpectedFrameRate)) {
    if (!numberValue(value, &number) || number <= 0 || number > 1000) return kVTParameterErr;
    if (frozen) return kVTPropertyReadOnlyErr;
    fps = number;
    return 0;
  }
  CFTypeRef* tag = nullptr;
  int code = 2;
  if (CFEqual(key, kVTCompressionPropertyKey_ColorPrimaries)) {
    tag = &primaries;
    code = primariesCode(value);
  } else if (CFEqual(key, kVTCompressionPropertyKey_TransferFunction)) {
    tag = &transfer;
    code = transferCode(value);
  } else if (CFEqual(key, kVTCompressionPropertyKey_YCbCrMatrix)) {
    tag = &matrix;
    code = matrixCode(value);
  } else {
    return kVTPropertyNotSupportedErr;
  }
  if (!isStringValue(value)) return kVTParameterErr;
  if (code == 2) return kVTPropertyNotSupportedErr;  // a value this session cannot describe
  if (frozen) return kVTPropertyReadOnlyErr;
  *tag = value;  // one of the CoreVideo constants, which live forever
  return 0;
}

OSStatus Session::prepare() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (invalid) return kVTInvalidSessionErr;
  }
  return open(nullptr) ? 0 : kVTVideoEncoderMalfunctionErr;
}

OSStatus Session::encode(CVPixelBufferRef buffer, CMTime pts, CMTime duration, CFDictionaryRef properties,
                         void* frameRefcon) {
  if (!buffer || CFGetTypeID(buffer) != CVPixelBufferGetTypeID() ||
      CVPixelBufferGetPixelFormatType(buffer) != kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange ||
      CVPixelBufferGetWidth(buffer) != static_cast<size_t>(width) ||
      CVPixelBufferGetHeight(buffer) != static_cast<size_t>(height))
    return kVTParameterErr;
  bool forceKey = false;
  if (properties) {
    CFTypeRef v = CFDictionaryGetValue(properties, kVTEncodeFrameOptionKey_ForceKeyFrame);
    booleanValue(v, &forceKey);
  }
  OSStatus injected = 0;
  CVPixelBufferRef dropped = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (invalid) return kVTInvalidSessionErr;
    if (takeEncodeFailure(&injected)) return injected;
    progress.wait(lock, [&] { return invalid || realTime || live < kQueueDepth; });
    if (invalid) return kVTInvalidSessionErr;
    // Until the first frame is out, x265 is still settling in (its first
    // frames cost several times a later one): frames wait as they would
    // without real time rather than starve the start.
    if (realTime && live >= (settled ? kRealTimeDepth : kQueueDepth)) {
      // Behind: the oldest frame not yet started gives way to this one.
      for (Frame& f : waiting) {
        if (!f.buffer) continue;
        dropped = f.buffer;
        f.buffer = nullptr;
        forceKey = forceKey || f.forceKey;
        f.forceKey = false;
        --live;
        countWaiting(-1);
        break;
      }
    }
    waiting.push_back(Frame{CVPixelBufferRetain(buffer), pts, duration, frameRefcon, forceKey});
    ++live;
    countWaiting(1);
    ++queued;
  }
  wake.notify_one();
  CVPixelBufferRelease(dropped);
  return 0;
}

OSStatus Session::complete() {
  if (std::this_thread::get_id() == worker.get_id()) return kVTParameterErr;  // would wait for itself
  std::unique_lock<std::mutex> lock(mutex);
  if (invalid) return kVTInvalidSessionErr;
  const uint64_t target = queued;
  ++flushWanted;
  wake.notify_one();
  progress.wait(lock, [&] { return invalid || finished >= target; });
  --flushWanted;
  return invalid ? kVTInvalidSessionErr : 0;
}

void Session::invalidate() {
  std::deque<Frame> discarded;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (invalid) return;
    invalid = true;
    stopping = true;
    discarded.swap(waiting);
    countWaiting(-static_cast<int>(live));
    live = 0;
  }
  wake.notify_all();
  progress.notify_all();
  for (Frame& f : discarded) CVPixelBufferRelease(f.buffer);
  if (!worker.joinable()) return;
  if (std::this_thread::get_id() == worker.get_id()) {
    // From inside a callback: the worker ends right after it returns.
    worker.detach();
    return;
  }
  worker.join();
  closeEncoder();
}

void Session::run() {
  pthread_setname_np(pthread_self(), "halvex.vt");
  std::unique_lock<std::mutex> lock(mutex);
  auto lastTaken = std::chrono::steady_clock::now();
  for (;;) {
    // Frames inside x265 wait for later ones; without any, flush them.
    bool idle = false;
    if (coding > 0) {
      const auto due = lastTaken + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(frameInterval * kIdleFlushIntervals));
      idle = !wake.wait_until(lock, due, [&] { return invalid || !waiting.empty() || flushWanted > 0; });
    } else {
      wake.wait(lock, [&] { return invalid || !waiting.empty(); });
    }
    if (invalid) return;
    if (waiting.empty()) {
      if (!idle && flushWanted == 0) continue;
      lock.unlock();
      flushFrames();
    } else {
      Frame frame = waiting.front();
      waiting.pop_front();
      if (frame.buffer) {
        --live;
        countWaiting(-1);
      }
      const int rate = bitrate;
      const double keyInterval = maxKeyInterval;
      lock.unlock();
      progress.notify_all();
      lastTaken = std::chrono::steady_clock::now();
      if (frame.buffer) {
        feedFrame(frame, rate, keyInterval);
        CVPixelBufferRelease(frame.buffer);
      } else {
        inflight.push_back(Pending{frame.pts, frame.duration, frame.refcon, 0, true, false, {}, 0});
        judgeFrameThreads(0, true);
      }
    }
    deliverReady();
    std::vector<Ready> calls;
    calls.swap(ready);
    const bool coded = std::any_of(calls.begin(), calls.end(), [](const Ready& r) { return r.sample != nullptr; });
    if (coded && !settled) {
      std::lock_guard<std::mutex> settle(mutex);
      settled = true;
    }
    for (Ready& r : calls) {
      if (!stopping.load())
        callback(refcon, r.pending.refcon, r.pending.status, r.pending.dropped ? kVTEncodeInfo_FrameDropped : 0,
                 r.sample);
      if (r.sample) CFRelease(r.sample);
      countCallback();
    }
    lock.lock();
    finished += calls.size();
    if (!calls.empty()) progress.notify_all();
  }
}

bool Session::open(CVPixelBufferRef firstFrame) {
  if (opened.load()) return !openFailed;
  std::lock_guard<std::mutex> openLock(openMutex);
  if (opened.load()) return !openFailed;
  return openLocked(firstFrame);
}

// With openMutex held.
bool Session::openLocked(CVPixelBufferRef firstFrame) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (invalid) return false;
    frozen = true;
    settings.codedWidth = codedWidth;
    settings.codedHeight = codedHeight;
    settings.fps = fps;
    settings.bitrate = bitrate;
    settings.tuned = tuned;
    settings.tuning = tuning;
    frameInterval = 1.0 / fps;
    CFTypeRef p = primaries, t = transfer, m = matrix;
    if (firstFrame) {
      if (!p) p = CVBufferGetAttachment(firstFrame, kCVImageBufferColorPrimariesKey, nullptr);
      if (!t) t = CVBufferGetAttachment(firstFrame, kCVImageBufferTransferFunctionKey, nullptr);
      if (!m) m = CVBufferGetAttachment(firstFrame, kCVImageBufferYCbCrMatrixKey, nullptr);
    }
    settings.colorPrimaries = primariesCode(p);
    settings.transferCharacteristics = transferCode(t);
    settings.matrixCoeffs = matrixCode(m);
    // Prepared before any frame, the siting is taken to be the centre, which
    // this system's 4:2:0 carries: its first frame then needs no second open
    // (5-15 ms at 1080p). A first frame that says otherwise opens it again.
    settings.chromaLocation = firstFrame ? chromaLocationOf(firstFrame) : 1;
  }
  openedChroma = settings.chromaLocation;
  appliedRate = settings.bitrate;
  if (settings.bitrate <= 0) {
    // Nobody asked for a rate: about 0.1 bit per pixel.
    settings.bitrate = static_cast<int>(std::min(0.1 * codedWidth * codedHeight * settings.fps, 2.0e9));
  }
  qpRule = vt::newQpRule(settings.bitrate, settings.fps, codedWidth, codedHeight);
  api = vt::x265Main10();
  if (!settings.tuned) {
    const int cpus = usableCpuCount();
    settings.tuning = vt::chooseX265Tuning(codedWidth, codedHeight, settings.fps, cpus);
    settings.tuned = true;
    measured = true;
    rule = vt::newFrameThreadRule(settings.fps, cpus <= 2 ? 1 : 2);
  }
  openFailed = !openX265();
  opened = true;
  return !openFailed;
}

// x265 from settings; with openMutex held.
bool Session::openX265() {
  // x265 sets up its thread pools through libnuma, whose first calls are not
  // safe from two threads at once: sessions of two streams open one by one.
  static std::mutex openOneByOne;
  std::lock_guard<std::mutex> serial(openOneByOne);
  param = api ? vt::newX265Param(settings) : nullptr;
  encoder = param ? vt::openX265Encoder(api, param, this) : nullptr;
  if (encoder) countOpen();
  if (!encoder && param && settings.tuning.ctu == 16) {
    // The level that size and rate need may refuse CTU 16 (5 and above do).
    api->param_free(param);
    vt::releaseX265Leftovers(this);
    settings.tuning.ctu = 32;
    param = vt::newX265Param(settings);
    encoder = param ? vt::openX265Encoder(api, param, this) : nullptr;
  }
  confineThreads();
  x265_nal* nals = nullptr;
  uint32_t count = 0;
  if (encoder && api->encoder_headers(encoder, &nals, &count) >= 0) {
    std::vector<std::vector<uint8_t>> sets;
    for (uint32_t i = 0; i < count; ++i) {
      if (nals[i].type < NAL_UNIT_VPS || nals[i].type > NAL_UNIT_PPS || nals[i].sizeBytes <= 4) continue;
      sets.emplace_back(nals[i].payload + 4, nals[i].payload + nals[i].sizeBytes);  // past the length field
    }
    format = cf::toRef<CMFormatDescriptionRef>(
        new cm::FormatDescription(kCMVideoCodecType_HEVC, width, height, std::move(sets)));
    picture = api->picture_alloc();
    api->picture_init(param, picture);
  }
  return format != nullptr;
}

// With openMutex held; what x265 still holds is lost.
void Session::closeX265() {
  if (encoder) api->encoder_close(encoder);
  vt::releaseX265Leftovers(this);
  if (picture) api->picture_free(picture);
  if (param) api->param_free(param);
  if (format) CFRelease(format);
  encoder = nullptr;
  picture = nullptr;
  param = nullptr;
  format = nullptr;
}

// With openMutex held. Where the SAO rows are not tracked, one closing
// keyframe per frame thread (each keeps rows of its own); then whatever is
// still on the frame threads, unsent.
void Session::drainForClose() {
  const bool closingKeyframes = !vt::x265LeftoversTracked();
  for (int i = 0; closingKeyframes && encoder && frameNumber > 0 && i < param->frameNumThreads; ++i)
    codeClosingKeyframe();
  for (int got = 1; encoder && frameNumber > 0 && got > 0;) {
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    got = api->encoder_encode(encoder, &nals, &count, nullptr, nullptr);
  }
}

void Session::closeEncoder() {
  std::lock_guard<std::mutex> openLock(openMutex);
  drainForClose();
  closeX265();
  openFailed = true;
}

// On the worker, between frames: the frames inside x265 come out first, then
// it starts again on the new count, with a keyframe.
void Session::changeFrameThreads(int threads) {
  flushFrames();
  std::lock_guard<std::mutex> openLock(openMutex);
  drainForClose();
  closeX265();
  settings.tuning = vt::chooseX265Tuning(codedWidth, codedHeight, settings.fps, usableCpuCount(), threads);
  if (appliedRate > 0) settings.bitrate = appliedRate;
  frameNumber = 0;
  haveKey = false;
  openFailed = !openX265();
}

// Each frame's figure goes to the rule; a change of frame threads is said in
// words, once a session for the first move up (a trial of one again is not).
void Session::judgeFrameThreads(double encodeSeconds, bool replaced) {
  if (!measured || openFailed) return;
  if (replaced) {
    vt::frameReplaced(rule);
    return;
  }
  const int before = rule.threads;
  const bool onTrial = rule.trial;
  const int threads = vt::frameThreadsAfterCoded(rule, encodeSeconds);
  if (rule.slowAtMost && !toldSlow) {
    toldSlow = true;
    static std::atomic<int> logged{0};
    if (logged.fetch_add(1) <= 4)
      qzLog("encoder: %dx%d %g fps keeps only %.1f fps even on %d frame thread%s; Stream Size Half (half this "
            "size) would keep it live",
            width, height, settings.fps, rule.windowKept, rule.threads, rule.threads == 1 ? "" : "s");
  }
  if (threads == before) {
    if (onTrial && !rule.trial) {
      static std::atomic<int> logged{0};
      if (logged.fetch_add(1) <= 4)
        qzLog("encoder: back to 1 frame thread at %dx%d %g fps: it keeps the rate", width, height, settings.fps);
    }
    return;
  }
  if (threads == 2 && !onTrial) {
    static std::atomic<int> logged{0};
    if (logged.fetch_add(1) <= 4)
      qzLog("encoder: 2 frame threads at %dx%d %g fps: one kept %.1f fps", width, height, settings.fps, rule.keptFps);
  }
  changeFrameThreads(threads);
}

// x265 3.5 allocates per-row SAO buffers for each frame thread at open and
// frees them at close only when the last frame it coded used SAO (about
// 0.4 MiB lost per close at 1080p otherwise, with SAO off too). Untracked,
// SAO runs on keyframes only, so one flat keyframe, never delivered, lets it
// free them.
void Session::codeClosingKeyframe() {
  const size_t lumaSize = static_cast<size_t>(codedWidth) * codedHeight;
  luma.assign(lumaSize, static_cast<uint16_t>(64 << 6));
  cb.assign(lumaSize / 4, static_cast<uint16_t>(512 << 6));
  cr.assign(lumaSize / 4, static_cast<uint16_t>(512 << 6));
  picture->bitDepth = 16;
  picture->colorSpace = X265_CSP_I420;
  picture->planes[0] = luma.data();
  picture->planes[1] = cb.data();
  picture->planes[2] = cr.data();
  picture->stride[0] = codedWidth * 2;
  picture->stride[1] = picture->stride[2] = codedWidth;
  picture->sliceType = X265_TYPE_IDR;
  picture->pts = frameNumber++;
  x265_nal* nals = nullptr;
  uint32_t count = 0;
  api->encoder_encode(encoder, &nals, &count, picture, nullptr);
}

// x265 wants planar chroma; the odd last column or row is replicated.
void Session::loadPicture(CVPixelBufferRef buffer) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const auto* y = static_cast<const uint16_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  const auto* uv = static_cast<const uint16_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  const size_t yStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0) / 2;
  const size_t uvStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1) / 2;
  const int cw = codedWidth / 2, ch = codedHeight / 2;
  cb.resize(static_cast<size_t>(cw) * ch);
  cr.resize(cb.size());
  for (int r = 0; r < ch; ++r) {
    const uint16_t* src = uv + r * uvStride;
    uint16_t* u = cb.data() + static_cast<size_t>(r) * cw;
    uint16_t* v = cr.data() + static_cast<size_t>(r) * cw;
    for (int c = 0; c < cw; ++c) {
      u[c] = src[2 * c];
      v[c] = src[2 * c + 1];
    }
  }
  // P010 keeps the code in the upper bits: 16-bit input that x265 shifts down.
  picture->bitDepth = 16;
  picture->colorSpace = X265_CSP_I420;
  if (codedWidth == width && codedHeight == height) {
    picture->planes[0] = const_cast<uint16_t*>(y);
    picture->stride[0] = static_cast<int>(yStride * 2);
  } else {
    luma.resize(static_cast<size_t>(codedWidth) * codedHeight);
    for (int r = 0; r < codedHeight; ++r) {
      const uint16_t* src = y + std::min(r, height - 1) * yStride;
      uint16_t* dst = luma.data() + static_cast<size_t>(r) * codedWidth;
      std::memcpy(dst, src, static_cast<size_t>(width) * 2);
      if (codedWidth > width) dst[width] = src[width - 1];
    }
    picture->planes[0] = luma.data();
    picture->stride[0] = codedWidth * 2;
  }
  picture->planes[1] = cb.data();
  picture->planes[2] = cr.data();
  picture->stride[1] = picture->stride[2] = cw * 2;
}

void Session::feedFrame(const Frame& frame, int rate, double keyInterval) {
  Pending pending{frame.pts, frame.duration, frame.refcon, 0, false, false, {}, 0};
  pending.shaped = takeShape(&pending.shape);
  if (frameNumber == 0 && opened.load() && encoder && chromaLocationOf(frame.buffer) != openedChroma) {
    // Prepared before a frame told its chroma siting, which only the stream's
    // set-up can carry: opened again with it before anything is coded, in one
    // hold of the lock, so that no prepare() sees it closed or opens it
    // without the siting.
    std::lock_guard<std::mutex> openLock(openMutex);
    drainForClose();
    closeX265();
    openLocked(frame.buffer);
  }
  if (!open(frame.buffer) || (pending.shaped && pending.shape == vt::OutputShape::encoderError)) {
    pending.status = kVTVideoEncoderMalfunctionErr;
    inflight.push_back(pending);
    return;
  }
  if (rate > 0 && rate != appliedRate) {
    appliedRate = rate;
    vt::setQpRuleRate(qpRule, rate);
  }
  const bool key = frame.forceKey || !haveKey || (keyInterval > 0 && keyframeDue(frame.pts, lastKeyPts, keyInterval));
  if (key) {
    haveKey = true;
    lastKeyPts = frame.pts;
  }
  loadPicture(frame.buffer);
  picture->sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
  pending.qp = vt::qpForFrame(qpRule, key);
  picture->forceqp = pending.qp + 1;  // x265 takes it one up, 0 being none
  picture->pts = frameNumber++;
  inflight.push_back(pending);
  ++coding;
  x265_nal* nals = nullptr;
  uint32_t count = 0;
  const auto begin = std::chrono::steady_clock::now();
  const int got = api->encoder_encode(encoder, &nals, &count, picture, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  CVPixelBufferUnlockBaseAddress(frame.buffer, kCVPixelBufferLock_ReadOnly);  // x265 has copied it
  takeOutput(got, nals, count);
  judgeFrameThreads(seconds, false);
  // Pool threads start on their own time; catch the late ones too.
  if (frameNumber <= 50 || frameNumber % 250 == 0) confineThreads();
}

void Session::flushFrames() {
  while (coding > 0) {
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    const int got = api->encoder_encode(encoder, &nals, &count, nullptr, nullptr);
    if (got <= 0) break;
    takeOutput(got, nals, count);
  }
  // What x265 did not give back is lost.
  for (Pending& p : inflight)
    if (p.status == 0 && !p.dropped) {
      p.status = kVTVideoEncoderMalfunctionErr;
      --coding;
    }
}

// One coded frame out of x265 (got 1), or none yet; it belongs to the oldest
// frame still inside.
void Session::takeOutput(int got, x265_nal* nals, uint32_t count) {
  if (got < 0) {
    flushFrames();  // marks everything inside as failed
    return;
  }
  if (got == 0 || count == 0) return;
  auto it = std::find_if(inflight.begin(), inflight.end(), [](const Pending& p) { return p.status == 0 && !p.dropped; });
  if (it == inflight.end()) return;
  // With bAnnexB off every NAL already carries its 4-byte big-endian length.
  size_t size = 0;
  bool sync = false;
  for (uint32_t i = 0; i < count; ++i) {
    size += nals[i].sizeBytes;
    if (nals[i].type >= NAL_UNIT_CODED_SLICE_BLA_W_LP && nals[i].type <= NAL_UNIT_CODED_SLICE_CRA) sync = true;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(size);
  for (uint32_t i = 0; i < count; ++i) bytes.insert(bytes.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);

  const Pending p = *it;
  vt::qpRuleCoded(qpRule, sync, p.qp, double(size) * 8);
  const bool shaped = HALVEX_VT_KNOBS && p.shaped;
  const vt::OutputShape shape = p.shape;
  CMBlockBufferRef data = nullptr;
  if (!(shaped && shape == vt::OutputShape::noDataBuffer))
    data = cf::toRef<CMBlockBufferRef>(new cm::BlockBuffer(std::move(bytes)));
  CFArrayRef attachments = nullptr;
  if (!(shaped && shape == vt::OutputShape::noAttachments)) attachments = cm::createSampleAttachments(sync);
  CMFormatDescriptionRef desc = format;
  if (shaped && shape == vt::OutputShape::uncountableParameterSets) {
    const auto* f = cf::cast<cm::FormatDescription>(format);
    desc = cf::toRef<CMFormatDescriptionRef>(
        new cm::FormatDescription(f->codec, f->width, f->height, f->parameterSets, false));
  } else {
    CFRetain(desc);
  }
  const CMTime pts = shaped && shape == vt::OutputShape::invalidTime ? kCMTimeInvalid : p.pts;
  CMSampleBufferRef sample = cf::toRef<CMSampleBufferRef>(new cm::SampleBuffer(data, desc, attachments, pts, p.duration));
  if (data) CFRelease(data);
  if (attachments) CFRelease(attachments);
  CFRelease(desc);
  // Everything before it that is not coded (failed, dropped) goes first.
  while (inflight.begin() != it) {
    ready.push_back(Ready{inflight.front(), nullptr});
    inflight.pop_front();
  }
  ready.push_back(Ready{p, sample});
  inflight.pop_front();
  --coding;
}

// Frames at the head that need no output from x265.
void Session::deliverReady() {
  while (!inflight.empty() && (inflight.front().status != 0 || inflight.front().dropped)) {
    ready.push_back(Ready{inflight.front(), nullptr});
    inflight.pop_front();
  }
}

Session* sessionOf(CFTypeRef ref) { return cf::cast<Session>(ref); }

}  // namespace

namespace halvex::vt {

#if HALVEX_VT_KNOBS
void shapeNextOutputs(OutputShape shape, int n) {
  TestKnobs& k = knobs();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.shape = shape;
  k.shapeCount = n;
}

void failNextEncodes(int n, OSStatus status) {
  TestKnobs& k = knobs();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.failCount = n;
  k.failStatus = status;
}

void overrideX265Tuning(const X265Tuning* tuning) {
  TestKnobs& k = knobs();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.tuned = tuning != nullptr;
  if (tuning) k.tuning = *tuning;
}

void failNextSessionCreates(int n, OSStatus status) {
  TestKnobs& k = knobs();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.createFailCount = n;
  k.createFailStatus = status;
}

uint64_t callbacksMade() { return gCallbacks.load(); }
uint64_t x265OpensMade() { return gOpens.load(); }

int framesWaitingInAllSessions() { return gWaiting.load(); }

int framesWaiting(VTCompressionSessionRef session) {
  Session* s = sessionOf(session);
  return s ? s->waitingCount() : 0;
}

#endif

// The CTU and the pool for a size on this many CPUs; how many frame threads
// run is the session's own measurement (frame_threads.h), 1 to start.
// CTU 16 gives twice the rows to spread at 720p. Above that, CUs of 32 only:
// one depth to decide, so 1080p P frames take 8.0 ms instead of 9.1 with CTU
// 16 (10.0 instead of 13.1 on 4 CPUs) and keyframes 18 instead of 20 (39
// instead of 44), and 2160p keyframes 46 ms instead of 67, for about a fifth
// more bits. Slices cost over a dB and are left off.
X265Tuning chooseX265Tuning(int, int codedHeight, double, int cpus, int frameThreads) {
  cpus = std::max(1, cpus);
  X265Tuning t;
  if (codedHeight > 736) {
    t.ctu = 32;
    t.minCu = 32;
  } else {
    t.ctu = codedHeight > 576 && cpus > 4 ? 16 : 32;
  }
  // A third frame thread bought little at 2160p and cost 0.3 dB more than
  // two (0.75 dB against one) and a frame of latency.
  t.frameThreads = std::clamp(frameThreads, 1, cpus <= 2 ? 1 : 2);
  t.slices = 1;
  // A wavefront keeps at most every other CTU row busy: more workers than
  // that only contend (a small picture has few rows).
  const int rows = (codedHeight + t.ctu - 1) / t.ctu;
  t.pool = std::clamp((rows + 1) / 2 * t.frameThreads, 1, cpus);
  return t;
}

const x265_api* x265Main10() {
  static const x265_api* api = x265_api_get(10);
  return api;
}

x265_param* newX265Param(const X265Settings& s) {
  const x265_api* api = x265Main10();
  if (!api) return nullptr;
  x265_param* p = api->param_alloc();
  if (!p) return nullptr;
  if (api->param_default_preset(p, "ultrafast", "zerolatency") < 0 || api->param_apply_profile(p, "main10") < 0) {
    api->param_free(p);
    return nullptr;
  }
  p->logLevel = X265_LOG_ERROR;
  const X265Tuning t = s.tuned ? s.tuning : chooseX265Tuning(s.codedWidth, s.codedHeight, s.fps, usableCpuCount());
  // x265 keeps the string; one per pool size, alive for the process.
  static std::mutex specMutex;
  static std::deque<std::string> specs;
  {
    std::lock_guard<std::mutex> lock(specMutex);
    const std::string spec = std::to_string(std::max(1, t.pool));
    auto found = std::find(specs.begin(), specs.end(), spec);
    if (found == specs.end()) found = specs.insert(specs.end(), spec);
    p->numaPools = found->c_str();
  }
  p->frameNumThreads = std::max(1, t.frameThreads);
  p->maxSlices = std::max(1, t.slices);
  if (t.ctu == 16 || t.ctu == 32 || t.ctu == 64) {
    p->maxCUSize = static_cast<uint32_t>(t.ctu);
    p->minCUSize = t.minCu > 0 ? static_cast<uint32_t>(t.minCu) : p->minCUSize;
    p->minCUSize = std::min(p->minCUSize, p->maxCUSize);
    p->maxTUSize = std::min(p->maxTUSize, p->maxCUSize);
  }
  p->bEnableWavefront = 1;
  p->sourceWidth = s.codedWidth;
  p->sourceHeight = s.codedHeight;
  p->internalCsp = X265_CSP_I420;
  const double fps = s.fps > 0 ? s.fps : 30.0;
  p->fpsNum = static_cast<uint32_t>(std::lround(fps * 1000));
  p->fpsDenom = 1000;
  p->bRepeatHeaders = 0;
  p->bAnnexB = 0;
  p->bEmitInfoSEI = 0;
  p->bOpenGOP = 0;
  // SAO holds a keyframe's entropy coding until the whole picture is decided:
  // 1080p keyframes take 70 ms with it, 22 without, and are the latency's
  // tail. Off where the rows it leaks at close are tracked; otherwise on
  // keyframes only, the one way to make 3.5 free them (see
  // codeClosingKeyframe), with limit-sao's early exits.
  if (x265LeftoversTracked()) {
    p->bEnableSAO = 0;
    p->selectiveSAO = 0;
  } else {
    p->bEnableSAO = 1;
    p->selectiveSAO = 1;
    p->bLimitSAO = 1;
  }
  p->keyframeMax = -1;  // the session decides keyframes
  p->scenecutThreshold = 0;
  p->vui.bEnableVideoSignalTypePresentFlag = 1;
  p->vui.videoFormat = 5;
  p->vui.bEnableVideoFullRangeFlag = 0;
  p->vui.bEnableColorDescriptionPresentFlag = 1;
  p->vui.colorPrimaries = s.colorPrimaries;
  p->vui.transferCharacteristics = s.transferCharacteristics;
  p->vui.matrixCoeffs = s.matrixCoeffs;
  if (s.chromaLocation >= 0) {
    p->vui.bEnableChromaLocInfoPresentFlag = 1;
    p->vui.chromaSampleLocTypeTopField = s.chromaLocation;
    p->vui.chromaSampleLocTypeBottomField = s.chromaLocation;
  }
  // The session tells x265 each frame's quantiser (frame_qp.h); alone it
  // codes at the finest. The rate only sets the level the stream declares,
  // as the cap did when x265 kept it.
  p->rc.rateControlMode = X265_RC_CQP;
  p->rc.qp = vt::kBestQp;
  p->rc.bitrate = std::max(1, s.bitrate / 1000);
  p->rc.vbvMaxBitrate = p->rc.vbvBufferSize = 0;
  return p;
}

}  // namespace halvex::vt

// x265 3.5 starts each of its threads by binding it to every CPU of its NUMA
// node (numa_run_on_node_mask), which undoes the CPU set the process was
// given. Defined here, x265's calls bind to this instead of libnuma's: the
// thread keeps to the process's set.
extern "C" int numa_run_on_node_mask(struct bitmask*) {
  cpu_set_t set;
  if (halvex::processCpuSet(&set)) sched_setaffinity(0, sizeof set, &set);
  pthread_setname_np(pthread_self(), "halvex.x265");
  return 0;
}

extern "C" {

CFTypeID VTCompressionSessionGetTypeID(void) { return Session::classTypeID(); }

OSStatus VTCompressionSessionCreate(CFAllocatorRef, int32_t width, int32_t height, CMVideoCodecType codecType,
                                    CFDictionaryRef, CFDictionaryRef, CFAllocatorRef,
                                    VTCompressionOutputCallback outputCallback, void* outputCallbackRefCon,
                                    VTCompressionSessionRef* compressionSessionOut) {
  if (!compressionSessionOut) return kVTParameterErr;
  *compressionSessionOut = nullptr;
  if (codecType != kCMVideoCodecType_HEVC) return kVTCouldNotFindVideoEncoderErr;
  if (!outputCallback || width < kMinSide - 1 || height < kMinSide - 1 || width > kMaxSide || height > kMaxSide)
    return kVTParameterErr;
  if (!vt::x265Main10()) return kVTCouldNotFindVideoEncoderErr;
  OSStatus injected;
  if (takeCreateFailure(&injected)) return injected;
  *compressionSessionOut =
      cf::toRef<VTCompressionSessionRef>(new Session(width, height, outputCallback, outputCallbackRefCon));
  return 0;
}

OSStatus VTSessionSetProperty(VTSessionRef session, CFStringRef propertyKey, CFTypeRef propertyValue) {
  Session* s = sessionOf(session);
  if (!s || !propertyKey) return kVTParameterErr;
  return s->setProperty(propertyKey, propertyValue);
}

OSStatus VTCompressionSessionPrepareToEncodeFrames(VTCompressionSessionRef session) {
  Session* s = sessionOf(session);
  return s ? s->prepare() : kVTParameterErr;
}

OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session, CVImageBufferRef imageBuffer,
                                         CMTime presentationTimeStamp, CMTime duration,
                                         CFDictionaryRef frameProperties, void* sourceFrameRefcon,
                                         VTEncodeInfoFlags* infoFlagsOut) {
  if (infoFlagsOut) *infoFlagsOut = 0;
  Session* s = sessionOf(session);
  if (!s) return kVTParameterErr;
  OSStatus status = s->encode(imageBuffer, presentationTimeStamp, duration, frameProperties, sourceFrameRefcon);
  if (status == 0 && infoFlagsOut) *infoFlagsOut = kVTEncodeInfo_Asynchronous;
  return status;
}

OSStatus VTCompressionSessionCompleteFrames(VTCompressionSessionRef session, CMTime) {
  Session* s = sessionOf(session);
  return s ? s->complete() : kVTParameterErr;
}

void VTCompressionSessionInvalidate(VTCompressionSessionRef session) {
  Session* s = sessionOf(session);
  if (s) s->invalidate();
}

}  // extern "C"
