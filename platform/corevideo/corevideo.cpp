// CoreVideo stand-in: 'x420' pixel buffers in host memory, their attachments,
// and a recycling pool with a cap on buffers out at once.
#include "platform/corevideo/CoreVideo.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/corefoundation/cf_object.h"
#include "platform/corevideo/cv_testing.h"

using halvex::cf::cast;
using halvex::cf::expect;
using halvex::cf::Object;

// Builds buffers in two steps: makeLayout computes overflow-checked plane geometry, then
// __CVBuffer::allocate gets one aligned, zeroed block for it. A buffer made directly is deleted on
// its last release, while one obtained through createFromPool goes back to its pool's free list by
// way of lastReleased and recycle. A buffer that is out holds a reference to its pool, so the pool
// outlives it. The pool's mutex guards its free list and counts, and each buffer's attachmentMutex
// guards its attachments. Objects are released or deleted outside these locks, because a release
// can run other code.
HALVEX_CF_STRING_CONSTANT(kCVImageBufferColorPrimariesKey, "CVImageBufferColorPrimaries");
HALVEX_CF_STRING_CONSTANT(kCVImageBufferColorPrimaries_ITU_R_709_2, "ITU_R_709_2");
HALVEX_CF_STRING_CONSTANT(kCVImageBufferColorPrimaries_ITU_R_2020, "ITU_R_2020");
HALVEX_CF_STRING_CONSTANT(kCVImageBufferTransferFunctionKey, "CVImageBufferTransferFunction");
HALVEX_CF_STRING_CONSTANT(kCVImageBufferTransferFunction_ITU_R_709_2, "ITU_R_709_2");
HALVEX_CF_STRING_CONSTANT(kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ, "SMPTE_ST_2084_PQ");
HALVEX_CF_STRING_CONSTANT(kCVImageBufferTransferFunction_ITU_R_2100_HLG, "ITU_R_2100_HLG");
HALVEX_CF_STRING_CONSTANT(kCVImageBufferYCbCrMatrixKey, "CVImageBufferYCbCrMatrix");
HALVEX_CF_STRING_CONSTANT(kCVImageBufferYCbCrMatrix_ITU_R_709_2, "ITU_R_709_2");
HALVEX_CF_STRING_CONSTANT(kCVImageBufferYCbCrMatrix_ITU_R_2020, "ITU_R_2020");
HALVEX_CF_STRING_CONSTANT(kCVPixelBufferPixelFormatTypeKey, "PixelFormatType");
HALVEX_CF_STRING_CONSTANT(kCVPixelBufferWidthKey, "Width");
HALVEX_CF_STRING_CONSTANT(kCVPixelBufferHeightKey, "Height");
HALVEX_CF_STRING_CONSTANT(kCVPixelBufferIOSurfacePropertiesKey, "IOSurfaceProperties");
HALVEX_CF_STRING_CONSTANT(kCVPixelBufferPoolMinimumBufferCountKey, "MinimumBufferCount");
HALVEX_CF_STRING_CONSTANT(kCVPixelBufferPoolAllocationThresholdKey, "AllocationThreshold");

