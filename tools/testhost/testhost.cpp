/*
 * Plays the host side of the OpenFX C API so that a plug-in binary can be loaded and driven inside
 * a test process. A test builds a Host, then calls loadBundle, bootstrap, createInstance and
 * render in that order. Each action goes through the plug-in's main entry, and the plug-in calls
 * back into the suite tables defined here. Handles are plain pointers to Effect, Clip, Param and
 * PropertySet objects, cast back on entry. The callbacks reach the host through one global
 * pointer, append to its logs, and honour flags that make chosen calls fail.
 */
#include "tools/testhost/testhost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace testhost {

// Suite functions are C callbacks that get no host argument, so they find the host here. The
// constructor sets it, so the host built last is the one that receives callbacks.
static Host* gCurrent = nullptr;

// Counts the vector that kind selects. slot() empties the other vectors when a name changes kind,
// so they don't matter here.
int Prop::dimension() const {
  switch (kind) {
    case PropKind::String: return int(s.size());
    case PropKind::Int: return int(i.size());
    case PropKind::Double: return int(d.size());
    case PropKind::Pointer: return int(p.size());
  }
  return 0;
}

// The four readers look the name up with find, so reading doesn't create a property. A missing
// name, an index past the end or a property of another kind gives the type's empty value. The
// index must not be negative, as only the upper end is checked.
std::string PropertySet::str(const std::string& name, int index) const {
  auto it = props.find(name);
  return it != props.end() && index < int(it->second.s.size()) ? it->second.s[index] : std::string();
}
int PropertySet::integer(const std::string& name, int index) const {
  auto it = props.find(name);
  return it != props.end() && index < int(it->second.i.size()) ? it->second.i[index] : 0;
}
double PropertySet::dbl(const std::string& name, int index) const {
  auto it = props.find(name);
  return it != props.end() && index < int(it->second.d.size()) ? it->second.d[index] : 0.0;
}
void* PropertySet::ptr(const std::string& name, int index) const {
  auto it = props.find(name);
  return it != props.end() && index < int(it->second.p.size()) ? it->second.p[index] : nullptr;
}

// Grows the vector to reach the index and value-initialises the gap: writing index 3 of an empty
// vector gives four elements, the first three zero, empty or null.
template <typename T>
static void setAt(std::vector<T>& v, int index, const T& value) {
  if (int(v.size()) <= index) v.resize(index + 1);
  v[index] = value;
}

// Finds or creates the property. Writing with a different kind wipes it first, so a name holds
// values of one type at a time: an int property with two values that is then set as a double at
// index 0 ends with dimension 1.
static Prop& slot(PropertySet& ps, const std::string& name, PropKind kind) {
  Prop& p = ps.props[name];
  if (p.kind != kind) p = Prop{kind, {}, {}, {}, {}};
  return p;
}

// Like the other setters, stores the value and adds a log line such as "name[0]=value". Repeated
// writes add repeated lines, so the log keeps the order of writes and not just the final state.
void PropertySet::setString(const std::string& name, int index, const std::string& v) {
  setAt(slot(*this, name, PropKind::String).s, index, v);
  setLog.push_back(name + "[" + std::to_string(index) + "]=" + v);
}
void PropertySet::setInt(const std::string& name, int index, int v) {
  setAt(slot(*this, name, PropKind::Int).i, index, v);
  setLog.push_back(name + "[" + std::to_string(index) + "]=" + std::to_string(v));
}
void PropertySet::setDouble(const std::string& name, int index, double v) {
  setAt(slot(*this, name, PropKind::Double).d, index, v);
  // The log keeps six significant digits, while the property keeps the full value: 0.12345678 is
  // logged as 0.123457.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  setLog.push_back(name + "[" + std::to_string(index) + "]=" + buf);
}
void PropertySet::setPointer(const std::string& name, int index, void* v) {
  setAt(slot(*this, name, PropKind::Pointer).p, index, v);
  // An address differs from run to run, so the log records just that a pointer was set.
  setLog.push_back(name + "[" + std::to_string(index) + "]=ptr");
}

