/*
 * Gives an OFX host its entry points into the plug-in. The host takes the one plug-in record,
 * passes its own record to setHost, and then sends every action as a string to mainEntry, which
 * picks the handler. The load action has to succeed first, because it fetches the suites that the
 * other handlers use without checking. Describing declares the clips and parameters; creating an
 * instance looks those parameters up by the same names and hangs a PluginInstance on the effect,
 * where it stays until the destroy action deletes it.
 */
#include "plugin/plugin.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "log/log.h"
#include "server/messages.h"

#include "policy/colorspace.h"
#include "policy/stream_policy.h"

// C linkage keeps the names unmangled, so that the host can look them up in the loaded binary;
// default visibility exports them even when the build hides symbols.
#define HALVEX_EXPORT extern "C" __attribute__((visibility("default")))

// Null until setHost and loadAction fill them. They are shared by all instances.
OfxHost* gHost = nullptr;
const OfxImageEffectSuiteV1* gEffectSuite = nullptr;
const OfxPropertySuiteV1* gPropSuite = nullptr;
const OfxParameterSuiteV1* gParamSuite = nullptr;

// Who loaded us, for the log: read once by the load action.
struct HostIdentity {
  std::string name, label, version;
};
// Written only by the load action, without a lock; logStreamStart reads it later.
static HostIdentity gHostIdentity;

static void setHost(OfxHost* host) { gHost = host; }
// Declared ahead because the record below needs its address.
static OfxStatus mainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle outArgs);

// The host works with this record through a pointer, so it has static storage. The 1 and 0 are the
// plug-in's major and minor version.
static OfxPlugin gPlugin = {
    kOfxImageEffectPluginApi,
    kOfxImageEffectPluginApiVersion,
    "io.halvex.stream",
    1,
    0,
    setHost,
    mainEntry,
};

HALVEX_EXPORT int OfxGetNumberOfPlugins(void) { return 1; }

// Any index but 0, negative ones included, gives null, in step with the count of 1 above.
HALVEX_EXPORT OfxPlugin* OfxGetPlugin(int nth) { return nth == 0 ? &gPlugin : nullptr; }

// Actions carry the effect as a const void*, while the suites want the typed, non-const handle.
static OfxImageEffectHandle effectOf(const void* handle) {
  return static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
}

// A failed read and a null value both come back as empty text, which callers take as "not given".
static std::string hostString(OfxPropertySetHandle props, const char* key) {
  char* value = nullptr;
  if (gPropSuite->propGetString(props, key, 0, &value) != kOfxStatOK || !value) return "";
  // The host's text goes into our log: no control bytes, quotes escaped.
  return escapeStreamName(value);
}

// Starts from an empty identity, so a second load keeps nothing from the first. Needs gHost and
// gPropSuite to be set.
static void readHostIdentity() {
  OfxPropertySetHandle props = gHost->host;
  gHostIdentity = HostIdentity{};
  if (!props) return;
  gHostIdentity.name = hostString(props, kOfxPropName);
  gHostIdentity.label = hostString(props, kOfxPropLabel);
  gHostIdentity.version = hostString(props, kOfxPropVersionLabel);
  int count = 0;
  // Only without a version label are the numbers joined instead, at most four: 4, 1 and 2 give
  // "4.1.2". A failed read ends the loop and keeps the parts so far.
  if (gHostIdentity.version.empty() && gPropSuite->propGetDimension(props, kOfxPropVersion, &count) == kOfxStatOK) {
    for (int i = 0; i < count && i < 4; ++i) {
      int part = 0;
      if (gPropSuite->propGetInt(props, kOfxPropVersion, i, &part) != kOfxStatOK) break;
      gHostIdentity.version += (i ? "." : "") + std::to_string(part);
    }
  }
}

// Writes one line per stream start, with a substitute for whatever the host left out: the label
// falls back to the name, then to a fixed phrase. Label "Studio", version "4.1" and name
// "org.studio" come out as "Studio 4.1 (org.studio)".
void logStreamStart(const std::string& streamName) {
  char when[64] = "unknown time";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
  const HostIdentity& h = gHostIdentity;
  const std::string label = h.label.empty() ? (h.name.empty() ? "an unnamed host" : h.name) : h.label;
  const std::string version = h.version.empty() ? "(version not given)" : h.version;
  // The name is added only when it says something new; if it already stands in for a missing
  // label, the two are equal and this stays empty.
  const std::string id = h.name.empty() || h.name == label ? "" : " (" + h.name + ")";
  qzLog("%s Halvex %s starts streaming \"%s\" in %s %s%s, pid %d", when, HALVEX_VERSION,
        escapeStreamName(streamName).c_str(), label.c_str(), version.c_str(), id.c_str(), int(getpid()));
}