namespace {

// Alignment of the block, of row strides and thereby of plane 1. posix_memalign needs a power of
// two that is a multiple of the pointer size, so a new value must keep to that.
constexpr size_t kRowAlign = 64;

// Where the two planes of a width x height 'x420' buffer lie in one block.
struct Layout {
  // Index 0 is the luma plane, index 1 the CbCr plane. Widths count pixels or CbCr pairs, while
  // bytesPerRow, offset and total are bytes.
  size_t width[2], height[2], bytesPerRow[2], offset[2], total;
};

// Rounds up to a multiple of kRowAlign: 100 becomes 128, and 64 stays 64. Returns false, leaving
// *out alone, when the rounding would wrap.
bool alignUp(size_t v, size_t* out) {
  // Tested before the addition, since unsigned arithmetic would wrap silently and yield a tiny
  // stride.
  if (v > SIZE_MAX - (kRowAlign - 1)) return false;
  *out = (v + kRowAlign - 1) / kRowAlign * kRowAlign;
  return true;
}

// Fills *l, or returns false if a size does not fit size_t; *l may then be partly written. For 5 x
// 3, plane 1 is 3 x 2, the rows take 10 and 12 bytes and both round to 64, so plane 1 starts at
// 192 and total is 320.
bool makeLayout(size_t w, size_t h, Layout* l) {
  l->width[0] = w;
  l->height[0] = h;
  // Rounds up so that an odd last column still has chroma. Written without (w + 1) / 2, which
  // would wrap at SIZE_MAX.
  l->width[1] = w / 2 + w % 2;  // CbCr pairs
  l->height[1] = h / 2 + h % 2;
  size_t row0, row1, size0, size1;
  // Two bytes per luma sample.
  if (__builtin_mul_overflow(l->width[0], 2, &row0) || !alignUp(row0, &l->bytesPerRow[0])) return false;
  // Four bytes per pair: two bytes each for Cb and Cr.
  if (__builtin_mul_overflow(l->width[1], 4, &row1) || !alignUp(row1, &l->bytesPerRow[1])) return false;
  if (__builtin_mul_overflow(l->bytesPerRow[0], l->height[0], &size0)) return false;
  if (__builtin_mul_overflow(l->bytesPerRow[1], l->height[1], &size1)) return false;
  l->offset[0] = 0;
  l->offset[1] = size0;  // a multiple of 64, so plane 1 stays aligned
  return !__builtin_add_overflow(size0, size1, &l->total);
}

// The test variant (halvex_cv_knobs) has the knobs of cv_testing.h; the
// plug-in's pools have none and check none.
#ifndef HALVEX_CV_KNOBS
#define HALVEX_CV_KNOBS 0
#endif
#if HALVEX_CV_KNOBS
std::atomic<int> gFailPoolCreates{0};
std::atomic<int> gFailPoolAllocations{0};
std::atomic<size_t> gPoolBufferLimit{0};  // 0: no limit

// Consumes one armed failure, if any.
bool takeFailure(std::atomic<int>& armed) {
  int n = armed.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so the test is repeated on the current count. With one failure
  // armed and two threads here, one gets true and the other sees 0, and the count does not drop
  // below zero.
  while (n > 0)
    if (armed.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  return false;
}
bool failPoolCreate() { return takeFailure(gFailPoolCreates); }
bool failPoolAllocation() { return takeFailure(gFailPoolAllocations); }
size_t poolBufferLimit() { return gPoolBufferLimit.load(std::memory_order_relaxed); }
#else
constexpr bool failPoolCreate() { return false; }
constexpr bool failPoolAllocation() { return false; }
// createFromPool reads 0 as no limit and skips the clamp.
constexpr size_t poolBufferLimit() { return 0; }
#endif

// Owns one reference to key and one to value; releaseAttachments gives both back. The mode is
// stored and reported, but nothing here acts on it.
struct Attachment {
  CFStringRef key;
  CFTypeRef value;
  CVAttachmentMode mode;
};

// Call it without attachmentMutex held and on a list no other thread can reach: a CFRelease may
// destroy an object whose cleanup calls back into this code.
void releaseAttachments(std::vector<Attachment>& list) {
  for (auto& a : list) {
    CFRelease(a.key);
    CFRelease(a.value);
  }
  list.clear();
}

}  // namespace

struct __CVPixelBufferPool;

struct __CVBuffer final : Object {
  static CFTypeID classTypeID() {
    // A function-local static registers the type once, on first use, even when several threads
    // arrive together.
    static const CFTypeID id = halvex::cf::registerType("CVPixelBuffer");
    return id;
  }
  __CVBuffer(const Layout& layout, uint8_t* memory) : Object(classTypeID()), layout(layout), memory(memory) {}
  // Runs for standalone buffers on their last release, and for pooled ones when the pool is
  // destroyed or flushed.
  ~__CVBuffer() override {
    releaseAttachments(attachments);
    std::free(memory);
  }

  // Zeroed memory for the layout, or null.
  static __CVBuffer* allocate(const Layout& layout) {
    // posix_memalign may give a null pointer for size 0, so a non-zero size is requested.
    size_t size = layout.total ? layout.total : kRowAlign;
    void* memory = nullptr;
    if (posix_memalign(&memory, kRowAlign, size) != 0) return nullptr;
    // Clears fresh memory only. A buffer taken from a free list still has the pixels of its
    // previous use.
    std::memset(memory, 0, size);
    return new __CVBuffer(layout, static_cast<uint8_t*>(memory));
  }

