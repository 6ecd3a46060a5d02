// The encoder: pooled 10-bit 4:2:0 buffers filled from float RGBA, a real-time
// HEVC Main 10 compression session, and the packaging of its output.
#include "encoder/encoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "encoder/p010.h"
#include "log/log.h"
#include "platform/dispatch_typed.h"
#include "platform/platform.h"

// The mutex guards session, prepared, lastFrame and config.bitrate, which the submitting thread,
// the thread that opens the session and the owner may touch at once. The pool, output and colour
// fields are set in the Encoder constructor and only read after that, so they are used without it.
struct EncoderImpl {
  ~EncoderImpl();

  // Null until startSession; encodePB takes null to mean that frames are kept but not encoded.
  VTCompressionSessionRef session = nullptr;
  // Made by openSession, not yet encoding: startSession makes it session.
  VTCompressionSessionRef prepared = nullptr;
  // Holds one reference, possibly to a pool that another encoder uses as well.
  CVPixelBufferPoolRef pool = nullptr;
  EncoderConfig config;
  Encoder::Output output;
  // The three colour strings are borrowed from CoreVideo, so the destructor does not release them.
  CFStringRef colorPrimaries = nullptr;
  CFStringRef transferFunction = nullptr;
  CFStringRef yCbCrMatrix = nullptr;
  float kr = 0.0f;
  float kb = 0.0f;
  std::mutex mutex;
  // Holds its own reference, apart from the one the compression session may have on the same
  // buffer.
  CVPixelBufferRef lastFrame = nullptr;
  // Set without the mutex and cleared by the encode that honours it; several requests before that
  // encode give one keyframe.
  std::atomic<bool> forceKey{false};
  // Set together with lastFrame and never cleared, so hasLastFrame can answer without waiting for
  // an encode that holds the mutex.
  std::atomic<bool> hasLast{false};
};

EncoderImpl::~EncoderImpl() {
  {
    // The pending frames are completed with the mutex held. outputCallback does not take it, and
    // an output that called a locking method such as setBitrate from there would deadlock.
    std::lock_guard<std::mutex> lock(mutex);
    if (session) {
      // Pending frames still reach output, which outlives the session.
      VTCompressionSessionCompleteFrames(session, kCMTimeInvalid);
      VTCompressionSessionInvalidate(session);
      CFRelease(session);
      session = nullptr;
    }
    // No frame was ever submitted to a prepared session, so there is nothing to complete before it
    // is invalidated.
    if (prepared) {
      VTCompressionSessionInvalidate(prepared);
      CFRelease(prepared);
      prepared = nullptr;
    }
  }
  if (lastFrame) CVPixelBufferRelease(lastFrame);
  if (pool) CVPixelBufferPoolRelease(pool);
}

// CFNumberCreate copies the value, so the address of a parameter will do. The caller owns the
// result and must release it.
static CFNumberRef newInt32(int32_t value) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value); }
static CFNumberRef newDouble(double value) { return CFNumberCreate(nullptr, kCFNumberFloat64Type, &value); }

// Appends the low 32 bits, most significant byte first: a size of 300 (0x12C) becomes 00 00 01 2C.
static void putBigEndian32(std::vector<uint8_t>& out, size_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out.insert(out.end(), bytes, bytes + 4);
}

