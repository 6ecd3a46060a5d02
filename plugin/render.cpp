#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

#include "plugin/plugin.h"
#include "policy/colorspace.h"
#include "policy/stream_policy.h"

PluginInstance::PluginInstance() = default;
PluginInstance::~PluginInstance() = default;

static const uint8_t* pixelAt(const void* data, int x, int y, const int bounds[4], int rowBytes) {
  return static_cast<const uint8_t*>(data) + (int64_t(y) - bounds[1]) * int64_t(rowBytes) +
         (int64_t(x) - bounds[0]) * 16;
}

// Whether rectangle inner (x1, y1, x2, y2) lies within outer.
static bool covers(const int outer[4], const int inner[4]) {
  return inner[0] >= outer[0] && inner[1] >= outer[1] && inner[2] <= outer[2] && inner[3] <= outer[3];
}

// The conversion jobs copy their rows in any order and at once: they may do
// the pass-through only when no output row is another's and none of them is
// a row that some job still reads.
static bool rowsIndependent(const uint8_t* in, int inRowBytes, uint8_t* out, int outRowBytes, int64_t rows,
                            size_t rowSize) {
  if (rows > 1 && uint64_t(std::abs(int64_t(outRowBytes))) < rowSize) return false;
  auto span = [&](const uint8_t* p, int rowBytes, uintptr_t& lo, uintptr_t& hi) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(p);
    const uintptr_t last = first + uintptr_t((rows - 1) * int64_t(rowBytes));
    lo = std::min(first, last);
    hi = std::max(first, last) + rowSize;
  };
  uintptr_t inLo, inHi, outLo, outHi;
  span(in, inRowBytes, inLo, inHi);
  span(out, outRowBytes, outLo, outHi);
  return inHi <= outLo || outHi <= inLo;
}

// The Output clip's region of definition at the render time in pixels, or
// false when the host gives none. Canonical x is pixels times the pixel
// aspect ratio, both axes divided by the render scale.
static bool outputRegion(OfxImageClipHandle output, double time, const double scale[2], int region[4]) {
  if (!gEffectSuite->clipGetRegionOfDefinition) return false;
  OfxRectD rod{0, 0, 0, 0};
  if (gEffectSuite->clipGetRegionOfDefinition(output, time, &rod) != kOfxStatOK) return false;
  double par = 1.0;
  OfxPropertySetHandle props = nullptr;
  if (gEffectSuite->clipGetPropertySet(output, &props) == kOfxStatOK && props)
    gPropSuite->propGetDouble(props, kOfxImagePropPixelAspectRatio, 0, &par);
  if (!(par > 0) || !std::isfinite(par)) par = 1.0;
  const double sx = scale[0] / par, sy = scale[1];
  const double edges[4] = {std::floor(rod.x1 * sx), std::floor(rod.y1 * sy), std::ceil(rod.x2 * sx),
                           std::ceil(rod.y2 * sy)};
  for (int i = 0; i < 4; ++i) {
    // An infinite or unrepresentable region is no frame of ours.
    if (!(edges[i] >= INT_MIN && edges[i] <= INT_MAX)) return false;
    region[i] = int(edges[i]);
  }
  return true;
}

// The value at the render time where the host offers it (the parameters do
// not animate, but a host may still keep them by time), else the current one.
template <typename T>
static void paramAt(OfxParamHandle param, double time, T* value) {
  if (!gParamSuite->paramGetValueAtTime || gParamSuite->paramGetValueAtTime(param, time, value) != kOfxStatOK)
    gParamSuite->paramGetValue(param, value);
}

static std::string defaultStreamName() {
  char buf[256] = "Resolve";
  gethostname(buf, sizeof buf);
  // A truncated host name may come back unterminated.
  buf[sizeof buf - 1] = '\0';
  if (char* dot = std::strchr(buf, '.')) *dot = '\0';
  return std::string(buf) + " Resolve";
}