  void lastReleased() override;
  void handOut(__CVPixelBufferPool* from);

  const Layout layout;
  uint8_t* const memory;
  // Outstanding base address locks. This is a plain count that blocks nobody, hence the relaxed
  // operations on it.
  std::atomic<int> locks{0};
  std::mutex attachmentMutex;
  std::vector<Attachment> attachments;
  // Null for standalone buffers and for those in a free list; lastReleased uses it to choose
  // between deletion and recycling.
  __CVPixelBufferPool* pool = nullptr;  // holds a reference while the buffer is out
};

struct __CVPixelBufferPool final : Object {
  static CFTypeID classTypeID() {
    static const CFTypeID id = halvex::cf::registerType("CVPixelBufferPool");
    return id;
  }
  __CVPixelBufferPool(const Layout& layout, size_t cap) : Object(classTypeID()), layout(layout), cap(cap) {}
  // Buffers that are out each hold a reference to the pool, so none is out by now and the free
  // list is all that is left to delete.
  ~__CVPixelBufferPool() override {
    for (auto* b : freeList) delete b;
  }

  // Takes b back from lastReleased. The list and the count change under one lock, so out plus the
  // free list size stays constant.
  void recycle(__CVBuffer* b) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      freeList.push_back(b);
      --out;
    }
    // Must follow the unlock: if this is the last reference, the pool is destroyed, along with its
    // mutex and the buffer just put in freeList.
    release();  // the reference the buffer held
  }

  // Constant, so createFromPool can read it without the mutex. The fields after the mutex need it
  // once the pool is shared.
  const Layout layout;
  std::mutex mutex;
  std::vector<__CVBuffer*> freeList;
  // Slots in use: buffers handed out plus those createFromPool is still allocating.
  size_t out = 0;
  size_t cap;
};

// Used for fresh and recycled buffers alike. The reference taken here is dropped at the end of
// recycle.
void __CVBuffer::handOut(__CVPixelBufferPool* from) {
  from->retain();
  pool = from;
  revive();
}

void __CVBuffer::lastReleased() {
  if (!pool) {
    delete this;
    return;
  }
  // Nobody else can reach the buffer now; drop what belongs to this use.
  std::vector<Attachment> old;
  // Attachments go before the buffer is recycled; otherwise the next user would inherit this one's
  // colour tags.
  old.swap(attachments);
  releaseAttachments(old);
  locks.store(0, std::memory_order_relaxed);
  __CVPixelBufferPool* from = pool;
  // Cleared before recycle, because another thread can take the buffer from the free list at once
  // and set pool again.
  pool = nullptr;
  // Has to be the last step: by the time it returns, the buffer may be in use elsewhere or deleted
  // with its pool.
  from->recycle(this);
}

// A positive integer from a CFNumber, or false.
static bool positiveNumber(CFTypeRef value, int64_t* out) {
  // The type is checked first because CFNumberGetValue requires a CFNumber. On any false return
  // *out keeps the caller's value.
  if (!value || CFGetTypeID(value) != CFNumberGetTypeID()) return false;
  int64_t v;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &v) || v <= 0) return false;
  *out = v;
  return true;
}

