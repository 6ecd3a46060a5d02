/*
 * Exercises the CoreVideo calls that an encoder leans on: planar buffer layout, locking,
 * attachments, and pools with their caps and recycling. Small helpers build attribute
 * dictionaries, make a pool and take a buffer from it, and the tests then watch return codes,
 * retain counts and the pool counters from cv_testing.h. References follow the CoreFoundation
 * create rule, so what a helper returns belongs to the caller and is released by hand. Several
 * checks depend on exact counts, which makes the order of takes and releases inside a test part of
 * what is tested. The last test passes buffers between threads while the pool loses its creator's
 * reference.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/corefoundation/CoreFoundation.h"
#include "platform/corevideo/CoreVideo.h"
#include "platform/corevideo/cv_testing.h"

namespace {

// The one format these tests expect to be accepted: a full-size luma plane, then a plane of
// interleaved chroma at half size in both directions, each sample stored in 16 bits.
constexpr OSType kX420 = kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;

// Hands back a reference the caller must release. Passing the address of the parameter is fine
// because CFNumberCreate copies the value before returning.
CFNumberRef num32(int32_t v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); }

// Pixel buffer attributes as the encoder builds them.
CFDictionaryRef bufferAttributes(int32_t format, int32_t width, int32_t height) {
  // The numbers are 32-bit signed, so a negative size such as -2 reaches the pool unchanged and
  // can be tested for rejection.
  CFNumberRef f = num32(format), w = num32(width), h = num32(height);
  // An empty dictionary, not a missing key, is how CoreVideo is asked for IOSurface backing with
  // default properties.
  CFDictionaryRef surface = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
  const void* keys[] = {kCVPixelBufferPixelFormatTypeKey, kCVPixelBufferWidthKey, kCVPixelBufferHeightKey,
                        kCVPixelBufferIOSurfacePropertiesKey};
  const void* values[] = {f, w, h, surface};
  CFDictionaryRef d = CFDictionaryCreate(nullptr, keys, values, 4, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks);
  // The value callbacks made the dictionary retain its values, so dropping the local references
  // here leaves it as their owner. Releasing the returned dictionary then frees everything.
  for (CFTypeRef t : {CFTypeRef(f), CFTypeRef(w), CFTypeRef(h), CFTypeRef(surface)}) CFRelease(t);
  return d;
}

// Uses EXPECT rather than ASSERT because a fatal gtest assertion can only return from a void
// function. After a failed creation the caller therefore gets whatever the call left in pool.
CVPixelBufferPoolRef makePool(int32_t width, int32_t height) {
  CFDictionaryRef attrs = bufferAttributes(static_cast<int32_t>(kX420), width, height);
  CVPixelBufferPoolRef pool = nullptr;
  EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attrs, &pool), kCVReturnSuccess);
  // Released at once, so the pool must keep what it needs from the attributes by itself.
  CFRelease(attrs);
  return pool;
}

// The caller owns the result and must release it for the pool to get its slot back. A failure is
// recorded here but does not stop the calling test.
CVPixelBufferRef take(CVPixelBufferPoolRef pool) {
  CVPixelBufferRef b = nullptr;
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &b), kCVReturnSuccess);
  return b;
}

// Checks layout, alignment and initial contents of a new buffer, then overwrites it. It must get
// memory that was never used, since recycled pixels need not be zero. A failed ASSERT leaves only
// this helper, not the test that called it.
void checkGeometry(CVPixelBufferRef b, size_t w, size_t h) {
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(CVPixelBufferGetWidth(b), w);
  EXPECT_EQ(CVPixelBufferGetHeight(b), h);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(b), kX420);
  ASSERT_EQ(CVPixelBufferGetPlaneCount(b), 2u);
  // Chroma rounds up, so an odd last column or row still has its own pair. For 17x9 that gives 9
  // CbCr pairs, or 18 samples, in each of 5 rows, against 17 samples in each of 9 luma rows.
  const size_t rowSamples[2] = {w, 2 * ((w + 1) / 2)};  // 16-bit samples per row
  const size_t rows[2] = {h, (h + 1) / 2};
  EXPECT_EQ(CVPixelBufferGetWidthOfPlane(b, 0), w);
  // The chroma plane's width counts CbCr pairs, not samples: 9 for a width of 17, although the row
  // holds 18 samples.
  EXPECT_EQ(CVPixelBufferGetWidthOfPlane(b, 1), (w + 1) / 2);
  // Base addresses may be used by the CPU only between lock and unlock, so the plane pointers are
  // fetched after this call.
  ASSERT_EQ(CVPixelBufferLockBaseAddress(b, 0), kCVReturnSuccess);
  auto* p0 = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, 0));
  auto* p1 = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, 1));
  for (size_t plane = 0; plane < 2; ++plane) {
    SCOPED_TRACE(plane);
    EXPECT_EQ(CVPixelBufferGetHeightOfPlane(b, plane), rows[plane]);
    size_t bpr = CVPixelBufferGetBytesPerRowOfPlane(b, plane);
    // Two bytes per sample, and the stride is a multiple of 64. A width of 33 needs 66 bytes of
    // luma, so its stride must be at least 128.
    EXPECT_GE(bpr, rowSamples[plane] * 2);
    EXPECT_EQ(bpr % 64, 0u);
    auto* base = plane ? p1 : p0;
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 64, 0u);
    // Zeroed, and every row writable to its full width (ASan checks the bounds).
    for (size_t r = 0; r < rows[plane]; ++r) {
      auto* row = base + r * bpr;
      // Goes over the whole stride, padding included. Because earlier rows and the luma plane are
      // already filled with 0xA5, a row that shared memory with them would show up here as not
      // zero.
      for (size_t i = 0; i < bpr; ++i) ASSERT_EQ(row[i], 0) << "row " << r;
      std::memset(row, 0xA5, bpr);
    }
  }
  // Planes do not overlap.
  EXPECT_GE(p1, p0 + CVPixelBufferGetBytesPerRowOfPlane(b, 0) * h);
  // There are two planes, so index 2 is the first one out of range: it must give null and 0 rather
  // than memory past the buffer.
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(b, 2), nullptr);
  EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(b, 2), 0u);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnSuccess);
}

TEST(CVPixelBuffer, PlaneGeometryEvenAndOdd) {
  // The odd sizes make chroma round up, 1x1 down to a single pair in a single row. Width 33 pushes
  // a row just past 64 bytes, and 1920 gives 3840 bytes, already a multiple of 64.
  const size_t sizes[][2] = {{1, 1}, {3, 1}, {2, 2}, {17, 9}, {33, 2}, {1920, 1080}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
    CVPixelBufferRef direct = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, s[0], s[1], kX420, nullptr, &direct), kCVReturnSuccess);
    checkGeometry(direct, s[0], s[1]);
    CVPixelBufferRelease(direct);

    // The same size goes through a pool as well, so that direct and pooled buffers are held to one
    // layout.
    CVPixelBufferPoolRef pool = makePool(static_cast<int32_t>(s[0]), static_cast<int32_t>(s[1]));
    CVPixelBufferRef pooled = take(pool);
    checkGeometry(pooled, s[0], s[1]);
    CVPixelBufferRelease(pooled);
    CVPixelBufferPoolRelease(pool);
  }
}

TEST(CVPixelBuffer, RejectsBadFormatsAndAttributes) {
  // Starts as a non-null marker that is never dereferenced, so the null check below proves that
  // the failed call wrote to its output.
  CVPixelBufferRef b = reinterpret_cast<CVPixelBufferRef>(1);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 16, 16, 0x34323076 /* '420v' */, nullptr, &b), kCVReturnInvalidPixelFormat);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 0, 16, kX420, nullptr, &b), kCVReturnInvalidArgument);

  // The same bad input reported through a pool: a wrong format keeps its own error code, while a
  // bad size now counts as bad attributes instead of a bad argument.
  struct Case {
    int32_t format, width, height;
    CVReturn expect;
  } cases[] = {
      {0x34323076, 16, 16, kCVReturnInvalidPixelFormat},
      {static_cast<int32_t>(kX420), 0, 16, kCVReturnInvalidPixelBufferAttributes},
      {static_cast<int32_t>(kX420), 16, -2, kCVReturnInvalidPixelBufferAttributes},
  };
  for (const auto& c : cases) {
    CFDictionaryRef attrs = bufferAttributes(c.format, c.width, c.height);
    // Set again for each case, since the previous failure has already turned it into null.
    CVPixelBufferPoolRef pool = reinterpret_cast<CVPixelBufferPoolRef>(1);
    EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attrs, &pool), c.expect);
    EXPECT_EQ(pool, nullptr);
    CFRelease(attrs);
  }
  CVPixelBufferPoolRef pool = nullptr;
  // Without buffer attributes there is no format or size to build from, so null is refused rather
  // than given defaults.
  EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, nullptr, &pool), kCVReturnInvalidPixelBufferAttributes);
}