OfxStatus renderAction(const void* handle, OfxPropertySetHandle inArgs) {
  auto effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
  OfxPropertySetHandle effectProps = nullptr;
  gEffectSuite->getPropertySet(effect, &effectProps);
  void* data = nullptr;
  gPropSuite->propGetPointer(effectProps, kOfxPropInstanceData, 0, &data);
  if (!data) return kOfxStatFailed;
  auto* inst = static_cast<PluginInstance*>(data);

  double time = 0;
  gPropSuite->propGetDouble(inArgs, kOfxPropTime, 0, &time);
  int window[4] = {0, 0, 0, 0};
  gPropSuite->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, window);
  double scale[2] = {1.0, 1.0};
  gPropSuite->propGetDoubleN(inArgs, kOfxImageEffectPropRenderScale, 2, scale);

  OfxImageClipHandle source = nullptr, output = nullptr;
  gEffectSuite->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &source, nullptr);
  gEffectSuite->clipGetHandle(effect, kOfxImageEffectOutputClipName, &output, nullptr);

  double fps = kQZDefaultFrameRate;
  OfxPropertySetHandle sourceClipProps = nullptr;
  if (gEffectSuite->clipGetPropertySet(source, &sourceClipProps) == kOfxStatOK && sourceClipProps)
    gPropSuite->propGetDouble(sourceClipProps, kOfxImageEffectPropFrameRate, 0, &fps);

  OfxPropertySetHandle srcImage = nullptr, dstImage = nullptr;
  if (gEffectSuite->clipGetImage(source, time, nullptr, &srcImage) != kOfxStatOK) return kOfxStatFailed;
  if (gEffectSuite->clipGetImage(output, time, nullptr, &dstImage) != kOfxStatOK) {
    gEffectSuite->clipReleaseImage(srcImage);
    return kOfxStatFailed;
  }

  void* srcData = nullptr;
  void* dstData = nullptr;
  int srcRowBytes = 0, dstRowBytes = 0;
  int srcBounds[4] = {0, 0, 0, 0}, dstBounds[4] = {0, 0, 0, 0};
  gPropSuite->propGetPointer(srcImage, kOfxImagePropData, 0, &srcData);
  gPropSuite->propGetPointer(dstImage, kOfxImagePropData, 0, &dstData);
  gPropSuite->propGetInt(srcImage, kOfxImagePropRowBytes, 0, &srcRowBytes);
  gPropSuite->propGetInt(dstImage, kOfxImagePropRowBytes, 0, &dstRowBytes);
  gPropSuite->propGetIntN(srcImage, kOfxImagePropBounds, 4, srcBounds);
  gPropSuite->propGetIntN(dstImage, kOfxImagePropBounds, 4, dstBounds);

  // In 64 bits: a host's window may span more than an int.
  const int64_t width = int64_t(window[2]) - window[0];
  const int64_t height = int64_t(window[3]) - window[1];
  if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX || !srcData || !dstData ||
      // The copy and the streamed pointer stay inside an image only when it covers the window.
      !covers(srcBounds, window) || !covers(dstBounds, window)) {
    gEffectSuite->clipReleaseImage(srcImage);
    gEffectSuite->clipReleaseImage(dstImage);
    return kOfxStatFailed;
  }

  const uint8_t* inRows = pixelAt(srcData, window[0], window[1], srcBounds, srcRowBytes);
  auto* outRows = const_cast<uint8_t*>(pixelAt(dstData, window[0], window[1], dstBounds, dstRowBytes));
  const size_t rowSize = size_t(width) * 16;
  auto copyRows = [&] {
    for (int64_t r = 0; r < height; ++r) std::memcpy(outRows + r * dstRowBytes, inRows + r * srcRowBytes, rowSize);
  };
  // The frame is whole when the window covers the Output clip's region of
  // definition, and that region is what is streamed: a host may fetch
  // larger images, or split a frame into windows anyway. A host that gives
  // no region: the Source image's bounds.
  int region[4];
  if (!outputRegion(output, time, scale, region)) std::memcpy(region, srcBounds, sizeof region);
  const bool wholeFrame = region[2] > region[0] && region[3] > region[1] && covers(window, region);
  // The pass-through rides on the conversion, which reads the rows anyway,
  // when the streamed rows are the window's; overlapping rows are copied
  // first, in row order, as they always were.
  const bool regionIsWindow = std::memcmp(region, window, sizeof region) == 0;
  void* copyTo = wholeFrame && regionIsWindow &&
                         rowsIndependent(inRows, srcRowBytes, outRows, dstRowBytes, height, rowSize)
                     ? outRows
                     : nullptr;
  if (!copyTo) copyRows();
  if (!wholeFrame) {
    gEffectSuite->clipReleaseImage(srcImage);
    gEffectSuite->clipReleaseImage(dstImage);
    return kOfxStatOK;
  }
  const uint8_t* frameRows = pixelAt(srcData, region[0], region[1], srcBounds, srcRowBytes);
  const int frameWidth = region[2] - region[0], frameHeight = region[3] - region[1];

  char* nameParam = nullptr;
  int colorspace = int(Colorspace::Rec709);
  double bitrate = kQZBitrateDefaultMbps;
  paramAt(inst->streamNameParam, time, &nameParam);
  paramAt(inst->colorspaceParam, time, &colorspace);
  paramAt(inst->bitrateParam, time, &bitrate);
  int streamSize = 0;
  paramAt(inst->streamSizeParam, time, &streamSize);
  std::string name = nameParam && nameParam[0] ? std::string(nameParam) : defaultStreamName();

  if (!inst->engine) {
    logStreamStart(name);
    inst->engine = std::make_unique<StreamEngine>();
  }
  // A frame the engine does not convert is copied here.
  if (!inst->engine->submit(reinterpret_cast<const float*>(frameRows), srcRowBytes, frameWidth, frameHeight, fps,
                            colorspace, bitrate, name, copyTo, dstRowBytes, streamSize) &&
      copyTo)
    copyRows();

  gEffectSuite->clipReleaseImage(srcImage);
  gEffectSuite->clipReleaseImage(dstImage);
  return kOfxStatOK;
}
