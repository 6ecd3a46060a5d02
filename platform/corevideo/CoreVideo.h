// Linux stand-in for the part of CoreVideo that Halvex uses: the C names,
// signatures and constants of the real framework, so the same code builds
// against <CoreVideo/CoreVideo.h> on macOS.
//
// Only the 10-bit biplanar 4:2:0 format ('x420') is supported. Each plane's
// rows start on 64-byte boundaries and bytes per row are multiples of 64;
// planes are zeroed when a buffer is first allocated (recycled buffers keep
// their pixels, as on macOS). Pixel buffers and pools are CF objects.
//
// A pool recycles a buffer when its last reference goes (its attachments are
// removed then), and lives on while any of its buffers is out. It hands out at
// most 16 buffers at a time unless the allocation passes a
// kCVPixelBufferPoolAllocationThresholdKey or MinimumBufferCount asks for more;
// beyond that CVPixelBufferPoolCreatePixelBuffer fails with
// kCVReturnWouldExceedAllocationThreshold and a NULL buffer. All functions are
// thread-safe; one buffer's pixels are the caller's to synchronise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/corefoundation/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t CVReturn;
enum {
  kCVReturnSuccess = 0,
  kCVReturnFirst = -6660,
  kCVReturnError = kCVReturnFirst,
  kCVReturnInvalidArgument = -6661,
  kCVReturnAllocationFailed = -6662,
  kCVReturnUnsupported = -6663,
  kCVReturnInvalidPixelFormat = -6680,
  kCVReturnInvalidSize = -6681,
  kCVReturnInvalidPixelBufferAttributes = -6682,
  kCVReturnWouldExceedAllocationThreshold = -6689,
  kCVReturnPoolAllocationFailed = -6690,
  kCVReturnInvalidPoolAttributes = -6691,
  kCVReturnLast = -6699
};

typedef uint64_t CVOptionFlags;

// Buffers
typedef struct __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;

typedef uint32_t CVAttachmentMode;
enum {
  kCVAttachmentMode_ShouldNotPropagate = 0,
  kCVAttachmentMode_ShouldPropagate = 1
};

CVBufferRef CVBufferRetain(CVBufferRef buffer);  // NULL-safe
void CVBufferRelease(CVBufferRef buffer);        // NULL-safe
// The value is retained by the buffer.
void CVBufferSetAttachment(CVBufferRef buffer, CFStringRef key, CFTypeRef value, CVAttachmentMode attachmentMode);
// Not retained for the caller; NULL when absent. attachmentMode may be NULL.
CFTypeRef CVBufferGetAttachment(CVBufferRef buffer, CFStringRef key, CVAttachmentMode* attachmentMode);
// Retained for the caller; NULL when absent. attachmentMode may be NULL.
CFTypeRef CVBufferCopyAttachment(CVBufferRef buffer, CFStringRef key, CVAttachmentMode* attachmentMode);
void CVBufferRemoveAttachment(CVBufferRef buffer, CFStringRef key);
void CVBufferRemoveAllAttachments(CVBufferRef buffer);

// Colour tags and their values (strings with Apple's contents).
extern const CFStringRef kCVImageBufferColorPrimariesKey;
extern const CFStringRef kCVImageBufferColorPrimaries_ITU_R_709_2;
extern const CFStringRef kCVImageBufferColorPrimaries_ITU_R_2020;
extern const CFStringRef kCVImageBufferTransferFunctionKey;
extern const CFStringRef kCVImageBufferTransferFunction_ITU_R_709_2;
extern const CFStringRef kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ;
extern const CFStringRef kCVImageBufferTransferFunction_ITU_R_2100_HLG;
extern const CFStringRef kCVImageBufferYCbCrMatrixKey;
extern const CFStringRef kCVImageBufferYCbCrMatrix_ITU_R_709_2;
extern const CFStringRef kCVImageBufferYCbCrMatrix_ITU_R_2020;
// The tag for an H.273 code point; NULL for one without a tag here. Not
// retained for the caller.
CFStringRef CVColorPrimariesGetStringForIntegerCodePoint(int colorPrimariesCodePoint);
CFStringRef CVTransferFunctionGetStringForIntegerCodePoint(int transferFunctionCodePoint);
CFStringRef CVYCbCrMatrixGetStringForIntegerCodePoint(int yCbCrMatrixCodePoint);

// Pixel buffers
enum {
  kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange = 0x78343230  // 'x420'
};

typedef CVOptionFlags CVPixelBufferLockFlags;
enum {
  kCVPixelBufferLock_ReadOnly = 0x00000001
};

extern const CFStringRef kCVPixelBufferPixelFormatTypeKey;
extern const CFStringRef kCVPixelBufferWidthKey;
extern const CFStringRef kCVPixelBufferHeightKey;
extern const CFStringRef kCVPixelBufferIOSurfacePropertiesKey;

CFTypeID CVPixelBufferGetTypeID(void);
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef texture);  // NULL-safe
void CVPixelBufferRelease(CVPixelBufferRef texture);             // NULL-safe

size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer);
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer);
// Plane 0: width x height samples; plane 1: (width+1)/2 CbCr pairs x (height+1)/2 rows.
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);

// Counted; an unlock without a matching lock fails with kCVReturnError.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVPixelBufferLockFlags unlockFlags);

// Pools
typedef struct __CVPixelBufferPool* CVPixelBufferPoolRef;
typedef CVOptionFlags CVPixelBufferPoolFlushFlags;
enum {
  kCVPixelBufferPoolFlushExcessBuffers = 1
};

extern const CFStringRef kCVPixelBufferPoolMinimumBufferCountKey;
extern const CFStringRef kCVPixelBufferPoolAllocationThresholdKey;

CFTypeID CVPixelBufferPoolGetTypeID(void);
// pixelBufferAttributes needs the format, width and height as numbers.
CVReturn CVPixelBufferPoolCreate(CFAllocatorRef allocator, CFDictionaryRef poolAttributes,
                                 CFDictionaryRef pixelBufferAttributes, CVPixelBufferPoolRef* poolOut);
CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pixelBufferPool);  // NULL-safe
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pixelBufferPool);                 // NULL-safe
CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef allocator, CVPixelBufferPoolRef pixelBufferPool,
                                            CVPixelBufferRef* pixelBufferOut);
// auxAttributes may hold kCVPixelBufferPoolAllocationThresholdKey: the most buffers out at once.
CVReturn CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(CFAllocatorRef allocator,
                                                             CVPixelBufferPoolRef pixelBufferPool,
                                                             CFDictionaryRef auxAttributes,
                                                             CVPixelBufferRef* pixelBufferOut);
// Frees the buffers that are not in use.
void CVPixelBufferPoolFlush(CVPixelBufferPoolRef pool, CVPixelBufferPoolFlushFlags options);

#ifdef __cplusplus
}
#endif