// Shared by both pool request functions. It reserves a slot under the lock, then reuses or
// allocates a buffer; each failure after the first check leaves *out null.
static CVReturn createFromPool(CVPixelBufferPoolRef poolRef, CFDictionaryRef aux, CVPixelBufferRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  *out = nullptr;
  auto* pool = cast<__CVPixelBufferPool>(poolRef);
  if (!pool) return kCVReturnInvalidArgument;
  int64_t threshold = 0;
  bool hasThreshold = aux && CFGetTypeID(aux) == CFDictionaryGetTypeID() &&
                      positiveNumber(CFDictionaryGetValue(aux, kCVPixelBufferPoolAllocationThresholdKey), &threshold);
  // Comes before a slot is reserved, so there is nothing to undo.
  if (failPoolAllocation()) return kCVReturnPoolAllocationFailed;

  __CVBuffer* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    // A threshold replaces the pool's cap in either direction: with a cap of 16, a threshold of 20
    // permits a 17th buffer, and one of 3 refuses the fourth. A missing or non-positive threshold
    // means the cap applies.
    size_t limit = hasThreshold ? static_cast<size_t>(threshold) : pool->cap;
    const size_t global = poolBufferLimit();
    // The process-wide limit can only lower the result: threshold 8 with limit 4 gives 4.
    if (global && global < limit) limit = global;
    if (pool->out >= limit) return kCVReturnWouldExceedAllocationThreshold;
    // Reserving before unlocking keeps the limit exact. With 15 of 16 out and two threads asking,
    // the second sees 16 and is refused, even if the first is still allocating.
    ++pool->out;  // the slot is ours; allocate outside the lock
    if (!pool->freeList.empty()) {
      b = pool->freeList.back();
      pool->freeList.pop_back();
    }
  }
  if (!b) b = __CVBuffer::allocate(pool->layout);
  if (!b) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    // Gives the reserved slot back; without this each failed allocation would shrink the pool's
    // capacity for good.
    --pool->out;
    return kCVReturnPoolAllocationFailed;
  }
  b->handOut(pool);
  *out = b;
  return kCVReturnSuccess;
}

static __CVBuffer* bufferOf(CVBufferRef ref, const char* fn) { return ref ? expect<__CVBuffer>(ref, fn) : nullptr; }

extern "C" {

// ---- Buffers and attachments

CVBufferRef CVBufferRetain(CVBufferRef buffer) {
  if (buffer) CFRetain(buffer);
  return buffer;
}

void CVBufferRelease(CVBufferRef buffer) {
  if (buffer) CFRelease(buffer);
}

// Keeps at most one entry per key, compared with CFEqual. A null buffer, key or value makes the
// call do nothing, so a null value does not remove an entry.
void CVBufferSetAttachment(CVBufferRef buffer, CFStringRef key, CFTypeRef value, CVAttachmentMode attachmentMode) {
  __CVBuffer* b = bufferOf(buffer, "CVBufferSetAttachment");
  if (!b || !key || !value) return;
  // Retained before the old pair is released: if the same object is set again, releasing first
  // could destroy it.
  CFRetain(key);
  CFRetain(value);
  CFTypeRef oldValue = nullptr;
  CFStringRef oldKey = nullptr;
  {
    std::lock_guard<std::mutex> lock(b->attachmentMutex);
    auto it = b->attachments.begin();
    while (it != b->attachments.end() && !CFEqual(it->key, key)) ++it;
    if (it != b->attachments.end()) {
      oldKey = it->key;
      oldValue = it->value;
      *it = {key, value, attachmentMode};
    } else {
      b->attachments.push_back({key, value, attachmentMode});
    }
  }
  // Outside the lock: the old value may be an object whose release re-enters.
  if (oldKey) CFRelease(oldKey);
  if (oldValue) CFRelease(oldValue);
}

static CFTypeRef findAttachment(CVBufferRef buffer, CFStringRef key, CVAttachmentMode* attachmentMode, bool copy,
                                const char* fn) {
  __CVBuffer* b = bufferOf(buffer, fn);
  if (!b || !key) return nullptr;
  std::lock_guard<std::mutex> lock(b->attachmentMutex);
  for (const auto& a : b->attachments) {
    if (!CFEqual(a.key, key)) continue;
    if (attachmentMode) *attachmentMode = a.mode;
    // The copy's retain happens under the lock, so another thread cannot replace or remove the
    // value between finding and retaining it.
    return copy ? CFRetain(a.value) : a.value;
  }
  return nullptr;
}

CFTypeRef CVBufferGetAttachment(CVBufferRef buffer, CFStringRef key, CVAttachmentMode* attachmentMode) {
  // Returns the value without a reference for the caller, so it is good only while something else,
  // such as the attachment, keeps it alive. CVBufferCopyAttachment suits buffers that other
  // threads change.
  return findAttachment(buffer, key, attachmentMode, false, "CVBufferGetAttachment");
}

CFTypeRef CVBufferCopyAttachment(CVBufferRef buffer, CFStringRef key, CVAttachmentMode* attachmentMode) {
  return findAttachment(buffer, key, attachmentMode, true, "CVBufferCopyAttachment");
}

void CVBufferRemoveAttachment(CVBufferRef buffer, CFStringRef key) {
  __CVBuffer* b = bufferOf(buffer, "CVBufferRemoveAttachment");
  if (!b || !key) return;
  std::vector<Attachment> removed;
  {
    std::lock_guard<std::mutex> lock(b->attachmentMutex);
    for (auto it = b->attachments.begin(); it != b->attachments.end(); ++it) {
      if (CFEqual(it->key, key)) {
        // Moves the entry's references to the local list, which is released after the lock is
        // dropped.
        removed.push_back(*it);
        b->attachments.erase(it);
        // Keys are unique, so one match is enough, and erase has invalidated the iterator.
        break;
      }
    }
  }
  releaseAttachments(removed);
}

void CVBufferRemoveAllAttachments(CVBufferRef buffer) {
  __CVBuffer* b = bufferOf(buffer, "CVBufferRemoveAllAttachments");
  if (!b) return;
  std::vector<Attachment> removed;
  {
    std::lock_guard<std::mutex> lock(b->attachmentMutex);
    removed.swap(b->attachments);
  }
  releaseAttachments(removed);
}

// ---- Pixel buffers

CFTypeID CVPixelBufferGetTypeID(void) { return __CVBuffer::classTypeID(); }

// Makes a standalone buffer: pool stays null, so the last release frees the memory. The allocator
// and attributes are ignored.
CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType, CFDictionaryRef,
                             CVPixelBufferRef* pixelBufferOut) {
  if (!pixelBufferOut) return kCVReturnInvalidArgument;
  *pixelBufferOut = nullptr;
  if (width == 0 || height == 0) return kCVReturnInvalidArgument;
  if (pixelFormatType != kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange) return kCVReturnInvalidPixelFormat;
  Layout layout;
  if (!makeLayout(width, height, &layout)) return kCVReturnInvalidSize;
  __CVBuffer* b = __CVBuffer::allocate(layout);
  if (!b) return kCVReturnAllocationFailed;
  *pixelBufferOut = b;
  return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef texture) { return CVBufferRetain(texture); }
