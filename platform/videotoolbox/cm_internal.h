// Internal to the Linux stand-ins: the CoreMedia objects that the compression
// session builds. System code never includes this header.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/corefoundation/cf_object.h"
#include "platform/videotoolbox/CoreMedia.h"

namespace halvex::cm {

class BlockBuffer final : public cf::Object {
public:
  static CFTypeID classTypeID();
  explicit BlockBuffer(std::vector<uint8_t> bytes) : Object(classTypeID()), bytes(std::move(bytes)) {}
  const std::vector<uint8_t> bytes;
};

class FormatDescription final : public cf::Object {
public:
  static CFTypeID classTypeID();
  FormatDescription(CMVideoCodecType codec, int32_t width, int32_t height,
                    std::vector<std::vector<uint8_t>> parameterSets, bool countable = true)
      : Object(classTypeID()),
        codec(codec),
        width(width),
        height(height),
        parameterSets(std::move(parameterSets)),
        countable(countable) {}
  const CMVideoCodecType codec;
  const int32_t width, height;
  // Complete NAL units without start codes or length fields, in index order.
  const std::vector<std::vector<uint8_t>> parameterSets;
  // False makes the count query fail (a shape tests need).
  const bool countable;
};

class SampleBuffer final : public cf::Object {
public:
  static CFTypeID classTypeID();
  // Takes a reference to each non-null argument.
  SampleBuffer(CMBlockBufferRef data, CMFormatDescriptionRef format, CFArrayRef attachments, CMTime pts,
               CMTime duration);
  ~SampleBuffer() override;
  const CMBlockBufferRef data;
  const CMFormatDescriptionRef format;
  CFArrayRef attachments;  // made on demand by CMSampleBufferGetSampleAttachmentsArray
  const CMTime pts, duration;
};

// One sample attachments array: a single dictionary, NotSync = true unless sync.
CFArrayRef createSampleAttachments(bool sync);

}  // namespace halvex::cm