// Builds an RGBA float image and the properties that describe it. A row pitch of 0 means packed
// rows, 16 bytes per pixel. A negative pitch stores the rows in reverse: a 4 x 3 image with pitch
// -64 has a stride of 64, 208 bytes of storage, and data starting at byte 128, from where each
// step up in y goes 64 bytes back.
Image::Image(OfxRectI b, int rb) : bounds(b) {
  int w = b.x2 - b.x1, h = b.y2 - b.y1;
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  rowBytes = rb ? rb : w * 16;
  // Widened to 64 bits before the sign change, because negating the smallest int would overflow.
  size_t stride = size_t(rowBytes < 0 ? -int64_t(rowBytes) : rowBytes);
  // At least one row plus 16 bytes is allocated, so data points into real storage even when the
  // bounds are empty.
  storage.assign(stride * size_t(h > 0 ? h : 1) + 16, 0);
  uint8_t* base = storage.data();
  // With a negative pitch, the row at y1 is the last one in storage, so that adding rowBytes walks
  // towards the start and stays inside the buffer.
  if (rowBytes < 0 && h > 0) base += stride * size_t(h - 1);
  data = reinterpret_cast<float*>(base);
  props.label = "image";
  props.setPointer(kOfxImagePropData, 0, data);
  props.setInt(kOfxImagePropRowBytes, 0, rowBytes);
  props.setInt(kOfxImagePropBounds, 0, b.x1);
  props.setInt(kOfxImagePropBounds, 1, b.y1);
  props.setInt(kOfxImagePropBounds, 2, b.x2);
  props.setInt(kOfxImagePropBounds, 3, b.y2);
  props.setString(kOfxImageEffectPropPixelDepth, 0, kOfxBitDepthFloat);
  props.setString(kOfxImageEffectPropComponents, 0, kOfxImageComponentRGBA);
  // Drops the entries made by this setup, so the log shows just what is written afterwards.
  props.setLog.clear();
}

// Takes coordinates in the space of bounds, not offsets from zero: with x1 = 10, x = 12 lies 8
// floats into its row. The pitch is in bytes and may be negative, hence the byte pointer and the
// signed arithmetic. There is no range check, so x and y must lie inside bounds.
float* Image::pixel(int x, int y) {
  auto* row = reinterpret_cast<uint8_t*>(data) + int64_t(y - bounds.y1) * rowBytes;
  return reinterpret_cast<float*>(row) + int64_t(x - bounds.x1) * 4;
}