void CVPixelBufferRelease(CVPixelBufferRef texture) { CVBufferRelease(texture); }

size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer) {
  __CVBuffer* b = bufferOf(pixelBuffer, "CVPixelBufferGetWidth");
  return b ? b->layout.width[0] : 0;
}

size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer) {
  __CVBuffer* b = bufferOf(pixelBuffer, "CVPixelBufferGetHeight");
  return b ? b->layout.height[0] : 0;
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer) {
  __CVBuffer* b = bufferOf(pixelBuffer, "CVPixelBufferGetPixelFormatType");
  // Constant, because both creation paths reject every other format.
  return b ? static_cast<OSType>(kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange) : 0;
}

Boolean CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer) {
  return bufferOf(pixelBuffer, "CVPixelBufferIsPlanar") != nullptr;
}

size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer) {
  return bufferOf(pixelBuffer, "CVPixelBufferGetPlaneCount") ? 2 : 0;
}

size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
  __CVBuffer* b = bufferOf(pixelBuffer, "CVPixelBufferGetWidthOfPlane");
  return b && planeIndex < 2 ? b->layout.width[planeIndex] : 0;
}

size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
  __CVBuffer* b = bufferOf(pixelBuffer, "CVPixelBufferGetHeightOfPlane");
  return b && planeIndex < 2 ? b->layout.height[planeIndex] : 0;
}

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
  __CVBuffer* b = bufferOf(pixelBuffer, "CVPixelBufferGetBaseAddressOfPlane");
  // Plane 1 shares the block with plane 0: in the 5 x 3 case it begins 192 bytes in. The address
  // is fixed for the buffer's lifetime, recycling included.
  return b && planeIndex < 2 ? b->memory + b->layout.offset[planeIndex] : nullptr;
}