// Locks are counted: two read-only locks need two matching unlocks, and a third unlock fails just
// as one before any lock does.
TEST(CVPixelBuffer, UnlockWithoutLockFails) {
  CVPixelBufferRef b = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 4, 4, kX420, nullptr, &b), kCVReturnSuccess);
  EXPECT_NE(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferLockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferLockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_NE(CVPixelBufferUnlockBaseAddress(b, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  CVPixelBufferRelease(b);
}

TEST(CVAttachments, SetGetReplaceRemove) {
  CVPixelBufferRef b = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 2, 2, kX420, nullptr, &b), kCVReturnSuccess);
  // The retain count of v shows who holds it: 1 is this test alone, 2 is this test and the buffer.
  CFNumberRef v = num32(9);
  CVBufferSetAttachment(b, kCVImageBufferColorPrimariesKey, v, kCVAttachmentMode_ShouldPropagate);
  EXPECT_EQ(CFGetRetainCount(v), 2);
  // A value that is neither attachment mode, so the comparison below fails if the lookup leaves it
  // untouched.
  CVAttachmentMode mode = 7;
  // A key with the same content finds it; the result is not retained.
  CFStringRef sameKey = CFStringCreateWithCString(nullptr, "CVImageBufferColorPrimaries", kCFStringEncodingUTF8);
  EXPECT_EQ(CVBufferGetAttachment(b, sameKey, &mode), v);
  EXPECT_EQ(mode, kCVAttachmentMode_ShouldPropagate);
  EXPECT_EQ(CFGetRetainCount(v), 2);
  // A key that was not set gives null, and the mode pointer may be null when the caller does not
  // want the mode.
  EXPECT_EQ(CVBufferGetAttachment(b, kCVImageBufferYCbCrMatrixKey, nullptr), nullptr);

  // Setting a key again replaces both value and mode, and the buffer lets go of the old value: v
  // falls from 2 back to 1.
  CVBufferSetAttachment(b, kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_ITU_R_2020,
                        kCVAttachmentMode_ShouldNotPropagate);
  EXPECT_EQ(CFGetRetainCount(v), 1);
  EXPECT_EQ(CVBufferGetAttachment(b, kCVImageBufferColorPrimariesKey, &mode), kCVImageBufferColorPrimaries_ITU_R_2020);
  EXPECT_EQ(mode, kCVAttachmentMode_ShouldNotPropagate);
  // Set and remove must balance, leaving v at 1 with nothing found under the key.
  CVBufferSetAttachment(b, kCVImageBufferTransferFunctionKey, v, kCVAttachmentMode_ShouldPropagate);
  CVBufferRemoveAttachment(b, kCVImageBufferTransferFunctionKey);
  EXPECT_EQ(CFGetRetainCount(v), 1);
  EXPECT_EQ(CVBufferGetAttachment(b, kCVImageBufferTransferFunctionKey, nullptr), nullptr);

  CVBufferSetAttachment(b, kCVImageBufferTransferFunctionKey, v, kCVAttachmentMode_ShouldPropagate);
  CVPixelBufferRelease(b);  // a free-standing buffer releases its attachments with itself
  EXPECT_EQ(CFGetRetainCount(v), 1);
  CFRelease(v);
  CFRelease(sameKey);
}

