// Linux stand-in for the part of CoreMedia that Halvex uses: the C names,
// signatures and constants of the real framework, so the same code builds
// against <CoreMedia/CoreMedia.h> on macOS.
//
// Sample buffers, block buffers and format descriptions are CF objects
// (CFRetain/CFRelease work on them). Only compression sessions make them here;
// "Get" functions return references the caller does not own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/corefoundation/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

// Time
typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef int64_t CMTimeEpoch;
typedef uint32_t CMTimeFlags;
enum {
  kCMTimeFlags_Valid = 1UL << 0,
  kCMTimeFlags_HasBeenRounded = 1UL << 1,
  kCMTimeFlags_PositiveInfinity = 1UL << 2,
  kCMTimeFlags_NegativeInfinity = 1UL << 3,
  kCMTimeFlags_Indefinite = 1UL << 4,
  kCMTimeFlags_ImpliedValueFlagsMask =
      kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite
};

typedef struct {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
} CMTime;

extern const CMTime kCMTimeInvalid;

// Valid when timescale > 0, else invalid.
CMTime CMTimeMake(int64_t value, int32_t timescale);
// NaN for invalid and indefinite times, +/-infinity for the infinities.
Float64 CMTimeGetSeconds(CMTime time);

// Codec types
typedef FourCharCode CMVideoCodecType;
enum {
  kCMVideoCodecType_HEVC = 0x68766331  // 'hvc1'
};

// Status codes
enum {
  kCMBlockBufferNoErr = 0,
  kCMBlockBufferBadOffsetParameterErr = -12703,
  kCMBlockBufferBadLengthParameterErr = -12704,
  kCMBlockBufferBadPointerParameterErr = -12705,
};
enum {
  kCMFormatDescriptionError_InvalidParameter = -12710,
  kCMFormatDescriptionError_AllocationFailed = -12711,
  kCMFormatDescriptionError_ValueNotAvailable = -12718,
};

// Block buffers
typedef struct OpaqueCMBlockBuffer* CMBlockBufferRef;
CFTypeID CMBlockBufferGetTypeID(void);
size_t CMBlockBufferGetDataLength(CMBlockBufferRef theBuffer);
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef theSourceBuffer, size_t offsetToData, size_t dataLength,
                                    void* destination);

// Format descriptions
typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMVideoFormatDescriptionRef;
CFTypeID CMFormatDescriptionGetTypeID(void);
// With index 0 and NULL pointer/size outputs this is the count query.
OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(CMFormatDescriptionRef videoDesc,
                                                            size_t parameterSetIndex,
                                                            const uint8_t** parameterSetPointerOut,
                                                            size_t* parameterSetSizeOut,
                                                            size_t* parameterSetCountOut,
                                                            int* NALUnitHeaderLengthOut);

// Sample buffers
typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
extern const CFStringRef kCMSampleAttachmentKey_NotSync;
CFTypeID CMSampleBufferGetTypeID(void);
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf);
// One mutable dictionary per sample; NULL when there is none and
// createIfNecessary is false.
CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sbuf, Boolean createIfNecessary);

#ifdef __cplusplus
}
#endif