// Writes the pixels inside bounds and leaves any padding between rows as it was.
void Image::fill(float r, float g, float b, float a) {
  for (int y = bounds.y1; y < bounds.y2; ++y)
    for (int x = bounds.x1; x < bounds.x2; ++x) {
      float* p = pixel(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
}

// Returns null for an unknown name. The effect keeps ownership, so callers must not delete the
// result.
Param* Effect::param(const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? nullptr : it->second.get();
}
Clip* Effect::clip(const std::string& name) {
  auto it = clips.find(name);
  return it == clips.end() ? nullptr : it->second.get();
}

// ---- property suite ----

static PropertySet* PS(OfxPropertySetHandle h) { return reinterpret_cast<PropertySet*>(h); }

// Declares a guard that lasts until the enclosing function returns. It dereferences gCurrent, so a
// Host must be alive whenever the plug-in calls a suite function that uses it.
#define HOST_LOCK std::lock_guard<std::recursive_mutex> lock(gCurrent->mutex)

static OfxStatus propSetPointer(OfxPropertySetHandle h, const char* n, int i, void* v) {
  if (!h) return kOfxStatErrBadHandle;
  HOST_LOCK;
  PS(h)->setPointer(n, i, v);
  return kOfxStatOK;
}
static OfxStatus propSetString(OfxPropertySetHandle h, const char* n, int i, const char* v) {
  if (!h) return kOfxStatErrBadHandle;
  HOST_LOCK;
  // A null string is stored as an empty one, since a std::string can't be built from null.
  PS(h)->setString(n, i, v ? v : "");
  return kOfxStatOK;
}
static OfxStatus propSetDouble(OfxPropertySetHandle h, const char* n, int i, double v) {
  if (!h) return kOfxStatErrBadHandle;
  HOST_LOCK;
  PS(h)->setDouble(n, i, v);
  return kOfxStatOK;
}
static OfxStatus propSetInt(OfxPropertySetHandle h, const char* n, int i, int v) {
  if (!h) return kOfxStatErrBadHandle;
  HOST_LOCK;
  PS(h)->setInt(n, i, v);
  return kOfxStatOK;
}
// The array setters go through the single-value setter, so each element gets its own log line and
// its own lock; another thread may see the array half written. Elements past the count survive:
// two values written over four leave dimension 4.
static OfxStatus propSetPointerN(OfxPropertySetHandle h, const char* n, int c, void* const* v) {
  for (int i = 0; i < c; ++i) propSetPointer(h, n, i, v[i]);
  return h ? kOfxStatOK : kOfxStatErrBadHandle;
}
static OfxStatus propSetStringN(OfxPropertySetHandle h, const char* n, int c, const char* const* v) {
  for (int i = 0; i < c; ++i) propSetString(h, n, i, v[i]);
  return h ? kOfxStatOK : kOfxStatErrBadHandle;
}
static OfxStatus propSetDoubleN(OfxPropertySetHandle h, const char* n, int c, const double* v) {
  for (int i = 0; i < c; ++i) propSetDouble(h, n, i, v[i]);
  return h ? kOfxStatOK : kOfxStatErrBadHandle;
}
static OfxStatus propSetIntN(OfxPropertySetHandle h, const char* n, int c, const int* v) {
  for (int i = 0; i < c; ++i) propSetInt(h, n, i, v[i]);
  return h ? kOfxStatOK : kOfxStatErrBadHandle;
}

// Shared checks behind the typed getters; the caller must hold the lock. The order of the tests
// decides the status: a name listed in failGets looks exactly like an absent one, and a wrong kind
// is reported before a bad index. The output is written on success alone.
static OfxStatus findProp(OfxPropertySetHandle h, const char* n, int i, PropKind kind, Prop** out) {
  if (!h) return kOfxStatErrBadHandle;
  PropertySet* ps = PS(h);
  if (ps->failGets.count(n)) return kOfxStatErrUnknown;
  auto it = ps->props.find(n);
  if (it == ps->props.end()) return kOfxStatErrUnknown;
  if (it->second.kind != kind) return kOfxStatErrValue;
  if (i < 0 || i >= it->second.dimension()) return kOfxStatErrBadIndex;
  *out = &it->second;
  return kOfxStatOK;
}

// The lock is taken first and findProp rejects a null handle. On failure the caller's variable is
// left untouched, which also holds for the other typed getters.
static OfxStatus propGetPointer(OfxPropertySetHandle h, const char* n, int i, void** v) {
  HOST_LOCK;
  Prop* p = nullptr;
  OfxStatus st = findProp(h, n, i, PropKind::Pointer, &p);
  if (st == kOfxStatOK) *v = p->p[i];
  return st;
}
static OfxStatus propGetString(OfxPropertySetHandle h, const char* n, int i, char** v) {
  HOST_LOCK;
  Prop* p = nullptr;
  OfxStatus st = findProp(h, n, i, PropKind::String, &p);
  // Hands out a pointer into the stored string, not a copy. It stays good until that property is
  // written again or reset, or its set is destroyed. The cast just fits the C signature.
  if (st == kOfxStatOK) *v = const_cast<char*>(p->s[i].c_str());
  return st;
}
static OfxStatus propGetDouble(OfxPropertySetHandle h, const char* n, int i, double* v) {
  HOST_LOCK;
  Prop* p = nullptr;
  OfxStatus st = findProp(h, n, i, PropKind::Double, &p);
  if (st == kOfxStatOK) *v = p->d[i];
  return st;
}
static OfxStatus propGetInt(OfxPropertySetHandle h, const char* n, int i, int* v) {
  HOST_LOCK;
  Prop* p = nullptr;
  OfxStatus st = findProp(h, n, i, PropKind::Int, &p);
  if (st == kOfxStatOK) *v = p->i[i];
  return st;
}
// kOfxStatOK is zero, so a non-zero status ends the loop. Elements read before the failing one
// stay filled in.
static OfxStatus propGetPointerN(OfxPropertySetHandle h, const char* n, int c, void** v) {
  for (int i = 0; i < c; ++i)
    if (OfxStatus st = propGetPointer(h, n, i, &v[i])) return st;
  return kOfxStatOK;
}
static OfxStatus propGetStringN(OfxPropertySetHandle h, const char* n, int c, char** v) {
  for (int i = 0; i < c; ++i)
    if (OfxStatus st = propGetString(h, n, i, &v[i])) return st;
  return kOfxStatOK;
}
static OfxStatus propGetDoubleN(OfxPropertySetHandle h, const char* n, int c, double* v) {
  for (int i = 0; i < c; ++i)
    if (OfxStatus st = propGetDouble(h, n, i, &v[i])) return st;
  return kOfxStatOK;
}
static OfxStatus propGetIntN(OfxPropertySetHandle h, const char* n, int c, int* v) {
  for (int i = 0; i < c; ++i)
    if (OfxStatus st = propGetInt(h, n, i, &v[i])) return st;
  return kOfxStatOK;
}
// Removes the property altogether, so a later get reports it as unknown. Resetting a name that
// isn't there still succeeds.
static OfxStatus propReset(OfxPropertySetHandle h, const char* n) {
  if (!h) return kOfxStatErrBadHandle;
  HOST_LOCK;
  PS(h)->props.erase(n);
  return kOfxStatOK;
}
// Doesn't consult failGets, so a property whose reads are made to fail still reports its size.
static OfxStatus propGetDimension(OfxPropertySetHandle h, const char* n, int* count) {
  if (!h) return kOfxStatErrBadHandle;
  HOST_LOCK;
  auto it = PS(h)->props.find(n);
  if (it == PS(h)->props.end()) return kOfxStatErrUnknown;
  *count = it->second.dimension();
  return kOfxStatOK;
}

// The entries are positional and must follow the order of the struct in the OpenFX header. Pairs
// such as propGetInt and propGetIntN share a signature, so swapping them would still compile.
static const OfxPropertySuiteV1 gPropertySuite = {
    propSetPointer, propSetString,  propSetDouble,   propSetInt,     propSetPointerN, propSetStringN,
    propSetDoubleN, propSetIntN,    propGetPointer,  propGetString,  propGetDouble,   propGetInt,
    propGetPointerN, propGetStringN, propGetDoubleN, propGetIntN,    propReset,       propGetDimension,
};

// ---- image effect suite ----

static Effect* FX(OfxImageEffectHandle h) { return reinterpret_cast<Effect*>(h); }
static Clip* CL(OfxImageClipHandle h) { return reinterpret_cast<Clip*>(h); }

static OfxStatus getPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle* out) {
  if (!h) return kOfxStatErrBadHandle;
  *out = FX(h)->props.handle();
  return kOfxStatOK;
}
// The parameter set handle is the Effect itself under another handle type; PSET casts it back.
static OfxStatus getParamSet(OfxImageEffectHandle h, OfxParamSetHandle* out) {
  if (!h) return kOfxStatErrBadHandle;
  *out = reinterpret_cast<OfxParamSetHandle>(FX(h));
  return kOfxStatOK;
}
// Defining the same clip twice returns the existing one and leaves clipOrder alone, whereas
// paramDefine refuses a duplicate.
static OfxStatus clipDefine(OfxImageEffectHandle h, const char* name, OfxPropertySetHandle* out) {
  if (!h || !name) return kOfxStatErrBadHandle;
  HOST_LOCK;
  Effect* fx = FX(h);
  auto& c = fx->clips[name];
  if (!c) {
    c = std::make_unique<Clip>();
    c->name = name;
    c->props.label = std::string("clip:") + name;
    fx->clipOrder.push_back(name);
  }
  if (out) *out = c->props.handle();
  return kOfxStatOK;
}
static OfxStatus clipGetHandle(OfxImageEffectHandle h, const char* name, OfxImageClipHandle* clip,
                               OfxPropertySetHandle* props) {
  if (!h || !name) return kOfxStatErrBadHandle;
  HOST_LOCK;
  // Logged before the lookup, so requests for unknown clips show up too, along with whether the
  // property set was asked for.
  gCurrent->calls.push_back(std::string("clipGetHandle ") + name + (props ? " props" : ""));
  Clip* c = FX(h)->clip(name);
  if (!c) return kOfxStatErrUnknown;
  *clip = reinterpret_cast<OfxImageClipHandle>(c);
  if (props) *props = c->props.handle();
  return kOfxStatOK;
}
static OfxStatus clipGetPropertySet(OfxImageClipHandle clip, OfxPropertySetHandle* out) {
  if (!clip) return kOfxStatErrBadHandle;
  HOST_LOCK;
  if (CL(clip)->failPropertySet) return kOfxStatFailed;
  *out = CL(clip)->props.handle();
  return kOfxStatOK;
}
// Time and region affect the log line but not the result: the clip's current image is returned
// whatever the time. The handle refers to the property set inside that image, so the image must
// outlive its use by the plug-in.
static OfxStatus clipGetImage(OfxImageClipHandle clip, OfxTime time, const OfxRectD* region,
                              OfxPropertySetHandle* image) {
  if (!clip) return kOfxStatErrBadHandle;
  HOST_LOCK;
  Clip* c = CL(clip);
  char buf[96];
  std::snprintf(buf, sizeof buf, "clipGetImage %s t=%g%s", c->name.c_str(), time, region ? " region" : "");
  gCurrent->calls.push_back(buf);
  if (c->failGetImage || !c->image) return kOfxStatFailed;
  *image = c->image->props.handle();
  return kOfxStatOK;
}
// Frees nothing; it finds which clip holds the image, to log its name. The log says "?" if no clip
// of any instance holds it, for instance when the clip was given another image after the get.
static OfxStatus clipReleaseImage(OfxPropertySetHandle image) {
  if (!image) return kOfxStatErrBadHandle;
  HOST_LOCK;
  std::string which = "?";
  for (auto& inst : gCurrent->instances)
    for (auto& [name, clip] : inst->clips)
      if (clip->image && clip->image->props.handle() == image) which = name;
  gCurrent->calls.push_back("clipReleaseImage " + which);
  return kOfxStatOK;
}
// The region of definition is taken straight from the attached image's bounds, so a clip without
// an image fails.
static OfxStatus clipGetRegionOfDefinition(OfxImageClipHandle clip, OfxTime, OfxRectD* bounds) {
  if (!clip) return kOfxStatErrBadHandle;
  HOST_LOCK;
  Image* im = CL(clip)->image;
  if (!im) return kOfxStatFailed;
  *bounds = {double(im->bounds.x1), double(im->bounds.y1), double(im->bounds.x2), double(im->bounds.y2)};
  return kOfxStatOK;
}
// Zero tells the plug-in to carry on rendering.
static int abortFn(OfxImageEffectHandle) { return 0; }
// Allocation is refused, so no valid image memory handle exists and the three calls below reject
// whatever they get.
static OfxStatus imageMemoryAlloc(OfxImageEffectHandle, size_t, OfxImageMemoryHandle*) { return kOfxStatErrMemory; }
static OfxStatus imageMemoryFree(OfxImageMemoryHandle) { return kOfxStatErrBadHandle; }
static OfxStatus imageMemoryLock(OfxImageMemoryHandle, void**) { return kOfxStatErrBadHandle; }
static OfxStatus imageMemoryUnlock(OfxImageMemoryHandle) { return kOfxStatErrBadHandle; }

static const OfxImageEffectSuiteV1 gImageEffectSuite = {
    getPropertySet, getParamSet,     clipDefine,        clipGetHandle,    clipGetPropertySet,
    clipGetImage,   clipReleaseImage, clipGetRegionOfDefinition, abortFn, imageMemoryAlloc,
    imageMemoryFree, imageMemoryLock, imageMemoryUnlock,
};

// ---- parameter suite ----

static Effect* PSET(OfxParamSetHandle h) { return reinterpret_cast<Effect*>(h); }
static Param* PA(OfxParamHandle h) { return reinterpret_cast<Param*>(h); }

static OfxStatus paramDefine(OfxParamSetHandle set, const char* type, const char* name, OfxPropertySetHandle* props) {
  if (!set || !type || !name) return kOfxStatErrBadHandle;
  HOST_LOCK;
  Effect* fx = PSET(set);
  // A duplicate is refused before anything changes, so the first definition and its place in
  // paramOrder stay intact.
  if (fx->params.count(name)) return kOfxStatErrExists;
  auto p = std::make_unique<Param>();
  p->name = name;
  p->type = type;
  p->props.label = std::string("param:") + name;
  if (props) *props = p->props.handle();
  fx->paramOrder.push_back(name);
  fx->params[name] = std::move(p);
  return kOfxStatOK;
}
static OfxStatus paramGetHandle(OfxParamSetHandle set, const char* name, OfxParamHandle* param,
                                OfxPropertySetHandle* props) {
  if (!set || !name) return kOfxStatErrBadHandle;
  HOST_LOCK;
  Param* p = PSET(set)->param(name);
  if (!p) return kOfxStatErrUnknown;
  *param = reinterpret_cast<OfxParamHandle>(p);
  if (props) *props = p->props.handle();
  return kOfxStatOK;
}
static OfxStatus paramSetGetPropertySet(OfxParamSetHandle set, OfxPropertySetHandle* out) {
  if (!set) return kOfxStatErrBadHandle;
  *out = PSET(set)->props.handle();
  return kOfxStatOK;
}
static OfxStatus paramGetPropertySet(OfxParamHandle param, OfxPropertySetHandle* out) {
  if (!param) return kOfxStatErrBadHandle;
  *out = PA(param)->props.handle();
  return kOfxStatOK;
}
// Reads one output pointer from the arguments, its type chosen by the parameter's type. Types
// other than string and double are read as int. The caller owns va_start and va_end. A string
// result points into the Param, so it holds until stringValue changes.
static OfxStatus getValueV(Param* p, va_list ap) {
  if (p->failGetValue) return kOfxStatFailed;
  if (p->type == kOfxParamTypeString) {
    *va_arg(ap, char**) = const_cast<char*>(p->stringValue.c_str());
  } else if (p->type == kOfxParamTypeDouble) {
    *va_arg(ap, double*) = p->doubleValue;
  } else {
    *va_arg(ap, int*) = p->intValue;
  }
  return kOfxStatOK;
}
static OfxStatus paramGetValue(OfxParamHandle param, ...) {
  if (!param) return kOfxStatErrBadHandle;
  HOST_LOCK;
  gCurrent->calls.push_back("paramGetValue " + PA(param)->name);
  va_list ap;
  va_start(ap, param);
  OfxStatus st = getValueV(PA(param), ap);
  va_end(ap);
  return st;
}
// Logs the attempt and then refuses it, so a test can tell that the plug-in asked for a value at a
// time.
static OfxStatus paramGetValueAtTime(OfxParamHandle param, OfxTime, ...) {
  if (!param) return kOfxStatErrBadHandle;
  HOST_LOCK;
  gCurrent->calls.push_back("paramGetValueAtTime " + PA(param)->name);
  return kOfxStatErrUnsupported;
}
static OfxStatus paramUnsupportedT(OfxParamHandle, OfxTime, ...) { return kOfxStatErrUnsupported; }
static OfxStatus paramUnsupportedTT(OfxParamHandle, OfxTime, OfxTime, ...) { return kOfxStatErrUnsupported; }
static OfxStatus paramUnsupported(OfxParamHandle, ...) { return kOfxStatErrUnsupported; }
// Parameters have no keyframes here. That is why the calls below reject key indices and why
// deleting all keys succeeds with nothing to do.
static OfxStatus paramGetNumKeys(OfxParamHandle, unsigned int* n) {
  *n = 0;
  return kOfxStatOK;
}
static OfxStatus paramGetKeyTime(OfxParamHandle, unsigned int, OfxTime*) { return kOfxStatErrBadIndex; }
static OfxStatus paramGetKeyIndex(OfxParamHandle, OfxTime, int, int*) { return kOfxStatFailed; }
static OfxStatus paramDeleteKey(OfxParamHandle, OfxTime) { return kOfxStatErrBadIndex; }
static OfxStatus paramDeleteAllKeys(OfxParamHandle) { return kOfxStatOK; }
static OfxStatus paramCopy(OfxParamHandle, OfxParamHandle, OfxTime, const OfxRangeD*) { return kOfxStatErrUnsupported; }
static OfxStatus paramEditBegin(OfxParamSetHandle, const char*) { return kOfxStatOK; }
static OfxStatus paramEditEnd(OfxParamSetHandle) { return kOfxStatOK; }

// Positional like the other tables. paramUnsupportedT fills two slots, the derivative and the
// set-at-time call, which both take a time and then variable arguments.
static const OfxParameterSuiteV1 gParameterSuite = {
    paramDefine,      paramGetHandle,     paramSetGetPropertySet, paramGetPropertySet, paramGetValue,
    paramGetValueAtTime, paramUnsupportedT, paramUnsupportedTT,   paramUnsupported,    paramUnsupportedT,
    paramGetNumKeys,  paramGetKeyTime,    paramGetKeyIndex,       paramDeleteKey,      paramDeleteAllKeys,
    paramCopy,        paramEditBegin,     paramEditEnd,
};

// Checks for a host itself instead of using HOST_LOCK, so a request with no live host gets null.
// The request is logged as "name/version" before it is judged, so refused ones are recorded too.
// Version 1 of the three suites is served unless the name is in withheldSuites.
static const void* fetchSuite(OfxPropertySetHandle, const char* name, int version) {
  Host* h = gCurrent;
  if (!h || !name) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(h->mutex);
  h->fetchedSuites.push_back(std::string(name) + "/" + std::to_string(version));
  if (h->withheldSuites.count(name) || version != 1) return nullptr;
  if (!std::strcmp(name, kOfxPropertySuite)) return &gPropertySuite;
  if (!std::strcmp(name, kOfxImageEffectSuite)) return &gImageEffectSuite;
  if (!std::strcmp(name, kOfxParameterSuite)) return &gParameterSuite;
  return nullptr;
}

// ---- host ----

Host::Host() {
  gCurrent = this;
  hostProps.label = "host";
  hostProps.setString(kOfxPropName, 0, "io.halvex.testhost");
  hostProps.setString(kOfxPropLabel, 0, "Halvex test host");
  hostProps.setString(kOfxPropVersionLabel, 0, "2.1 (test)");
  hostProps.setInt(kOfxPropVersion, 0, 2);
  hostProps.setInt(kOfxPropVersion, 1, 1);
  hostProps.setLog.clear();
  // The plug-in receives the address of host_, which in turn points into this object, so the Host
  // must stay at one address while the plug-in uses it.
  host_.host = hostProps.handle();
  host_.fetchSuite = fetchSuite;
  descriptor.props.label = "descriptor";
}

// Sends the destroy action to instances that haven't had it and still carry instance data; one
// whose creation stored no data is skipped. This runs before gCurrent is cleared, because the
// plug-in may call the suites while cleaning up.
Host::~Host() {
  for (auto& inst : instances)
    if (!inst->destroyed && inst->props.ptr(kOfxPropInstanceData)) destroyInstance(inst.get());
  // A host built later may have taken over the pointer, and it must keep it.
  if (gCurrent == this) gCurrent = nullptr;
  // The module stays loaded unless a test unloads it (unloadBundle).
}

Host* Host::current() { return gCurrent; }

// The environment variable wins over the path set at build time; the last fallback is relative to
// the working directory.
std::string Host::defaultBundlePath() {
  if (const char* p = std::getenv("HALVEX_BUNDLE")) return p;
#ifdef HALVEX_BUNDLE_BINARY
  return HALVEX_BUNDLE_BINARY;
#else
  return "Halvex.ofx.bundle/Contents/Linux-x86-64/Halvex.ofx";
#endif
}

// Loads the plug-in binary. The dynamic loader returns the already loaded module when the same
// file is opened again, so freshCopy loads a temporary copy, which gets its own global variables.
// The error string is written on failure, if the caller passed one.
bool Host::loadBundle(const std::string& path, bool freshCopy, std::string* error) {
  std::string toLoad = path;
  if (freshCopy) {
    char tmpl[] = "/tmp/halvex-fresh-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
      if (error) *error = "mkstemp failed";
      return false;
    }
    // mkstemp was needed just to reserve a unique name; the stream below reopens the file by that
    // name.
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::ofstream out(tmpl, std::ios::binary);
    out << in.rdbuf();
    // Flushes the copy to the file before dlopen reads it.
    out.close();
    toLoad = tmpl;
  }
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of an action. RTLD_LOCAL
  // keeps the symbols of separately loaded copies apart.
  module_ = dlopen(toLoad.c_str(), RTLD_NOW | RTLD_LOCAL);
  // A mapped file stays usable after its name is removed, so the copy can go at once, whether or
  // not loading worked.
  if (freshCopy) unlink(toLoad.c_str());
  if (!module_) {
    if (error) *error = dlerror();
    return false;
  }
  return true;
}