TEST(CVAttachments, ColourConstantsHaveApplesContents) {
  struct Case {
    CFStringRef constant;
    const char* text;
  } cases[] = {
      {kCVImageBufferColorPrimariesKey, "CVImageBufferColorPrimaries"},
      {kCVImageBufferTransferFunctionKey, "CVImageBufferTransferFunction"},
      {kCVImageBufferYCbCrMatrixKey, "CVImageBufferYCbCrMatrix"},
      {kCVImageBufferColorPrimaries_ITU_R_709_2, "ITU_R_709_2"},
      {kCVImageBufferColorPrimaries_ITU_R_2020, "ITU_R_2020"},
      {kCVImageBufferTransferFunction_ITU_R_709_2, "ITU_R_709_2"},
      {kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ, "SMPTE_ST_2084_PQ"},
      {kCVImageBufferTransferFunction_ITU_R_2100_HLG, "ITU_R_2100_HLG"},
      {kCVImageBufferYCbCrMatrix_ITU_R_709_2, "ITU_R_709_2"},
      {kCVImageBufferYCbCrMatrix_ITU_R_2020, "ITU_R_2020"},
      {kCVPixelBufferPixelFormatTypeKey, "PixelFormatType"},
      {kCVPixelBufferWidthKey, "Width"},
      {kCVPixelBufferHeightKey, "Height"},
      {kCVPixelBufferIOSurfacePropertiesKey, "IOSurfaceProperties"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.constant, nullptr) << c.text;
    // Compared by content, because different constants share a text: ITU_R_709_2 serves for
    // primaries, transfer function and matrix.
    EXPECT_STREQ(CFStringGetCStringPtr(c.constant, kCFStringEncodingUTF8), c.text);
    EXPECT_EQ(CFGetTypeID(c.constant), CFStringGetTypeID());
    CFRelease(c.constant);  // constants ignore release
  }
}