size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex) {
  __CVBuffer* b = bufferOf(pixelBuffer, "CVPixelBufferGetBytesPerRowOfPlane");
  // The stride includes padding, so step rows by this and not by the plane's width: 5 luma samples
  // fill 10 bytes of a 64-byte row.
  return b && planeIndex < 2 ? b->layout.bytesPerRow[planeIndex] : 0;
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags) {
  __CVBuffer* b = bufferOf(pixelBuffer, "CVPixelBufferLockBaseAddress");
  if (!b) return kCVReturnInvalidArgument;
  // Host memory needs no mapping, so locking just counts and the flags have no effect.
  b->locks.fetch_add(1, std::memory_order_relaxed);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags) {
  __CVBuffer* b = bufferOf(pixelBuffer, "CVPixelBufferUnlockBaseAddress");
  if (!b) return kCVReturnInvalidArgument;
  int n = b->locks.load(std::memory_order_relaxed);
  do {
    // An unlock without a matching lock is reported and leaves the count at 0. The test repeats
    // after a failed exchange, which reloads n.
    if (n <= 0) return kCVReturnError;
  } while (!b->locks.compare_exchange_weak(n, n - 1, std::memory_order_relaxed));
  return kCVReturnSuccess;
}

// ---- Pools

CFTypeID CVPixelBufferPoolGetTypeID(void) { return __CVPixelBufferPool::classTypeID(); }

CVReturn CVPixelBufferPoolCreate(CFAllocatorRef, CFDictionaryRef poolAttributes, CFDictionaryRef pixelBufferAttributes,
                                 CVPixelBufferPoolRef* poolOut) {
  if (!poolOut) return kCVReturnInvalidArgument;
  *poolOut = nullptr;
  if (!pixelBufferAttributes || CFGetTypeID(pixelBufferAttributes) != CFDictionaryGetTypeID())
    return kCVReturnInvalidPixelBufferAttributes;
  int64_t format, width, height;
  if (!positiveNumber(CFDictionaryGetValue(pixelBufferAttributes, kCVPixelBufferPixelFormatTypeKey), &format))
    return kCVReturnInvalidPixelBufferAttributes;
  // Checked ahead of the dimensions, so a foreign format is reported as such even if width or
  // height is missing.
  if (format != kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange) return kCVReturnInvalidPixelFormat;
  if (!positiveNumber(CFDictionaryGetValue(pixelBufferAttributes, kCVPixelBufferWidthKey), &width) ||
      !positiveNumber(CFDictionaryGetValue(pixelBufferAttributes, kCVPixelBufferHeightKey), &height))
    return kCVReturnInvalidPixelBufferAttributes;
  Layout layout;
  if (!makeLayout(static_cast<size_t>(width), static_cast<size_t>(height), &layout)) return kCVReturnInvalidSize;

  int64_t minimum = 0;
  if (poolAttributes) {
    if (CFGetTypeID(poolAttributes) != CFDictionaryGetTypeID()) return kCVReturnInvalidPoolAttributes;
    // The result is ignored on purpose: without a positive number, minimum stays 0 and nothing is
    // allocated in advance.
    positiveNumber(CFDictionaryGetValue(poolAttributes, kCVPixelBufferPoolMinimumBufferCountKey), &minimum);
  }
  // Placed after validation, so a call with bad attributes returns its own error and does not use
  // up an armed failure.
  if (failPoolCreate()) return kCVReturnAllocationFailed;

  size_t cap = halvex::cv::kDefaultPoolBufferCap;
  // The cap is raised to fit the minimum: 20 gives 20, while 4 leaves the default of 16.
  if (static_cast<uint64_t>(minimum) > cap) cap = static_cast<size_t>(minimum);
  auto* pool = new __CVPixelBufferPool(layout, cap);
  // No lock is needed, as no other thread knows the pool yet. These buffers are free, so out stays
  // 0.
  for (int64_t i = 0; i < minimum; ++i) {
    __CVBuffer* b = __CVBuffer::allocate(layout);
    if (!b) {
      // Destroying the pool also deletes the buffers already placed in its free list.
      CFRelease(pool);
      return kCVReturnAllocationFailed;
    }
    pool->freeList.push_back(b);
  }
  *poolOut = pool;
  return kCVReturnSuccess;
}

CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pixelBufferPool) {
  if (pixelBufferPool) CFRetain(pixelBufferPool);
  return pixelBufferPool;
}