// Returns false when nothing is loaded. Destroy the instances first, because their destroy action
// runs code in this module.
bool Host::unloadBundle() {
  if (!module_) return false;
  const bool ok = dlclose(module_) == 0;
  module_ = nullptr;
  return ok;
}

// Returns -1 if the entry point is missing, which differs from a bundle that reports 0 plug-ins.
// Needs a loaded module.
int Host::numberOfPlugins() {
  auto fn = reinterpret_cast<int (*)()>(dlsym(module_, "OfxGetNumberOfPlugins"));
  return fn ? fn() : -1;
}

OfxPlugin* Host::plugin(int nth) {
  auto fn = reinterpret_cast<OfxPlugin* (*)(int)>(dlsym(module_, "OfxGetPlugin"));
  return fn ? fn(nth) : nullptr;
}

// Looks up plug-in 0 on every call, so no plug-in pointer is kept that could outlast an unload.
// Load passes a null handle, as it concerns no effect.
OfxStatus Host::action(const char* name, Effect* handle, PropertySet* inArgs) {
  OfxPlugin* p = plugin(0);
  if (!p) return kOfxStatErrFatal;
  return p->mainEntry(name, handle, inArgs ? inArgs->handle() : nullptr, nullptr);
}

// Follows the order OpenFX requires: set the host, load, describe, then describe in context. The
// plug-in fetches its suites through the host, so setHost has to come first. The describe steps
// fill the descriptor's clips and parameters that createInstance copies from. A failed load stops
// the sequence and its status is returned.
OfxStatus Host::bootstrap() {
  OfxPlugin* p = plugin(0);
  if (!p) return kOfxStatErrFatal;
  p->setHost(&host_);
  OfxStatus st = action(kOfxActionLoad, nullptr);
  if (st != kOfxStatOK) return st;
  action(kOfxActionDescribe, &descriptor);
  PropertySet in;
  in.setString(kOfxImageEffectPropContext, 0, kOfxImageEffectContextFilter);
  action(kOfxImageEffectActionDescribeInContext, &descriptor, &in);
  return kOfxStatOK;
}