// The code points of the tags we have give those constants, as on macOS;
// others (2 is unspecified) give none.
TEST(CVAttachments, CodePointsGiveTheColourConstants) {
  struct Case {
    CFStringRef (*lookup)(int);
    int code;
    CFStringRef tag;
  } cases[] = {
      {CVColorPrimariesGetStringForIntegerCodePoint, 1, kCVImageBufferColorPrimaries_ITU_R_709_2},
      {CVColorPrimariesGetStringForIntegerCodePoint, 9, kCVImageBufferColorPrimaries_ITU_R_2020},
      {CVColorPrimariesGetStringForIntegerCodePoint, 2, nullptr},
      {CVTransferFunctionGetStringForIntegerCodePoint, 1, kCVImageBufferTransferFunction_ITU_R_709_2},
      {CVTransferFunctionGetStringForIntegerCodePoint, 16, kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ},
      {CVTransferFunctionGetStringForIntegerCodePoint, 18, kCVImageBufferTransferFunction_ITU_R_2100_HLG},
      {CVTransferFunctionGetStringForIntegerCodePoint, 0, nullptr},
      {CVYCbCrMatrixGetStringForIntegerCodePoint, 1, kCVImageBufferYCbCrMatrix_ITU_R_709_2},
      {CVYCbCrMatrixGetStringForIntegerCodePoint, 9, kCVImageBufferYCbCrMatrix_ITU_R_2020},
      {CVYCbCrMatrixGetStringForIntegerCodePoint, -1, nullptr},
  };
  // Compares pointers, not text, so a lookup must return the constant itself; a new string with
  // equal contents would fail.
  for (const auto& c : cases) EXPECT_EQ(c.lookup(c.code), c.tag) << c.code;
}

TEST(CVPool, OutlivesItsCreatorWhileBuffersAreOut) {
  CVPixelBufferPoolRef pool = makePool(64, 32);
  EXPECT_EQ(CFGetTypeID(pool), CVPixelBufferPoolGetTypeID());
  CVPixelBufferRef b = take(pool);
  EXPECT_EQ(CFGetTypeID(b), CVPixelBufferGetTypeID());
  // One reference is the creator's and one belongs to the buffer that is out.
  EXPECT_EQ(CFGetRetainCount(pool), 2);  // the buffer holds its pool
  CVPixelBufferPoolRelease(pool);
  // Still usable; releasing the buffer frees the pool (ASan/LSan would tell otherwise).
  CVPixelBufferLockBaseAddress(b, 0);
  // A height of 32 has (32 + 1) / 2 = 16 chroma rows, so this writes the entire second plane after
  // the creator has let go of the pool.
  std::memset(CVPixelBufferGetBaseAddressOfPlane(b, 1), 1, CVPixelBufferGetBytesPerRowOfPlane(b, 1) * 16);
  CVPixelBufferUnlockBaseAddress(b, 0);
  CVBufferSetAttachment(b, kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_ITU_R_709_2,
                        kCVAttachmentMode_ShouldPropagate);
  CVPixelBufferRelease(b);
}