// A wall-clock time in whole microseconds for a pts. A clock set before
// 2001 (or not a number) gives 0: converting a negative double to an
// unsigned integer is undefined.
static int64_t ptsMicros(double seconds) {
  const double micros = seconds * 1000000.0;
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here.
  if (!(micros > 0)) return 0;
  // INT64_MAX is about 9.223e18; stopping a little below it keeps the cast in range, since
  // converting a larger double is undefined.
  if (micros >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(micros);
}

static void outputCallback(void* outputCallbackRefCon, void*, OSStatus status, VTEncodeInfoFlags infoFlags,
                           CMSampleBufferRef sampleBuffer) {
  // The pointer openSession passed as impl.get(). It stays valid because the destructor completes
  // and invalidates the session before the EncoderImpl goes away.
  auto* impl = static_cast<EncoderImpl*>(outputCallbackRefCon);
  // A dropped frame can arrive with status 0, so the flag is tested as well.
  if (!sampleBuffer || status != 0 || (infoFlags & kVTEncodeInfo_FrameDropped)) {
    static std::atomic<int> logged{0};
    // fetch_add returns the old count, so 0 to 4 pass and five messages are logged, counted over
    // all encoders in the process.
    if (logged.fetch_add(1) <= 4)
      qzLog("encode output: status=%d sample=%p flags=%u", static_cast<int>(status),
            static_cast<void*>(sampleBuffer), static_cast<unsigned>(infoFlags));
    return;
  }
  CMBlockBufferRef data = CMSampleBufferGetDataBuffer(sampleBuffer);
  if (!data) return;

  // A sample without attachments counts as a sync sample, hence the default. Below, the presence
  // of the NotSync key alone decides, not its value.
  bool keyframe = true;
  CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sampleBuffer, false);
  if (attachments && CFArrayGetCount(attachments) > 0) {
    auto first = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(attachments, 0));
    keyframe = !CFDictionaryContainsKey(first, kCMSampleAttachmentKey_NotSync);
  }

  std::vector<uint8_t> payload;
  // VideoToolbox keeps the HEVC parameter sets in the format description, not in the picture data.
  // Putting them before each keyframe lets a receiver start decoding there.
  if (keyframe) {
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sampleBuffer);
    size_t count = 0;
    int lengthSize = 4;  // the picture's own length fields are used as they are
    // Asks only for the number of sets. If it fails, the payload holds the picture alone.
    if (CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(format, 0, nullptr, nullptr, &count, &lengthSize) == 0) {
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* set = nullptr;
        size_t size = 0;
        if (CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(format, i, &set, &size, nullptr, nullptr) != 0)
          continue;
        // Each set gets a four-byte length in front, so a set of 24 bytes adds 28 to the payload.
        putBigEndian32(payload, size);
        payload.insert(payload.end(), set, set + size);
      }
    }
  }

  const size_t length = CMBlockBufferGetDataLength(data);
  // The picture goes after the parameter sets; for other frames the payload is empty and start is
  // 0.
  const size_t start = payload.size();
  payload.resize(start + length);
  // The block buffer may be made of several pieces, which this call gathers into one run. On
  // failure the whole frame is dropped, so output never gets a partial one.
  if (CMBlockBufferCopyDataBytes(data, 0, length, payload.data() + start) != 0) return;

  const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
  // Stays 0 unless the time is numeric. The mask takes the valid, both infinity and indefinite
  // flags of CMTime and wants valid alone; the has-been-rounded flag is ignored.
  uint64_t micros = 0;
  // Made in microseconds: taken back exactly, not through a double.
  if ((pts.flags & 0x1D) == 0x01)
    micros = pts.timescale == 1000000 ? static_cast<uint64_t>(std::max<CMTimeValue>(pts.value, 0))
                                      : static_cast<uint64_t>(ptsMicros(CMTimeGetSeconds(pts)));

  // The payload is a local vector, which is why the data pointer is valid only during the call.
  impl->output(payload.data(), payload.size(), keyframe, micros);
}

static void encodePB(EncoderImpl* impl, CVPixelBufferRef buffer) {
  {
    // Before its session exists the frame only waits as the last one; a
    // keyframe request stays for the first encode.
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Returning before the exchange below is what keeps a keyframe request pending. The lock is
    // not held while the buffer is tagged, so the session is tested again before the encode.
    if (!impl->session) return;
  }
  CVBufferSetAttachment(buffer, kCVImageBufferColorPrimariesKey, impl->colorPrimaries,
                        kCVAttachmentMode_ShouldPropagate);
  CVBufferSetAttachment(buffer, kCVImageBufferTransferFunctionKey, impl->transferFunction,
                        kCVAttachmentMode_ShouldPropagate);
  CVBufferSetAttachment(buffer, kCVImageBufferYCbCrMatrixKey, impl->yCbCrMatrix, kCVAttachmentMode_ShouldPropagate);
  // Each chroma sample is the mean of its 2x2 block: centred both ways.
  CVBufferSetAttachment(buffer, kCVImageBufferChromaLocationTopFieldKey, kCVImageBufferChromaLocation_Center,
                        kCVAttachmentMode_ShouldPropagate);

  CFDictionaryRef properties = nullptr;
  // exchange reads and clears in one step, so a request made just after it is kept for the next
  // frame instead of being wiped.
  if (impl->forceKey.exchange(false)) {
    const void* keys[] = {kVTEncodeFrameOptionKey_ForceKeyFrame};
    const void* values[] = {kCFBooleanTrue};
    properties =
        CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  }

  // The time is taken here and not at conversion, so a frame sent again by resubmitLast gets a new
  // timestamp. The timescale of 1000000 is the one outputCallback reads back without a double.
  const CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
  const CMTime pts = CMTimeMake(ptsMicros(now), 1000000);

  {
    // Held during the call, so setBitrate, startSession and the destructor cannot act on the
    // session in the middle of a submission.
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->session) {
      OSStatus status =
          VTCompressionSessionEncodeFrame(impl->session, buffer, pts, kCMTimeInvalid, properties, nullptr, nullptr);
      if (status != 0) {
        static std::atomic<int> logged{0};
        if (logged.fetch_add(1) <= 4) qzLog("EncodeFrame failed: %d", static_cast<int>(status));
      }
    }
  }
  if (properties) CFRelease(properties);
}