// Builds an instance from the descriptor, so bootstrap must have run. A parameter named in
// withheldParams is left out, and the plug-in then gets kOfxStatErrUnknown when it asks for it.
Effect* Host::createInstance(OfxStatus* status, const std::set<std::string>& withheldParams) {
  auto inst = std::make_unique<Effect>();
  inst->isDescriptor = false;
  inst->props.label = "instance";
  inst->props.setString(kOfxImageEffectPropContext, 0, kOfxImageEffectContextFilter);
  for (const std::string& name : descriptor.paramOrder) {
    if (withheldParams.count(name)) continue;
    Param* d = descriptor.param(name);
    auto p = std::make_unique<Param>();
    p->name = name;
    p->type = d->type;
    p->props = d->props;
    p->props.setLog.clear();
    // The default is read as all three types, and the one matching its kind gives the value: a
    // double default of 0.5 yields doubleValue 0.5, intValue 0 and an empty string.
    p->stringValue = d->props.str(kOfxParamPropDefault);
    p->intValue = d->props.integer(kOfxParamPropDefault);
    p->doubleValue = d->props.dbl(kOfxParamPropDefault);
    inst->paramOrder.push_back(name);
    inst->params[name] = std::move(p);
  }
  // The two clips of the filter context are made directly, not copied from the descriptor, so they
  // carry just the properties set here.
  for (const char* name : {kOfxImageEffectSimpleSourceClipName, kOfxImageEffectOutputClipName}) {
    auto c = std::make_unique<Clip>();
    c->name = name;
    c->props.label = std::string("clip:") + name;
    c->props.setDouble(kOfxImageEffectPropFrameRate, 0, 25.0);
    c->props.setLog.clear();
    inst->clipOrder.push_back(name);
    inst->clips[name] = std::move(c);
  }
  inst->props.setLog.clear();
  // Taken before ownership moves into the list. The object stays at this address even when the
  // list grows.
  Effect* raw = inst.get();
  {
    // The inner scope releases the lock before the plug-in runs, so its other threads can call the
    // suites during creation. The instance is already listed by then, which lets clipReleaseImage
    // find its clips.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    instances.push_back(std::move(inst));
  }
  OfxStatus st = action(kOfxActionCreateInstance, raw);
  // The instance is returned and kept even when creation fails, so check the status, not the
  // pointer.
  if (status) *status = st;
  return raw;
}

