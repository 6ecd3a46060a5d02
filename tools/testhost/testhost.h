// A small in-memory OFX host: loads a built bundle with dlopen, as a real
// host does, and serves the three suites the plug-in needs. It records what
// the plug-in sets and asks for, and can withhold a suite or a parameter.
// One Host is active per process (the suites are plain C function tables).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ofx/ofxImageEffect.h"

namespace testhost {

enum class PropKind { String, Int, Double, Pointer };

struct Prop {
  PropKind kind = PropKind::String;
  std::vector<std::string> s;
  std::vector<int> i;
  std::vector<double> d;
  std::vector<void*> p;
  int dimension() const;
};

struct PropertySet {
  std::string label;
  std::map<std::string, Prop> props;
  // Every successful set, in call order: "name[index]=value".
  std::vector<std::string> setLog;
  // Gets of these names fail with kOfxStatErrUnknown.
  std::set<std::string> failGets;

  bool has(const std::string& name) const { return props.count(name) != 0; }
  std::string str(const std::string& name, int index = 0) const;
  int integer(const std::string& name, int index = 0) const;
  double dbl(const std::string& name, int index = 0) const;
  void* ptr(const std::string& name, int index = 0) const;
  void setString(const std::string& name, int index, const std::string& v);
  void setInt(const std::string& name, int index, int v);
  void setDouble(const std::string& name, int index, double v);
  void setPointer(const std::string& name, int index, void* v);
  OfxPropertySetHandle handle() { return reinterpret_cast<OfxPropertySetHandle>(this); }
};

// A float RGBA image with arbitrary bounds and signed row bytes.
struct Image {
  PropertySet props;
  std::vector<uint8_t> storage;
  OfxRectI bounds{};
  int rowBytes = 0;
  float* data = nullptr;  // pixel (bounds.x1, bounds.y1)

  // rowBytes 0 means tightly packed; negative lays rows top-down in memory.
  Image(OfxRectI bounds, int rowBytes = 0);
  int width() const { return bounds.x2 - bounds.x1; }
  int height() const { return bounds.y2 - bounds.y1; }
  float* pixel(int x, int y);  // in image coordinates (bounds space)
  void fill(float r, float g, float b, float a);
};

struct Clip {
  std::string name;
  PropertySet props;
  Image* image = nullptr;  // what clipGetImage hands out; owned by the test
  // What clipGetRegionOfDefinition answers (canonical coordinates); without
  // it, the image's bounds.
  bool hasRegion = false;
  OfxRectD region{};
  bool failRegion = false;
  // Without a region: this clip's image bounds, the Source's for Output (a
  // filter's region of definition is its input's).
  struct Clip* regionFrom = nullptr;
  bool failGetImage = false;
  bool failPropertySet = false;
};

struct Param {
  std::string name;
  std::string type;
  PropertySet props;
  std::string stringValue;
  int intValue = 0;
  double doubleValue = 0;
  bool failGetValue = false;
  // Values a time has of its own (paramGetValueAtTime); other times have
  // the current value above.
  std::map<double, std::string> stringAt;
  std::map<double, int> intAt;
  std::map<double, double> doubleAt;
};

struct Effect {
  bool isDescriptor = true;
  bool destroyed = false;
  PropertySet props;
  std::map<std::string, std::unique_ptr<Param>> params;
  std::vector<std::string> paramOrder;
  std::map<std::string, std::unique_ptr<Clip>> clips;
  std::vector<std::string> clipOrder;

  Param* param(const std::string& name);
  Clip* clip(const std::string& name);
  OfxImageEffectHandle handle() { return reinterpret_cast<OfxImageEffectHandle>(this); }
};

class Host {
 public:
  Host();
  ~Host();
  static Host* current();

  // dlopen the bundle binary. freshCopy loads a private copy so the module's
  // process-wide state starts empty even if another test loaded it.
  bool loadBundle(const std::string& path, bool freshCopy = false, std::string* error = nullptr);
  static std::string defaultBundlePath();
  // dlclose, as hosts do on a rescan or after a failed load; true when
  // dlclose succeeded. Instances must be destroyed first.
  bool unloadBundle();

  int numberOfPlugins();
  OfxPlugin* plugin(int nth = 0);

  void withholdSuite(const std::string& name) { withheldSuites.insert(name); }
  // A host of an older kind: paramGetValueAtTime answers unsupported.
  bool valueAtTimeUnsupported = false;
  OfxHost* ofxHost() { return &host_; }

  OfxStatus action(const char* name, Effect* handle, PropertySet* inArgs = nullptr);
  // setHost, load, describe and describe-in-context; returns the first non-OK status of load.
  OfxStatus bootstrap();
  // A real host destroys every instance it created; ~Host does that for
  // instances a test leaves alive.
  // A new instance from the descriptor's parameters (minus withheld ones) with
  // clips Source and Output; runs the create-instance action.
  Effect* createInstance(OfxStatus* status = nullptr, const std::set<std::string>& withheldParams = {});
  OfxStatus destroyInstance(Effect* instance);
  OfxStatus render(Effect* instance, OfxTime time, OfxRectI window);

  Effect descriptor;
  PropertySet hostProps;
  std::vector<std::unique_ptr<Effect>> instances;
  std::set<std::string> withheldSuites;
  std::vector<std::string> fetchedSuites;  // "name/version" in call order
  std::vector<std::string> calls;          // suite calls that touch images: "clipGetImage Source" ...
  std::recursive_mutex mutex;

 private:
  OfxHost host_{};
  void* module_ = nullptr;
};

}  // namespace testhost