TEST(CVPool, RecyclesMemoryAndClearsAttachments) {
  CVPixelBufferPoolRef pool = makePool(8, 8);
  CVPixelBufferRef b = take(pool);
  CVPixelBufferLockBaseAddress(b, 0);
  void* plane0 = CVPixelBufferGetBaseAddressOfPlane(b, 0);
  // Marks the first luma sample with a non-zero value, to tell recycled memory from a newly zeroed
  // buffer later on.
  static_cast<uint16_t*>(plane0)[0] = 0x8000;
  CVPixelBufferUnlockBaseAddress(b, 0);
  CFNumberRef v = num32(1);
  CVBufferSetAttachment(b, kCVImageBufferYCbCrMatrixKey, v, kCVAttachmentMode_ShouldPropagate);
  // The extra reference shows that a buffer goes back to its pool on the last release, not on the
  // first.
  CVPixelBufferRetain(b);
  CVPixelBufferRelease(b);
  EXPECT_EQ(halvex::cv::poolBuffersInUse(pool), 1u);  // still one reference
  CVPixelBufferRelease(b);
  EXPECT_EQ(halvex::cv::poolBuffersInUse(pool), 0u);
  EXPECT_EQ(CFGetRetainCount(v), 1);  // dropped at recycle
  // An idle buffer no longer holds its pool. If it did, pool and buffer would keep each other
  // alive and neither would be freed.
  EXPECT_EQ(CFGetRetainCount(pool), 1);

  CVPixelBufferRef again = take(pool);
  // The same object comes back with a fresh count of 1, and the allocated count stays at 1, so
  // nothing new was made.
  EXPECT_EQ(again, b);
  EXPECT_EQ(CFGetRetainCount(again), 1);
  EXPECT_EQ(halvex::cv::poolBuffersAllocated(pool), 1u);
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(again, 0), plane0);
  EXPECT_EQ(static_cast<uint16_t*>(plane0)[0], 0x8000);  // pixels survive, as on macOS
  EXPECT_EQ(CVBufferGetAttachment(again, kCVImageBufferYCbCrMatrixKey, nullptr), nullptr);
  // A reused buffer starts unlocked, so an unlock without a new lock fails.
  EXPECT_NE(CVPixelBufferUnlockBaseAddress(again, 0), kCVReturnSuccess);

  CVPixelBufferRef second = take(pool);  // the free list is empty: a new, zeroed buffer
  EXPECT_NE(second, again);
  EXPECT_EQ(halvex::cv::poolBuffersAllocated(pool), 2u);
  CVPixelBufferRelease(second);
  CVPixelBufferRelease(again);
  // Both buffers are idle by now, so the flush takes the allocated count from 2 to 0. Buffers
  // still out would not be excess.
  CVPixelBufferPoolFlush(pool, kCVPixelBufferPoolFlushExcessBuffers);
  EXPECT_EQ(halvex::cv::poolBuffersAllocated(pool), 0u);
  CFRelease(v);
  CVPixelBufferPoolRelease(pool);
}