// Marked before the action so that the host's destructor won't destroy it a second time. The
// Effect stays in the list, so the pointer remains valid until the Host goes.
OfxStatus Host::destroyInstance(Effect* instance) {
  instance->destroyed = true;
  return action(kOfxActionDestroyInstance, instance);
}

// Runs one render action over the window, given as x1, y1, x2, y2 and passed on without clipping
// to the images. The arguments live on this stack frame, so the plug-in must not keep their handle
// after the action returns.
OfxStatus Host::render(Effect* instance, OfxTime time, OfxRectI window) {
  PropertySet in;
  in.label = "renderArgs";
  in.setDouble(kOfxPropTime, 0, time);
  in.setInt(kOfxImageEffectPropRenderWindow, 0, window.x1);
  in.setInt(kOfxImageEffectPropRenderWindow, 1, window.y1);
  in.setInt(kOfxImageEffectPropRenderWindow, 2, window.x2);
  in.setInt(kOfxImageEffectPropRenderWindow, 3, window.y2);
  in.setDouble(kOfxImageEffectPropRenderScale, 0, 1.0);
  in.setDouble(kOfxImageEffectPropRenderScale, 1, 1.0);
  in.setString(kOfxImageEffectPropFieldToRender, 0, "OfxImageFieldNone");
  return action(kOfxImageEffectActionRender, instance, &in);
}

}  // namespace testhost