static OfxStatus loadAction() {
  if (!gHost) return kOfxStatErrMissingHostFeature;
  // All three are fetched even when an earlier one is missing.
  gEffectSuite = static_cast<const OfxImageEffectSuiteV1*>(gHost->fetchSuite(gHost->host, kOfxImageEffectSuite, 1));
  gPropSuite = static_cast<const OfxPropertySuiteV1*>(gHost->fetchSuite(gHost->host, kOfxPropertySuite, 1));
  gParamSuite = static_cast<const OfxParameterSuiteV1*>(gHost->fetchSuite(gHost->host, kOfxParameterSuite, 1));
  // One missing suite fails the load, which is what lets the later actions call through all three
  // pointers unchecked.
  if (!gEffectSuite || !gPropSuite || !gParamSuite) return kOfxStatErrMissingHostFeature;
  // Comes after the check because it reads through gPropSuite.
  readHostIdentity();
  return kOfxStatOK;
}

static OfxStatus describeAction(const void* handle) {
  OfxPropertySetHandle props = nullptr;
  gEffectSuite->getPropertySet(effectOf(handle), &props);
  gPropSuite->propSetString(props, kOfxPropLabel, 0, "Halvex");
  gPropSuite->propSetString(props, kOfxImageEffectPluginPropGrouping, 0, "Monitoring");
  // The filter context has one source and one output, the two clips that describeInContextAction
  // defines.
  gPropSuite->propSetString(props, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
  gPropSuite->propSetString(props, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat);
  gPropSuite->propSetInt(props, kOfxImageEffectPropSupportsTiles, 0, 0);
  gPropSuite->propSetInt(props, kOfxImageEffectPropSupportsMultiResolution, 0, 0);
  // The host may render several instances at once, but gives each instance one render at a time.
  // State shared between instances therefore needs its own protection.
  gPropSuite->propSetString(props, kOfxImageEffectPluginRenderThreadSafety, 0, kOfxImageEffectRenderInstanceSafe);
  // Whole frames come from SupportsTiles 0; this only says that the plug-in
  // does its own threading within a frame (the conversion's jobs), so the
  // host need not split a frame across threads for it.
  gPropSuite->propSetInt(props, kOfxImageEffectPluginPropHostFrameThreading, 0, 0);
  return kOfxStatOK;
}

static OfxStatus describeInContextAction(const void* handle) {
  OfxImageEffectHandle effect = effectOf(handle);
  OfxPropertySetHandle clipProps = nullptr;
  gEffectSuite->clipDefine(effect, kOfxImageEffectSimpleSourceClipName, &clipProps);
  gPropSuite->propSetString(clipProps, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
  clipProps = nullptr;
  gEffectSuite->clipDefine(effect, kOfxImageEffectOutputClipName, &clipProps);
  gPropSuite->propSetString(clipProps, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);

  OfxParamSetHandle params = nullptr;
  gEffectSuite->getParamSet(effect, &params);

  OfxPropertySetHandle p = nullptr;
  // The four parameter names are repeated in createInstanceAction; a name changed in one place
  // only makes instance creation fail.
  gParamSuite->paramDefine(params, kOfxParamTypeString, "streamName", &p);
  gPropSuite->propSetString(p, kOfxPropLabel, 0, "Stream Name");
  gPropSuite->propSetString(p, kOfxParamPropDefault, 0, "");
  gPropSuite->propSetString(p, kOfxParamPropHint, 0, "Name shown in the iPad app. Empty = this Mac's hostname.");
  // Stream settings, not looks: none of the three can be keyframed.
  gPropSuite->propSetInt(p, kOfxParamPropAnimates, 0, 0);

  p = nullptr;
  gParamSuite->paramDefine(params, kOfxParamTypeChoice, "colorspace", &p);
  gPropSuite->propSetString(p, kOfxPropLabel, 0, "Signal Colorspace");
  // Each option sits at the index of its enum value, so the parameter's integer is the enum value
  // itself, as the default below relies on. The values have to run from 0 without gaps.
  for (const ColorspaceInfo& c : kQZColorspaces)
    gPropSuite->propSetString(p, kOfxParamPropChoiceOption, int(c.colorspace), c.label);
  gPropSuite->propSetInt(p, kOfxParamPropDefault, 0, int(Colorspace::Rec709));
  gPropSuite->propSetString(p, kOfxParamPropHint, 0,
                            "How the timeline's output is encoded and tagged. Match your timeline/output color space.");
  gPropSuite->propSetInt(p, kOfxParamPropAnimates, 0, 0);

  p = nullptr;
  gParamSuite->paramDefine(params, kOfxParamTypeDouble, "bitrateMbps", &p);
  gPropSuite->propSetString(p, kOfxPropLabel, 0, "Bitrate (Mb/s)");
  gPropSuite->propSetDouble(p, kOfxParamPropDefault, 0, kQZBitrateDefaultMbps);
  // Min and Max bound the value itself, DisplayMin and DisplayMax only the slider, so a typed
  // bitrate can go past the slider's end.
  gPropSuite->propSetDouble(p, kOfxParamPropMin, 0, kQZBitrateMinMbps);
  gPropSuite->propSetDouble(p, kOfxParamPropMax, 0, kQZBitrateMaxMbps);
  gPropSuite->propSetDouble(p, kOfxParamPropDisplayMin, 0, kQZBitrateMinMbps);
  gPropSuite->propSetDouble(p, kOfxParamPropDisplayMax, 0, kQZBitrateSliderMaxMbps);
  gPropSuite->propSetString(p, kOfxParamPropHint, 0,
                            "HEVC target bitrate, applied live. ~4-8 covers 1080p monitoring; type any value.");
  gPropSuite->propSetInt(p, kOfxParamPropAnimates, 0, 0);

  p = nullptr;
  gParamSuite->paramDefine(params, kOfxParamTypeChoice, "streamSize", &p);
  gPropSuite->propSetString(p, kOfxPropLabel, 0, "Stream Size");
  // The parameter's value is the option's index, so the order carries the meaning: 0 full, 1 half,
  // 2 quarter.
  gPropSuite->propSetString(p, kOfxParamPropChoiceOption, 0, "Full");
  gPropSuite->propSetString(p, kOfxParamPropChoiceOption, 1, "Half");
  gPropSuite->propSetString(p, kOfxParamPropChoiceOption, 2, "Quarter");
  gPropSuite->propSetInt(p, kOfxParamPropDefault, 0, 0);
  gPropSuite->propSetInt(p, kOfxParamPropAnimates, 0, 0);
  gPropSuite->propSetString(p, kOfxParamPropHint, 0,
                            "Stream the timeline at full, half or quarter width and height, for a timeline this "
                            "computer cannot encode live at full size. The host's output is never changed.");
  return kOfxStatOK;
}

// Builds the instance's state and hands it to the host as a raw pointer; from then on
// destroyInstanceAction is what frees it.
static OfxStatus createInstanceAction(const void* handle) {
  auto* inst = new PluginInstance();
  inst->effect = effectOf(handle);
  OfxParamSetHandle params = nullptr;
  gEffectSuite->getParamSet(inst->effect, &params);
  // Stops at the first handle that can't be had. The null says that the parameter's property set
  // isn't wanted.
  bool ok = gParamSuite->paramGetHandle(params, "streamName", &inst->streamNameParam, nullptr) == kOfxStatOK &&
            gParamSuite->paramGetHandle(params, "colorspace", &inst->colorspaceParam, nullptr) == kOfxStatOK &&
            gParamSuite->paramGetHandle(params, "bitrateMbps", &inst->bitrateParam, nullptr) == kOfxStatOK &&
            gParamSuite->paramGetHandle(params, "streamSize", &inst->streamSizeParam, nullptr) == kOfxStatOK;
  // Nothing has been attached to the effect yet, so the new object is deleted here.
  if (!ok) {
    delete inst;
    return kOfxStatFailed;
  }
  OfxPropertySetHandle props = nullptr;
  gEffectSuite->getPropertySet(inst->effect, &props);
  gPropSuite->propSetPointer(props, kOfxPropInstanceData, 0, inst);
  return kOfxStatOK;
}

static OfxStatus destroyInstanceAction(const void* handle) {
  OfxPropertySetHandle props = nullptr;
  gEffectSuite->getPropertySet(effectOf(handle), &props);
  void* data = nullptr;
  gPropSuite->propGetPointer(props, kOfxPropInstanceData, 0, &data);
  // No instance data means there is nothing to free, which counts as success.
  if (!data) return kOfxStatOK;
  auto* inst = static_cast<PluginInstance*>(data);
  // The slot is emptied before the engine goes, so nothing sees a dying engine.
  std::unique_ptr<StreamEngine> engine = std::move(inst->engine);
  // The engine's destructor runs here, while the rest of the instance still exists.
  engine.reset();
  delete inst;
  return kOfxStatOK;
}

// Actions are compared by their text, since the host's string need not be at the same address as
// ours. An action not listed gets the default reply, which leaves the host to its standard
// behaviour.
static OfxStatus mainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle /*outArgs*/) {
  if (!action) return kOfxStatReplyDefault;
  if (std::strcmp(action, kOfxActionLoad) == 0) return loadAction();
  if (std::strcmp(action, kOfxActionDescribe) == 0) return describeAction(handle);
  if (std::strcmp(action, kOfxImageEffectActionDescribeInContext) == 0) return describeInContextAction(handle);
  if (std::strcmp(action, kOfxActionCreateInstance) == 0) return createInstanceAction(handle);
  if (std::strcmp(action, kOfxActionDestroyInstance) == 0) return destroyInstanceAction(handle);
  if (std::strcmp(action, kOfxImageEffectActionRender) == 0) return renderAction(handle, inArgs);
  return kOfxStatReplyDefault;
}
