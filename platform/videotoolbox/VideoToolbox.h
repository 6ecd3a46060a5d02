// Linux stand-in for the part of VideoToolbox that Halvex uses: the C names,
// signatures and constants of the real framework, so the same code builds
// against <VideoToolbox/VideoToolbox.h> on macOS.
//
// The compression session is a real HEVC Main 10 encoder on libx265:
// - EncodeFrame queues the frame and returns; one session thread codes frames
//   in input order and calls the output callback with each frame's
//   presentation time, in input order. There is no reordering and no
//   look-ahead. Where one frame thread cannot keep the rate, two frames are
//   coded at once and a frame comes out when the next one goes in, or about
//   1.5 frame intervals later if none comes (and at CompleteFrames).
// - Real-time sessions keep one frame waiting (three until their first frame
//   is out). A newer frame takes the waiting one's place: the replaced frame
//   is reported to the callback in its place with status 0 and
//   kVTEncodeInfo_FrameDropped, no sample, and a keyframe request it carried
//   passes to the new frame. Other sessions make EncodeFrame wait for room
//   behind three instead.
// - x265's threads stay inside the process's CPU set; its pool is sized from
//   the usable CPUs.
// - A keyframe comes on kVTEncodeFrameOptionKey_ForceKeyFrame, first, and on
//   the first frame whose presentation time is MaxKeyFrameIntervalDuration or
//   more after the last keyframe's (or before it: the clock went back).
// - Colour tags come from the session properties, else from the first frame's
//   buffer attachments; they are fixed when coding starts (Prepare or the
//   first frame) and later changes are refused.
// - AverageBitRate caps the rate (quality-limited below it) and applies live
//   from the next frame.
// - Sizes are 32 to 16888 pixels a side. Odd sizes are coded one pixel larger,
//   replicating the last column or row (4:2:0 cannot crop a single pixel).
// - CompleteFrames returns once every frame queued before it has passed
//   through the callback (whatever the time given); Invalidate waits for a
//   running callback and makes no call afterwards.
#pragma once

#include <stdint.h>

#include "platform/corefoundation/CoreFoundation.h"
#include "platform/corevideo/CoreVideo.h"
#include "platform/videotoolbox/CoreMedia.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kVTPropertyNotSupportedErr = -12900,
  kVTPropertyReadOnlyErr = -12901,
  kVTParameterErr = -12902,
  kVTInvalidSessionErr = -12903,
  kVTAllocationFailedErr = -12904,
  kVTPixelTransferNotSupportedErr = -12905,
  kVTCouldNotFindVideoEncoderErr = -12908,
  kVTVideoEncoderMalfunctionErr = -12912,
};

typedef CFTypeRef VTSessionRef;
typedef struct OpaqueVTCompressionSession* VTCompressionSessionRef;

typedef UInt32 VTEncodeInfoFlags;
enum {
  kVTEncodeInfo_Asynchronous = 1UL << 0,
  kVTEncodeInfo_FrameDropped = 1UL << 1,
};

typedef void (*VTCompressionOutputCallback)(void* outputCallbackRefCon, void* sourceFrameRefCon, OSStatus status,
                                            VTEncodeInfoFlags infoFlags, CMSampleBufferRef sampleBuffer);

extern const CFStringRef kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder;

extern const CFStringRef kVTCompressionPropertyKey_RealTime;
extern const CFStringRef kVTCompressionPropertyKey_ProfileLevel;
extern const CFStringRef kVTCompressionPropertyKey_AllowFrameReordering;
extern const CFStringRef kVTCompressionPropertyKey_AverageBitRate;
extern const CFStringRef kVTCompressionPropertyKey_ExpectedFrameRate;
extern const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration;
extern const CFStringRef kVTCompressionPropertyKey_ColorPrimaries;
extern const CFStringRef kVTCompressionPropertyKey_TransferFunction;
extern const CFStringRef kVTCompressionPropertyKey_YCbCrMatrix;

extern const CFStringRef kVTProfileLevel_HEVC_Main10_AutoLevel;

extern const CFStringRef kVTEncodeFrameOptionKey_ForceKeyFrame;

CFTypeID VTCompressionSessionGetTypeID(void);
OSStatus VTCompressionSessionCreate(CFAllocatorRef allocator, int32_t width, int32_t height,
                                    CMVideoCodecType codecType, CFDictionaryRef encoderSpecification,
                                    CFDictionaryRef sourceImageBufferAttributes,
                                    CFAllocatorRef compressedDataAllocator,
                                    VTCompressionOutputCallback outputCallback, void* outputCallbackRefCon,
                                    VTCompressionSessionRef* compressionSessionOut);
OSStatus VTSessionSetProperty(VTSessionRef session, CFStringRef propertyKey, CFTypeRef propertyValue);
OSStatus VTCompressionSessionPrepareToEncodeFrames(VTCompressionSessionRef session);
OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session, CVImageBufferRef imageBuffer,
                                         CMTime presentationTimeStamp, CMTime duration,
                                         CFDictionaryRef frameProperties, void* sourceFrameRefcon,
                                         VTEncodeInfoFlags* infoFlagsOut);
OSStatus VTCompressionSessionCompleteFrames(VTCompressionSessionRef session,
                                            CMTime completeUntilPresentationTimeStamp);
void VTCompressionSessionInvalidate(VTCompressionSessionRef session);

#ifdef __cplusplus
}
#endif