// The picture and, for an odd size, the padding of the coded size: the last
// luma column and row repeated (chroma already covers the padding, its last
// pair and row being made from the edge alone).
static void convertRowPair(const P010Params& params, size_t i) {
  p010RowPair(params, i);
  const int top = 2 * int(i);
  // 1 only for the last pair of an odd height: with height 5, i = 2 gives top = 4 and one row.
  const int rows = std::min(2, params.height - top);
  if (params.width & 1)
    for (int r = top; r < top + rows; ++r) {
      // With width 5 this writes index 5, the sixth sample. There is room for it because the
      // pool's buffers have the coded width, 6.
      uint16_t* row = params.luma + r * params.lumaStride;
      row[params.width] = row[params.width - 1];
    }
  // Comes after the column padding so that the copied row brings its padded corner along. The
  // length is the coded width times two bytes per sample.
  if (rows == 1)
    std::memcpy(params.luma + (top + 1) * params.lumaStride, params.luma + top * params.lumaStride,
                size_t(qzCodedSide(params.width)) * 2);
}

static void convertToP010(const float* src, int rowBytes, int width, int height, int scale, float kr, float kb,
                          CVPixelBufferRef dst, void* copyTo, int copyRowBytes) {
  // The plane addresses may be used by the CPU only between this lock and the unlock at the end.
  CVPixelBufferLockBaseAddress(dst, 0);
  P010Params params;
  params.scale = scale;
  params.srcWidth = width;
  params.srcHeight = height;
  // From here width and height are those of the shrunk picture; the source size had to be stored
  // in params first.
  width = p010ScaledSide(width, scale);
  height = p010ScaledSide(height, scale);
  params.src = src;
  // Strides count elements, not bytes: a tightly packed row of 1920 RGBA pixels is 30720 bytes, or
  // 7680 floats. The plane strides are halved because their samples are 16 bits.
  params.srcStride = rowBytes / 4;
  params.luma = static_cast<uint16_t*>(CVPixelBufferGetBaseAddressOfPlane(dst, 0));
  params.lumaStride = static_cast<ptrdiff_t>(CVPixelBufferGetBytesPerRowOfPlane(dst, 0) / 2);
  params.chroma = static_cast<uint16_t*>(CVPixelBufferGetBaseAddressOfPlane(dst, 1));
  params.chromaStride = static_cast<ptrdiff_t>(CVPixelBufferGetBytesPerRowOfPlane(dst, 1) / 2);
  params.height = height;
  params.width = width;
  p010SetCoefficients(params, kr, kb);
  params.copy = static_cast<uint8_t*>(copyTo);
  params.copyRowBytes = copyRowBytes;
  // One job per pair of rows, rounded up: 1080 rows give 540 jobs, 5 give 3. The jobs use params
  // by reference and the buffer is unlocked right after, so qzApply must not return before the
  // last job is done.
  if (height > 0)
    qzApply(static_cast<size_t>(height + 1) / 2, DISPATCH_APPLY_AUTO, [&params](size_t i) { convertRowPair(params, i); });
  CVPixelBufferUnlockBaseAddress(dst, 0);
}

// The strings are borrowed, not retained; kr and kb are the luma weights of red and blue that
// p010SetCoefficients starts from.
struct ColourChoice {
  CFStringRef colorPrimaries, transferFunction, yCbCrMatrix;
  float kr, kb;
};

// CoreVideo names the tags of the table's H.273 code points.
static ColourChoice colourFor(Colorspace colorspace) {
  const ColorspaceInfo& c = qzColorspaceInfo(colorspace);
  return {CVColorPrimariesGetStringForIntegerCodePoint(c.primaries),
          CVTransferFunctionGetStringForIntegerCodePoint(c.transfer),
          CVYCbCrMatrixGetStringForIntegerCodePoint(c.matrix), c.kr, c.kb};
}

