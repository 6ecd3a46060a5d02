// CoreMedia stand-in: times, and the block buffers, format descriptions and
// sample buffers that compression sessions deliver.
#include "platform/videotoolbox/CoreMedia.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/videotoolbox/cm_internal.h"

using namespace halvex;

HALVEX_CF_STRING_CONSTANT(kCMSampleAttachmentKey_NotSync, "NotSync");

// With no flag set the Valid bit is clear, so CMTimeGetSeconds returns NaN before it could divide
// by the zero timescale.
extern "C" const CMTime kCMTimeInvalid = {0, 0, 0, 0};

namespace halvex::cm {

// The local static registers the type once, on first use, even when threads race, and so doesn't
// depend on the order in which source files are initialised. The two classes below do the same.
CFTypeID BlockBuffer::classTypeID() {
  static const CFTypeID id = cf::registerType("CMBlockBuffer");
  return id;
}

CFTypeID FormatDescription::classTypeID() {
  static const CFTypeID id = cf::registerType("CMFormatDescription");
  return id;
}

CFTypeID SampleBuffer::classTypeID() {
  static const CFTypeID id = cf::registerType("CMSampleBuffer");
  return id;
}

// The caller keeps its own references and must still release them after construction.
SampleBuffer::SampleBuffer(CMBlockBufferRef data, CMFormatDescriptionRef format, CFArrayRef attachments, CMTime pts,
                           CMTime duration)
    : Object(classTypeID()), data(data), format(format), attachments(attachments), pts(pts), duration(duration) {
  if (data) CFRetain(data);
  if (format) CFRetain(format);
  if (attachments) CFRetain(attachments);
}

// The null checks are needed because CFRelease doesn't accept null. The attachments released here
// may be an array made after construction by CMSampleBufferGetSampleAttachmentsArray.
SampleBuffer::~SampleBuffer() {
  if (attachments) CFRelease(attachments);
  if (format) CFRelease(format);
  if (data) CFRelease(data);
}

// The caller owns the returned array and must release it, also after passing it to a SampleBuffer,
// which takes a reference of its own.
CFArrayRef createSampleAttachments(bool sync) {
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // A sync sample gets an empty dictionary: a missing NotSync key is what marks a keyframe.
  if (!sync) CFDictionarySetValue(dict, kCMSampleAttachmentKey_NotSync, kCFBooleanTrue);
  const void* values[] = {dict};
  CFArrayRef array = CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks);
  // The array retained the dictionary through its callbacks, so this leaves the array as its sole
  // owner.
  CFRelease(dict);
  return array;
}

}  // namespace halvex::cm

using halvex::cm::BlockBuffer;
using halvex::cm::FormatDescription;
using halvex::cm::SampleBuffer;

// A sample's attachments array may be made on demand by any thread.
static std::mutex gAttachmentsMutex;