// Goes through the limits in turn on one pool: default cap, threshold per call, a cap set by hand,
// then injected failures. Each stage gives back its buffers first, since the next one counts from
// an empty pool.
TEST(CVPool, CapThresholdAndInjectedFailures) {
  CVPixelBufferPoolRef pool = makePool(16, 16);
  std::vector<CVPixelBufferRef> out;
  // Holds as many buffers as the default cap allows, so that the next request is the first one
  // over it.
  for (size_t i = 0; i < halvex::cv::kDefaultPoolBufferCap; ++i) out.push_back(take(pool));
  CVPixelBufferRef extra = reinterpret_cast<CVPixelBufferRef>(1);
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &extra), kCVReturnWouldExceedAllocationThreshold);
  EXPECT_EQ(extra, nullptr);
  CVPixelBufferRelease(out.back());
  out.pop_back();
  out.push_back(take(pool));  // a slot came back

  // An explicit threshold replaces the cap.
  int32_t two = 2;
  CFNumberRef t = CFNumberCreate(nullptr, kCFNumberSInt32Type, &two);
  const void* keys[] = {kCVPixelBufferPoolAllocationThresholdKey};
  const void* values[] = {t};
  CFDictionaryRef aux =
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // The pool is still full, well able to show that a threshold of 2 refuses when that many buffers
  // are already out.
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(nullptr, pool, aux, &extra),
            kCVReturnWouldExceedAllocationThreshold);
  for (auto* b : out) CVPixelBufferRelease(b);
  out.clear();
  // With everything given back, two requests pass and the third is refused. Idle buffers do not
  // count towards the threshold; if they did, the ones left from filling the pool would block the
  // first request too.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(nullptr, pool, aux, &extra), kCVReturnSuccess);
    out.push_back(extra);
  }
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(nullptr, pool, aux, &extra),
            kCVReturnWouldExceedAllocationThreshold);
  for (auto* b : out) CVPixelBufferRelease(b);
  out.clear();

  // The cap can also be lowered on a live pool: with one buffer out, the second request is
  // refused.
  halvex::cv::setPoolBufferCap(pool, 1);
  CVPixelBufferRef one = take(pool);
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &extra), kCVReturnWouldExceedAllocationThreshold);
  CVPixelBufferRelease(one);

  // The one buffer is back, so the cap cannot be the cause of these failures, and they carry a
  // different code from a full pool.
  halvex::cv::failNextPoolAllocations(2);
  for (int i = 0; i < 2; ++i) {
    extra = reinterpret_cast<CVPixelBufferRef>(1);
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &extra), kCVReturnPoolAllocationFailed);
    EXPECT_EQ(extra, nullptr);
  }
  // Two failures were ordered and used up, so the third request succeeds.
  CVPixelBufferRelease(take(pool));

  CFDictionaryRef attrs = bufferAttributes(static_cast<int32_t>(kX420), 16, 16);
  halvex::cv::failNextPoolCreates(1);
  CVPixelBufferPoolRef failed = reinterpret_cast<CVPixelBufferPoolRef>(1);
  EXPECT_NE(CVPixelBufferPoolCreate(nullptr, nullptr, attrs, &failed), kCVReturnSuccess);
  EXPECT_EQ(failed, nullptr);
  // The same attributes work on the second try, which shows that the first failure came from the
  // injection and was spent by it.
  EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attrs, &failed), kCVReturnSuccess);
  CVPixelBufferPoolRelease(failed);

  CFRelease(attrs);
  CFRelease(aux);
  CFRelease(t);
  CVPixelBufferPoolRelease(pool);
}

// A minimum count above the default cap must win, or the pool could never hand out the buffers it
// was asked to keep.
TEST(CVPool, MinimumBufferCountRaisesTheCap) {
  int32_t n = static_cast<int32_t>(halvex::cv::kDefaultPoolBufferCap) + 4;
  CFNumberRef count = CFNumberCreate(nullptr, kCFNumberSInt32Type, &n);
  const void* keys[] = {kCVPixelBufferPoolMinimumBufferCountKey};
  const void* values[] = {count};
  CFDictionaryRef poolAttrs =
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionaryRef attrs = bufferAttributes(static_cast<int32_t>(kX420), 4, 4);
  CVPixelBufferPoolRef pool = nullptr;
  ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, poolAttrs, attrs, &pool), kCVReturnSuccess);
  // The minimum is allocated when the pool is created, before any buffer is taken.
  EXPECT_EQ(halvex::cv::poolBuffersAllocated(pool), static_cast<size_t>(n));
  std::vector<CVPixelBufferRef> out;
  for (int i = 0; i < n; ++i) out.push_back(take(pool));
  CVPixelBufferRef extra;
  // The raised cap is exactly n: all n buffers are out, four more than the default allows, and one
  // more is refused.
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &extra), kCVReturnWouldExceedAllocationThreshold);
  for (auto* b : out) CVPixelBufferRelease(b);
  CVPixelBufferPoolRelease(pool);
  for (CFTypeRef r : {CFTypeRef(count), CFTypeRef(poolAttrs), CFTypeRef(attrs)}) CFRelease(r);
}