void configureCompressionSession(VTCompressionSessionRef s, const EncoderConfig& cfg) {
  const ColourChoice colour = colourFor(cfg.colorspace);
  // The three numbers are created here and released at the end, while the colour strings are
  // borrowed and must not be.
  CFNumberRef bitrate = newInt32(cfg.bitrate);
  CFNumberRef fps = newDouble(cfg.fps);
  CFNumberRef keyInterval = newDouble(kQZKeyframeIntervalSeconds);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_HEVC_Main10_AutoLevel);
  // Without reordering, frames leave in the order they were submitted and none waits for a later
  // one.
  VTSessionSetProperty(s, kVTCompressionPropertyKey_AllowFrameReordering, kCFBooleanFalse);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_AverageBitRate, bitrate);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_ExpectedFrameRate, fps);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, keyInterval);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_ColorPrimaries, colour.colorPrimaries);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_TransferFunction, colour.transferFunction);
  VTSessionSetProperty(s, kVTCompressionPropertyKey_YCbCrMatrix, colour.yCbCrMatrix);
  CFRelease(keyInterval);
  CFRelease(fps);
  CFRelease(bitrate);
}

// Takes the coded, even size. On success the caller owns the pool.
static CVReturn newPool(int codedWidth, int codedHeight, CVPixelBufferPoolRef* pool) {
  CFNumberRef format = newInt32(kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
  CFNumberRef width = newInt32(codedWidth);
  CFNumberRef height = newInt32(codedHeight);
  // An empty dictionary is enough to ask for IOSurface-backed buffers with default properties.
  CFDictionaryRef surface =
      CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  const void* keys[] = {kCVPixelBufferPixelFormatTypeKey, kCVPixelBufferWidthKey, kCVPixelBufferHeightKey,
                        kCVPixelBufferIOSurfacePropertiesKey};
  const void* values[] = {format, width, height, surface};
  CFDictionaryRef attributes =
      CFDictionaryCreate(nullptr, keys, values, 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CVReturn poolStatus = CVPixelBufferPoolCreate(nullptr, nullptr, attributes, pool);
  // The attributes dictionary retains its values, so each local reference is released on its own,
  // whether or not the pool was made.
  CFRelease(attributes);
  CFRelease(surface);
  CFRelease(height);
  CFRelease(width);
  CFRelease(format);
  return poolStatus;
}


int qzStreamScale(int width, int height, int streamSize) {
  int scale = streamSize == 1 ? 2 : streamSize == 2 ? 4 : 1;
  // Halves the shrink until both sides reach the minimum: Quarter may fall from 4 to 2 and then to
  // 1. A scale of 1 is accepted even if the frame itself is below the minimum.
  while (scale > 1 && (p010ScaledSide(width, scale) < kQZMinStreamSide || p010ScaledSide(height, scale) < kQZMinStreamSide))
    scale /= 2;
  return scale;
}

// What receivers decode: the shrunk picture, one larger where it is odd.
int Encoder::streamWidth() const { return qzCodedSide(p010ScaledSide(config.width, config.scale)); }
int Encoder::streamHeight() const { return qzCodedSide(p010ScaledSide(config.height, config.scale)); }

Encoder::Encoder(const EncoderConfig& cfg, Output output, bool sessionNow, const Encoder* poolFrom)
    : impl(std::make_unique<EncoderImpl>()), config(cfg) {
  ok = false;
  // Must come before streamWidth and streamHeight are used below, as both divide by this scale,
  // and before the copy into impl.
  if (config.scale != 2 && config.scale != 4) config.scale = 1;
  impl->config = config;
  impl->output = std::move(output);

  const ColourChoice colour = colourFor(cfg.colorspace);
  impl->colorPrimaries = colour.colorPrimaries;
  impl->transferFunction = colour.transferFunction;
  impl->yCbCrMatrix = colour.yCbCrMatrix;
  impl->kr = colour.kr;
  impl->kb = colour.kb;

  // Buffers of the size in use already have their pages: a colour change's
  // first frame does not pay for fresh memory.
  const bool sameSize = poolFrom && poolFrom->impl->pool && poolFrom->streamWidth() == streamWidth() &&
                        poolFrom->streamHeight() == streamHeight();
  CVReturn poolStatus = kCVReturnSuccess;
  // Size is all that needs comparing, since newPool gives every pool the same pixel format. The
  // extra reference lets either encoder be destroyed first.
  if (sameSize)
    impl->pool = CVPixelBufferPoolRetain(poolFrom->impl->pool);
  else
    poolStatus = newPool(streamWidth(), streamHeight(), &impl->pool);
  if (poolStatus != kCVReturnSuccess || !impl->pool) {
    impl->pool = nullptr;
    qzLog("pixel buffer pool create failed");
    return;
  }

  // startSession runs only if openSession succeeded. Without a session now, reaching this line
  // already means that the pool exists.
  ok = sessionNow ? openSession() && startSession() : true;
}

bool Encoder::openSession() {
  EncoderConfig cfg;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // A second call builds nothing and reports true if a session is open or prepared; without a
    // pool the answer is false.
    if (impl->session || impl->prepared || !impl->pool) return impl->session || impl->prepared;
    // Working from a copy lets the slow creation run without the mutex, so submissions and
    // setBitrate are not held up meanwhile.
    cfg = impl->config;
  }
  const void* specKeys[] = {kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder};
  const void* specValues[] = {kCFBooleanTrue};
  CFDictionaryRef spec = CFDictionaryCreate(nullptr, specKeys, specValues, 1, &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks);
  VTCompressionSessionRef session = nullptr;
  OSStatus status = VTCompressionSessionCreate(nullptr, streamWidth(), streamHeight(),
                                               kCMVideoCodecType_HEVC, spec, nullptr, nullptr, outputCallback,
                                               impl.get(), &session);
  CFRelease(spec);
  if (status != 0 || !session) {
    qzLog("VTCompressionSessionCreate failed: %d", static_cast<int>(status));
    return false;
  }
  configureCompressionSession(session, cfg);
  VTCompressionSessionPrepareToEncodeFrames(session);
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->prepared = session;
  // setBitrate finds no session while this one is being built and only stores its value. If
  // 16000000 was copied above and 8000000 was set since, the new rate is applied here.
  if (impl->config.bitrate != cfg.bitrate) {
    CFNumberRef value = newInt32(impl->config.bitrate);
    VTSessionSetProperty(session, kVTCompressionPropertyKey_AverageBitRate, value);
    CFRelease(value);
  }
  return true;
}

Encoder::~Encoder() = default;

// The move is made under the mutex, so encodePB sees either no session or a configured one.
// Calling it again changes nothing and still returns true.
bool Encoder::startSession() {
  std::lock_guard<std::mutex> lock(impl->mutex);
  if (impl->prepared) {
    impl->session = impl->prepared;
    impl->prepared = nullptr;
  }
  return impl->session != nullptr;
}

bool Encoder::submitFloatRGBA(const float* rgba, int rowBytes, int width, int height, void* copyTo,
                              int copyRowBytes) {
  // All refusals come before the conversion, which is what leaves copyTo untouched when the result
  // is false.
  if (!ok || width != config.width || width > kQZMaxFrameWidth || height != config.height) return false;

  CVPixelBufferRef buffer = nullptr;
  if (CVPixelBufferPoolCreatePixelBuffer(nullptr, impl->pool, &buffer) != kCVReturnSuccess || !buffer) return false;

  // Needs no lock: until it is stored as lastFrame below, this call alone uses the buffer.
  convertToP010(rgba, rowBytes, width, height, config.scale, impl->kr, impl->kb, buffer, copyTo, copyRowBytes);

  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Stored before encodePB, so a frame that arrives before the session starts can still be sent
    // later by resubmitLast.
    if (impl->lastFrame) CVPixelBufferRelease(impl->lastFrame);
    impl->lastFrame = CVPixelBufferRetain(buffer);
    impl->hasLast = true;
  }

  encodePB(impl.get(), buffer);
  // Gives up the reference from the pool; lastFrame keeps its own.
  CVPixelBufferRelease(buffer);
  return true;
}

void Encoder::resubmitLast() {
  CVPixelBufferRef frame = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (!impl->lastFrame) return;
    frame = CVPixelBufferRetain(impl->lastFrame);
  }
  // Our own reference: a submission may replace lastFrame meanwhile.
  encodePB(impl.get(), frame);
  CVPixelBufferRelease(frame);
}

void Encoder::forceKeyframe() { impl->forceKey.store(true); }

bool Encoder::hasLastFrame() { return impl->hasLast.load(); }

void Encoder::setBitrate(int bitsPerSecond) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  // Both copies are updated: the public config, and the one openSession reads.
  config.bitrate = bitsPerSecond;
  impl->config.bitrate = bitsPerSecond;
  // A prepared session takes the new rate too. With neither present the value is only stored, for
  // openSession to use.
  if (VTCompressionSessionRef s = impl->session ? impl->session : impl->prepared) {
    CFNumberRef value = newInt32(bitsPerSecond);
    VTSessionSetProperty(s, kVTCompressionPropertyKey_AverageBitRate, value);
    CFRelease(value);
  }
}