extern "C" {

CMTime CMTimeMake(int64_t value, int32_t timescale) {
  if (timescale <= 0) return kCMTimeInvalid;
  return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

Float64 CMTimeGetSeconds(CMTime time) {
  // Validity and Indefinite are tested before the infinities, so a time that carries both
  // Indefinite and an infinity flag gives NaN.
  if (!(time.flags & kCMTimeFlags_Valid) || (time.flags & kCMTimeFlags_Indefinite))
    return std::numeric_limits<Float64>::quiet_NaN();
  if (time.flags & kCMTimeFlags_PositiveInfinity) return std::numeric_limits<Float64>::infinity();
  if (time.flags & kCMTimeFlags_NegativeInfinity) return -std::numeric_limits<Float64>::infinity();
  // Both sides are converted first, as integer division would lose the fraction: 1001 / 30000
  // gives about 0.0334, not 0.
  return static_cast<Float64>(time.value) / static_cast<Float64>(time.timescale);
}

CFTypeID CMBlockBufferGetTypeID(void) { return BlockBuffer::classTypeID(); }

size_t CMBlockBufferGetDataLength(CMBlockBufferRef theBuffer) {
  const BlockBuffer* block = cf::cast<BlockBuffer>(theBuffer);
  return block ? block->bytes.size() : 0;
}

OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef theSourceBuffer, size_t offsetToData, size_t dataLength,
                                    void* destination) {
  const BlockBuffer* block = cf::cast<BlockBuffer>(theSourceBuffer);
  if (!block || !destination) return kCMBlockBufferBadPointerParameterErr;
  // An offset equal to the size passes, so a copy of zero bytes at the very end succeeds.
  if (offsetToData > block->bytes.size()) return kCMBlockBufferBadOffsetParameterErr;
  // Subtracting can't wrap, since the offset was checked above, whereas offset plus length could.
  // With 10 bytes and offset 4, a length of 6 fits and 7 is refused.
  if (dataLength > block->bytes.size() - offsetToData) return kCMBlockBufferBadLengthParameterErr;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (dataLength) std::memcpy(destination, block->bytes.data() + offsetToData, dataLength);
  return kCMBlockBufferNoErr;
}

CFTypeID CMFormatDescriptionGetTypeID(void) { return FormatDescription::classTypeID(); }

OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(CMFormatDescriptionRef videoDesc,
                                                            size_t parameterSetIndex,
                                                            const uint8_t** parameterSetPointerOut,
                                                            size_t* parameterSetSizeOut,
                                                            size_t* parameterSetCountOut,
                                                            int* NALUnitHeaderLengthOut) {
  const FormatDescription* desc = cf::cast<FormatDescription>(videoDesc);
  if (!desc || desc->codec != kCMVideoCodecType_HEVC) return kCMFormatDescriptionError_InvalidParameter;
  // This refuses every query on such a description, not just the count, and leaves all outputs
  // untouched.
  if (!desc->countable) return kCMFormatDescriptionError_ValueNotAvailable;
  if (parameterSetCountOut) *parameterSetCountOut = desc->parameterSets.size();
  if (NALUnitHeaderLengthOut) *NALUnitHeaderLengthOut = 4;
  // The index matters only when a set is asked for, so the count query works even with no sets.
  // With three sets, index 3 fails here, though the count and header length have already been
  // written.
  if (parameterSetPointerOut || parameterSetSizeOut) {
    if (parameterSetIndex >= desc->parameterSets.size()) return kCMFormatDescriptionError_InvalidParameter;
    const std::vector<uint8_t>& set = desc->parameterSets[parameterSetIndex];
    // The pointer is borrowed from the description's constant vector and stays good only while the
    // description is alive.
    if (parameterSetPointerOut) *parameterSetPointerOut = set.data();
    if (parameterSetSizeOut) *parameterSetSizeOut = set.size();
  }
  return 0;
}

CFTypeID CMSampleBufferGetTypeID(void) { return SampleBuffer::classTypeID(); }

// The result is borrowed and may be null, because the constructor accepts a sample without data;
// retain it to keep it longer than the sample.
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf) {
  return cf::expect<SampleBuffer>(sbuf, __func__)->data;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf) {
  return cf::expect<SampleBuffer>(sbuf, __func__)->format;
}

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf) {
  return cf::expect<SampleBuffer>(sbuf, __func__)->pts;
}

CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sbuf, Boolean createIfNecessary) {
  SampleBuffer* sample = cf::expect<SampleBuffer>(sbuf, __func__);
  // Covers both the test and the creation, so two threads can't each make an array and leak one.
  std::lock_guard<std::mutex> lock(gAttachmentsMutex);
  if (!sample->attachments && createIfNecessary) {
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // One empty mutable dictionary stands for the single sample, so it reads as sync until a
    // caller sets NotSync.
    const void* values[] = {dict};
    // The reference from the create call stays with the sample until its destructor, so later
    // calls return this same array and callers must not release it.
    sample->attachments = CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks);
    CFRelease(dict);
  }
  return sample->attachments;
}

}  // extern "C"