// Render threads take and tag buffers; encoder threads retain, read and release
// them, and the pool's creator lets go half way through.
TEST(CVConcurrency, BuffersCrossThreadsWhilePoolIsReleased) {
  CVPixelBufferPoolRef pool = makePool(32, 18);
  std::mutex m;
  std::condition_variable cv;
  std::deque<CVPixelBufferRef> queue;
  std::atomic<int> produced{0};
  // Far more buffers pass through than the pool may have out at once, 3 * 2000 = 6000, so
  // producers depend on consumers giving them back.
  constexpr int kPerProducer = 2000, kProducers = 3, kConsumers = 3;

  // Owns the pool reference passed in as p and releases it when done. Buffers still queued at that
  // point keep the pool alive themselves.
  auto producer = [&](CVPixelBufferPoolRef p) {
    // The loop header does not advance i; only a queued buffer does, so a refused request is tried
    // again and exactly 2000 are delivered.
    for (int i = 0; i < kPerProducer;) {
      CVPixelBufferRef b = nullptr;
      if (CVPixelBufferPoolCreatePixelBuffer(nullptr, p, &b) != kCVReturnSuccess) {
        EXPECT_EQ(b, nullptr);
        std::this_thread::yield();  // cap reached: wait for consumers
        continue;
      }
      CVPixelBufferLockBaseAddress(b, 0);
      static_cast<uint16_t*>(CVPixelBufferGetBaseAddressOfPlane(b, 0))[0] = static_cast<uint16_t>(i);
      CVPixelBufferUnlockBaseAddress(b, 0);
      // Tagged before it enters the queue, because a consumer may read the attachment as soon as
      // the buffer is there.
      CVBufferSetAttachment(b, kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_ITU_R_2020,
                            kCVAttachmentMode_ShouldPropagate);
      {
        std::lock_guard<std::mutex> lock(m);
        queue.push_back(b);
      }
      cv.notify_one();
      ++i;
      // Counted after the push, so a total of 6000 means that every buffer has already been in the
      // queue.
      produced.fetch_add(1);
    }
    CVPixelBufferPoolRelease(p);
  };
  auto consumer = [&] {
    for (;;) {
      CVPixelBufferRef b;
      {
        std::unique_lock<std::mutex> lock(m);
        // Buffers come before the end: a consumer leaves only when the queue is empty and the
        // total is reached, so nothing is left behind unreleased.
        cv.wait(lock, [&] { return !queue.empty() || produced.load() == kPerProducer * kProducers; });
        if (queue.empty()) return;
        b = queue.front();
        queue.pop_front();
      }
      // An extra retain and release across threads, as an encoder would do. The second release
      // drops the reference that came through the queue and returns the buffer to the pool.
      CVPixelBufferRetain(b);
      EXPECT_NE(CVBufferGetAttachment(b, kCVImageBufferColorPrimariesKey, nullptr), nullptr);
      CVPixelBufferRelease(b);
      CVPixelBufferRelease(b);
    }
  };
  std::vector<std::thread> threads;
  // Retained here on the main thread, before the creator's release below. Retaining inside the new
  // thread could come too late, after the pool was gone.
  for (int i = 0; i < kProducers; ++i) threads.emplace_back(producer, CVPixelBufferPoolRetain(pool));
  for (int i = 0; i < kConsumers; ++i) threads.emplace_back(consumer);
  CVPixelBufferPoolRelease(pool);  // the creator's reference
  // Producers were started first, so they are the first three threads; the later loop skips them
  // because a joined thread is no longer joinable.
  for (int i = 0; i < kProducers; ++i) threads[i].join();
  cv.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // Read without the mutex, which is fine once all threads have been joined.
  EXPECT_TRUE(queue.empty());
}

}  // namespace