void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pixelBufferPool) {
  if (pixelBufferPool) CFRelease(pixelBufferPool);
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef, CVPixelBufferPoolRef pixelBufferPool,
                                            CVPixelBufferRef* pixelBufferOut) {
  return createFromPool(pixelBufferPool, nullptr, pixelBufferOut);
}

CVReturn CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(CFAllocatorRef, CVPixelBufferPoolRef pixelBufferPool,
                                                             CFDictionaryRef auxAttributes,
                                                             CVPixelBufferRef* pixelBufferOut) {
  return createFromPool(pixelBufferPool, auxAttributes, pixelBufferOut);
}

// Frees idle buffers only. Those that are out rejoin the free list when released, and the
// preallocated minimum is not restored.
void CVPixelBufferPoolFlush(CVPixelBufferPoolRef poolRef, CVPixelBufferPoolFlushFlags) {
  auto* pool = poolRef ? expect<__CVPixelBufferPool>(poolRef, "CVPixelBufferPoolFlush") : nullptr;
  if (!pool) return;
  std::vector<__CVBuffer*> unused;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    unused.swap(pool->freeList);
  }
  for (auto* b : unused) delete b;
}

}  // extern "C"

// ---- Test knobs

#if HALVEX_CV_KNOBS
namespace halvex::cv {

// The callers use the result without a null test, so they must be given a real pool.
static __CVPixelBufferPool* testPool(CVPixelBufferPoolRef pool, const char* fn) {
  return expect<__CVPixelBufferPool>(pool, fn);
}

void setPoolBufferCap(CVPixelBufferPoolRef pool, size_t cap) {
  auto* p = testPool(pool, "setPoolBufferCap");
  std::lock_guard<std::mutex> lock(p->mutex);
  // Lowering the cap below the number out takes nothing back; requests without a threshold are
  // refused until enough buffers return.
  p->cap = cap;
}

size_t poolBuffersInUse(CVPixelBufferPoolRef pool) {
  auto* p = testPool(pool, "poolBuffersInUse");
  std::lock_guard<std::mutex> lock(p->mutex);
  return p->out;
}

size_t poolBuffersAllocated(CVPixelBufferPoolRef pool) {
  auto* p = testPool(pool, "poolBuffersAllocated");
  std::lock_guard<std::mutex> lock(p->mutex);
  // Both terms are read under one lock, so a buffer being recycled is not counted twice or missed.
  // A slot whose memory is still being allocated already counts.
  return p->out + p->freeList.size();
}

// Replaces whatever count is still armed instead of adding to it; negative values disarm.
void failNextPoolCreates(int n) { gFailPoolCreates.store(n > 0 ? n : 0, std::memory_order_relaxed); }
void failNextPoolAllocations(int n) { gFailPoolAllocations.store(n > 0 ? n : 0, std::memory_order_relaxed); }
void limitPoolBuffers(size_t cap) { gPoolBufferLimit.store(cap, std::memory_order_relaxed); }

}  // namespace halvex::cv
#endif

// Maps the code points of ITU-T H.273 to attachment values. An unlisted code, such as 2, gives
// null, which CVBufferSetAttachment ignores.
CFStringRef CVColorPrimariesGetStringForIntegerCodePoint(int code) {
  if (code == 1) return kCVImageBufferColorPrimaries_ITU_R_709_2;
  if (code == 9) return kCVImageBufferColorPrimaries_ITU_R_2020;
  return nullptr;
}

// Here 16 selects PQ and 18 HLG. The result is a shared constant that the caller does not own.
CFStringRef CVTransferFunctionGetStringForIntegerCodePoint(int code) {
  if (code == 1) return kCVImageBufferTransferFunction_ITU_R_709_2;
  if (code == 16) return kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ;
  if (code == 18) return kCVImageBufferTransferFunction_ITU_R_2100_HLG;
  return nullptr;
}

// Numbered separately from the transfer functions: 9 is a valid matrix code here but gives null
// there.
CFStringRef CVYCbCrMatrixGetStringForIntegerCodePoint(int code) {
  if (code == 1) return kCVImageBufferYCbCrMatrix_ITU_R_709_2;
  if (code == 9) return kCVImageBufferYCbCrMatrix_ITU_R_2020;
  return nullptr;
}
