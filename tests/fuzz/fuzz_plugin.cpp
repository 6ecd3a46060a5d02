// The built bundle driven by a hostile host: actions picked from the input
// (mostly real ones, some garbage), suites withheld at load, property gets
// that fail, garbage frame rates, times and parameter values, odd windows
// and image layouts, create and destroy in any order. Checks the statuses,
// that every image fetched is released once, and that the output is the
// source over the window and untouched elsewhere.
//
// Now and then an image does not cover the window, or its bounds cannot be
// read: the render must refuse it rather than copy outside the image.
//
// HALVEX_FUZZ_LOG=1 keeps HOME (and so the log); HALVEX_FUZZ_DNSSD=1 keeps the
// D-Bus address (and so the DNS-SD daemon); HALVEX_FUZZ_STATS=1 prints counts.
#include "tools/testhost/testhost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace testhost;

// libx265 is not instrumented and 3.5 leaks a little per encoder.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
// Stops LeakSanitizer from printing its table of matched suppressions at exit.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "print_suppressions=0";
}

namespace {

// Made once at start-up and shared by all inputs in the process. Whatever a step changes on the
// host must be put back before the next one relies on it.
Host* gHostObj = nullptr;
// Two instances are enough for a side-by-side render. At the limit, create() hands back an
// existing instance instead of making one.
constexpr int kMaxLive = 2;
// Outcomes, printed at exit with HALVEX_FUZZ_STATS=1.
long gRendered = 0, gRefused = 0, gCreated = 0, gActions = 0, gPairs = 0;
// Counted per Session. A render step beyond this uses up its selector byte and does nothing else.
constexpr int kMaxRenders = 3;

// Aborts so that the fuzzer keeps the input. Checks with no status or count to show leave both
// numbers at 0.
[[noreturn]] void fail(const char* what, int got = 0, int want = 0) {
  std::fprintf(stderr, "plugin: %s (got %d, expected %d)\n", what, got, want);
  std::abort();
}

// Reading past the end gives 0 and leaves `at` at n, so a short input still yields a defined value
// for each choice. Callers that should stop on exhausted input have to ask empty().
struct Input {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool empty() const { return at >= n; }
  uint8_t byte() { return at < n ? p[at++] : 0; }
  uint64_t bytes(int k) {
    // Little-endian: the bytes 01 02 read with k = 2 give 0x0201. k may be at most 8, or the shift
    // would exceed the width of the type.
    uint64_t v = 0;
    for (int i = 0; i < k; ++i) v |= uint64_t(byte()) << (8 * i);
    return v;
  }
  bool bit() { return byte() & 1; }
};

// Three selectors in four pick from `usual`, which must not be empty. The rest take the next eight
// bytes as a raw bit pattern, so NaN payloads and denormals turn up too. With ten entries,
// selector 11 picks index 1.
double pickDouble(Input& in, const std::vector<double>& usual) {
  const uint8_t sel = in.byte();
  if (sel < 0xc0) return usual[sel % usual.size()];
  const uint64_t bits = in.bytes(8);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

const std::vector<double> kRates = {25.0, 23.976, 60.0, 0.0, -1.0, 1.0, 1e9, 1e300,
                                    std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()};
const std::vector<double> kBitrates = {8.0, 0.5, 100.0, 0.0, -5.0, 1e12, 0.4999,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN()};

// Serves two purposes in garbageAction(): the names to damage, and the names to leave out of the
// check. The % 6 there must match the number of entries.
const char* const kActions[] = {kOfxActionLoad, kOfxActionDescribe, kOfxImageEffectActionDescribeInContext,
                                kOfxActionCreateInstance, kOfxActionDestroyInstance, kOfxImageEffectActionRender};
// Real OFX actions the plug-in leaves to the host.
const char* const kOtherActions[] = {
    "OfxActionUnload", "OfxActionPurgeCaches", "OfxActionSyncPrivateData", "OfxActionBeginInstanceChanged",
    "OfxActionInstanceChanged", "OfxActionEndInstanceChanged", "OfxActionBeginInstanceEdit",
    "OfxActionEndInstanceEdit", "OfxImageEffectActionGetRegionOfDefinition",
    "OfxImageEffectActionGetRegionsOfInterest", "OfxImageEffectActionGetTimeDomain",
    "OfxImageEffectActionGetFramesNeeded", "OfxImageEffectActionGetClipPreferences",
    "OfxImageEffectActionIsIdentity", "OfxImageEffectActionBeginSequenceRender",
    "OfxImageEffectActionEndSequenceRender", "OfxImageEffectActionGetOutputColourspace", "", "OfxActionload",
    "OFXACTIONLOAD", "OfxImageEffectActionRender ", "OfxImageEffectActionRende"};

// Float RGBA pixels in an exact-size heap block, laid out as the host says.
struct HostImage {
  Image image{OfxRectI{0, 0, 0, 0}};
  OfxRectI bounds{};
  int rowBytes = 0;
  uint8_t* block = nullptr;
  size_t size = 0;
  uint8_t* origin = nullptr;  // pixel (bounds.x1, bounds.y1)

  // Needs a box of at least 1 by 1 and a stride of at least 16 bytes per pixel of width. The last
  // row gets no padding, so that touching bytes beyond its pixels leaves the heap block where a
  // sanitizer can see it. A 3 by 2 image with 56 row bytes takes 56 + 48 = 104 bytes.
  HostImage(OfxRectI b, int rb) : bounds(b), rowBytes(rb) {
    const int w = b.x2 - b.x1, h = b.y2 - b.y1;
    const size_t stride = size_t(rb < 0 ? -int64_t(rb) : rb);
    size = stride * size_t(h - 1) + size_t(w) * 16;
    block = static_cast<uint8_t*>(std::malloc(size));
    // With negative row bytes the first row lies last in memory. In the 3 by 2 example, -56 puts
    // the origin at block + 56 and the second row at block + 0.
    origin = rb < 0 ? block + stride * size_t(h - 1) : block;
    image.bounds = b;
    image.rowBytes = rb;
    image.data = reinterpret_cast<float*>(origin);
    // The plug-in is given these properties, while verify() works from the fields above. That lets
    // prepare() null or fail a property without losing the true layout.
    PropertySet& p = image.props;
    p.setPointer(kOfxImagePropData, 0, origin);
    p.setInt(kOfxImagePropRowBytes, 0, rb);
    p.setInt(kOfxImagePropBounds, 0, b.x1);
    p.setInt(kOfxImagePropBounds, 1, b.y1);
    p.setInt(kOfxImagePropBounds, 2, b.x2);
    p.setInt(kOfxImagePropBounds, 3, b.y2);
  }
  ~HostImage() { std::free(block); }
  // The block is freed in the destructor and the properties point into it, so a copy would free it
  // twice.
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;
};

// Does not own the effect; the host's instance list does. An instance whose creation failed is
// kept as well, so that rendering it can be checked for refusal and destroying it for success.
struct Live {
  Effect* effect;
  bool created;  // create-instance returned 0
};

// Byte offset from the pixel (b[0], b[1]), not from the start of the block, so it may be negative.
// A pixel is four floats, 16 bytes: with b starting at (-2, -1) and 80 row bytes, (0, 1) lies at 2
// * 80 + 2 * 16 = 192.
int64_t rowOffset(int64_t x, int64_t y, const int b[4], int64_t rowBytes) {
  return (y - b[1]) * rowBytes + (x - b[0]) * 16;
}

// The instances and render count of one input. It keeps a reference to the Input, which must
// outlive it.
class Session {
 public:
  explicit Session(Input& input) : in(input) {}
  // Destroys what the input left alive, so the next input starts without instances. destroy()
  // leaves `live` alone, which keeps this loop valid.
  ~Session() {
    for (const Live& l : live) destroy(l.effect);
  }

  // Of nine values, three render and two create, so most steps do something with an instance.
  void step() {
    switch (in.byte() % 9) {
      case 0: reload(); break;
      case 1: describe(); break;
      case 2: garbageAction(); break;
      case 3: case 4: create(); break;
      // The check for empty comes first because destroyAt() takes its pick modulo the number of
      // instances.
      case 5: if (!live.empty()) destroyAt(in.byte()); break;
      default: render(); break;
    }
  }
  int renders = 0;

 private:
  Input& in;
  std::vector<Live> live;

  // Load again, first the way a broken host would do it.
  void reload() {
    // Can run while instances are alive, so loading again must not disturb them. Values 2 and 3 of
    // `how` skip the broken load and only repeat the good one.
    OfxPlugin* plugin = gHostObj->plugin(0);
    const uint8_t how = in.byte() % 4;
    if (how == 0) {
      plugin->setHost(nullptr);
      const int st = gHostObj->action(kOfxActionLoad, nullptr);
      if (st != kOfxStatErrMissingHostFeature) fail("load without a host", st, kOfxStatErrMissingHostFeature);
      // Put back before the final load below, which would otherwise be refused too.
      plugin->setHost(gHostObj->ofxHost());
    } else if (how == 1) {
      static const char* kSuites[] = {kOfxImageEffectSuite, kOfxPropertySuite, kOfxParameterSuite};
      gHostObj->withholdSuite(kSuites[in.byte() % 3]);
      const int st = gHostObj->action(kOfxActionLoad, nullptr);
      // Cleared before the status is checked, so the proper load that follows finds its suites
      // again.
      gHostObj->withheldSuites.clear();
      if (st != kOfxStatErrMissingHostFeature) fail("load with a suite withheld", st, kOfxStatErrMissingHostFeature);
    }
    // A host that carries on has to load properly first.
    const int st = gHostObj->action(kOfxActionLoad, nullptr);
    if (st != kOfxStatOK) fail("load", st, kOfxStatOK);
  }

  void describe() {
    // A scratch effect takes the definitions, which keeps the host's own descriptor out of it. The
    // context may be absent, real or garbage, and describing must succeed in each case.
    Effect d;
    int st = gHostObj->action(kOfxActionDescribe, &d);
    if (st != kOfxStatOK) fail("describe", st, kOfxStatOK);
    PropertySet args;
    if (in.bit()) args.setString(kOfxImageEffectPropContext, 0, in.bit() ? kOfxImageEffectContextFilter : "garbage");
    st = gHostObj->action(kOfxImageEffectActionDescribeInContext, &d, &args);
    if (st != kOfxStatOK) fail("describe in context", st, kOfxStatOK);
    // Describing twice: the host refuses the second definitions.
    if (in.bit()) gHostObj->action(kOfxImageEffectActionDescribeInContext, &d, &args);
  }

  // Sends a name that is not one of kActions and expects the default reply, whatever the handle
  // and arguments are.
  void garbageAction() {
    std::string name;
    const uint8_t how = in.byte();
    if (how < 0x60) {
      name = kOtherActions[in.byte() % (sizeof kOtherActions / sizeof kOtherActions[0])];
    } else if (how < 0xc0) {
      // A real name one edit away.
      name = kActions[in.byte() % 6];
      // The position is always inside the name, so resize(pos) shortens it, down to the empty
      // string at 0. A NUL inserted here likewise ends the C string early.
      const size_t pos = in.byte() % name.size();
      switch (in.byte() % 4) {
        case 0: name[pos] ^= 0x20; break;
        case 1: name.erase(pos, 1); break;
        case 2: name.insert(pos, 1, char(in.byte())); break;
        default: name.resize(pos); break;
      }
    } else {
      // Setting the low bit keeps each byte non-zero, so the C string is as long as the name. A
      // length of 0 gives the empty name, which must also be left to the host.
      const size_t len = in.byte() % 48;
      for (size_t k = 0; k < len; ++k) name += char(in.byte() | 1);  // no NUL inside
    }
    // A name that still comes out as a handled action would rightly get another status, so it is
    // not sent.
    for (const char* real : kActions)
      if (name == real) return;
    Effect* handle = nullptr;
    Effect scratch;
    // The handle is the descriptor, an instance (or a scratch effect when there is none), or null.
    switch (in.byte() % 3) {
      case 0: handle = &gHostObj->descriptor; break;
      case 1: handle = live.empty() ? &scratch : live[0].effect; break;
      default: break;
    }
    PropertySet args;
    const int st = gHostObj->action(name.c_str(), handle, in.bit() ? &args : nullptr);
    ++gActions;
    if (st != kOfxStatReplyDefault) fail("unknown action not left to the host", st, kOfxStatReplyDefault);
  }

  // The returned pointer goes into the `live` vector, so a later create() or destroyAt() may
  // invalidate it. Callers that need the entry for longer must copy it.
  Live* create() {
    if (int(live.size()) >= kMaxLive) return &live[in.byte() % live.size()];
    std::set<std::string> withheld;
    const uint8_t w = in.byte();
    // Mostly complete parameter sets.
    if (w >= 0xe0) {
      // The low four bits choose what to withhold: 0xe5 has bits 0 and 2 set and leaves out
      // streamName and bitrateMbps. 0xe0 and 0xf0 withhold nothing, so creation must then succeed.
      static const char* kParams[] = {"streamName", "colorspace", "bitrateMbps", "streamSize"};
      for (int k = 0; k < 4; ++k)
        if (w & (1 << k)) withheld.insert(kParams[k]);
    }
    OfxStatus st = -1;
    Effect* e = gHostObj->createInstance(&st, withheld);
    const int want = withheld.empty() ? kOfxStatOK : kOfxStatFailed;
    if (st != want) fail("create instance", st, want);
    if (!withheld.empty() && e->props.has(kOfxPropInstanceData)) fail("failed creation left instance data");
    // Pushed even when creation failed; `created` records which it was, and verify() expects
    // renders on such an instance to fail.
    live.push_back({e, st == kOfxStatOK});
    ++gCreated;
    return &live.back();
  }

  // Runs the action first, while the effect still exists, then drops the host's owning entry. `e`
  // is dangling once this returns. Success is expected even where creation failed.
  void destroy(Effect* e) {
    const int st = gHostObj->destroyInstance(e);
    if (st != kOfxStatOK) fail("destroy instance", st, kOfxStatOK);
    std::lock_guard<std::recursive_mutex> lock(gHostObj->mutex);
    auto& all = gHostObj->instances;
    for (auto it = all.begin(); it != all.end(); ++it)
      if (it->get() == e) {
        // Erasing invalidates the iterator, hence the break straight after.
        all.erase(it);
        break;
      }
  }

  // Takes the entry out of `live` before the effect goes, so the list holds no dangling pointer.
  // `live` must not be empty.
  void destroyAt(uint8_t pick) {
    const size_t k = pick % live.size();
    Effect* e = live[k].effect;
    live.erase(live.begin() + ptrdiff_t(k));
    destroy(e);
  }

  // An image that covers `window` (unless outside), with its own origin,
  // padding and row direction.
  std::unique_ptr<HostImage> makeImage(const OfxRectI& window, bool outside) {
    OfxRectI b;
    if (outside) {
      // Near the window's corner, small, and rarely covering it.
      const auto near = [](int64_t v) { return int(std::clamp<int64_t>(v, INT_MIN / 2, INT_MAX / 2)); };
      // The signed byte divided by 8 moves the corner by -16 to 15 pixels. Clamping to half the
      // int range leaves room to add up to 64 for the far corner without overflow.
      b.x1 = near(int64_t(window.x1) + int8_t(in.byte()) / 8);
      b.y1 = near(int64_t(window.y1) + int8_t(in.byte()) / 8);
      b.x2 = b.x1 + 1 + in.byte() % 64;
      b.y2 = b.y1 + 1 + in.byte() % 64;
    } else {
      // Here the window must be small and not empty, which prepare() sees to. Each side gets 0 to
      // 3 spare pixels: a window from x = 10 to 14 with 2 on the left and 3 on the right gives
      // bounds 8 to 17.
      const int w = window.x2 - window.x1, h = window.y2 - window.y1;
      b.x1 = window.x1 - in.byte() % 4;
      b.y1 = window.y1 - in.byte() % 4;
      b.x2 = b.x1 + (window.x1 - b.x1) + w + in.byte() % 4;
      b.y2 = b.y1 + (window.y1 - b.y1) + h + in.byte() % 4;
    }
    const uint8_t layout = in.byte();
    // Padding of 0 to 16 bytes keeps the floats aligned but often not the 16-byte pixels. Layout
    // 0x83 means 4 bytes of padding (131 % 5 = 1) and, from its top bit, negative row bytes.
    const int stride = (b.x2 - b.x1) * 16 + 4 * (layout % 5);  // whole floats
    return std::make_unique<HostImage>(b, (layout & 0x80) ? -stride : stride);
  }

  // One render call: what the host hands over and what must come of it.
  struct RenderCase {
    // A copy, not a pointer, because creating a second instance can move the entries of `live`.
    Live live{};
    PropertySet args;
    std::unique_ptr<HostImage> src, dst;
    // Starts as a snapshot of the whole output block, padding included. After a successful render
    // verify() lays the source window over it.
    std::vector<uint8_t> expected;
    int eff[4] = {0, 0, 0, 0};  // the window the plug-in sees
    int64_t width = 0, height = 0;
    bool failInstanceData = false, failSrcImage = false, failDstImage = false;
    bool srcData = false, dstData = false, srcCovers = false, dstCovers = false;
    bool failSrcRowBytes = false, failDstRowBytes = false;
    bool concurrent = false;  // render another instance at the same time
    int status = -1;
  };

  void render() {
    if (renders >= kMaxRenders) return;
    ++renders;
    // A quarter of the selector bytes ask for a new instance. With none alive the byte is not read
    // at all.
    Live* l = live.empty() || in.byte() < 0x40 ? create() : &live[in.byte() % live.size()];
    {
      std::lock_guard<std::recursive_mutex> lock(gHostObj->mutex);
      // Emptied before the render because verify() counts fetches and releases from this log.
      gHostObj->calls.clear();
    }
    RenderCase a;
    // All input for a case is read here, before any thread starts, since Input has no lock.
    prepare(a, *l);
    if (a.concurrent) {
      // Instance-safe rendering: another instance may render at the same time.
      Live* other = nullptr;
      for (Live& m : live)
        if (m.effect != l->effect) other = &m;
      if (!other && int(live.size()) < kMaxLive) {
        // May reallocate `live` and leave `l` dangling. From here on only the copy inside `a` is
        // used.
        create();
        other = &live.back();
      }
      if (other) {
        RenderCase b;
        prepare(b, *other);
        ++gPairs;
        // The thread works on `b` by reference, so it must be joined before `b` goes out of scope
        // and before its status is read.
        std::thread t([&] { execute(b); });
        execute(a);
        t.join();
        // Both cases are checked together because their calls are mixed in one log and can only be
        // counted as a sum.
        verify({&a, &b});
        return;
      }
    }
    execute(a);
    verify({&a});
  }

  void prepare(RenderCase& c, const Live& l) {
    c.live = l;
    Effect* e = l.effect;
    // The window: mostly small and inside the images.
    OfxRectI window;
    const uint8_t shape = in.byte();
    window.x1 = int8_t(in.byte());
    window.y1 = int8_t(in.byte());
    window.x2 = window.x1 + 1 + in.byte() % 64;
    window.y2 = window.y1 + 1 + in.byte() % 64;
    const uint8_t f1 = in.byte(), f2 = in.byte(), f3 = in.byte();
    // The end corner then reads as 0, so the start is folded into -63 to 0. A start of 0 gives an
    // empty window, which must be refused.
    const bool windowDims2 = (f1 & 0x18) == 0x18;  // only x1, y1 given: x2 = y2 = 0
    if (windowDims2) window.x1 = -(std::abs(window.x1) % 64), window.y1 = -(std::abs(window.y1) % 64);
    bool empty = false;
    if (shape >= 0xf0) {
      // Empty, including the extremes of int.
      static const OfxRectI kEmpty[] = {{0, 0, 0, 0},       {5, 5, 5, 9},          {5, 5, 9, 5},
                                        {9, 9, 5, 5},       {INT_MAX, 0, INT_MIN, 4}, {0, INT_MAX, 4, INT_MIN},
                                        {INT_MIN, INT_MIN, INT_MIN, INT_MIN}, {INT_MAX, INT_MAX, INT_MAX, INT_MAX}};
      window = kEmpty[shape % 8];
      empty = true;
    }
    const bool outside = !empty && shape >= 0xe0;
    // This is exactly INT_MAX wide: 1073741823 + 1073741824 = 2147483647. It passes a width limit,
    // so it has to be refused because no image covers it.
    if (outside && (shape & 1)) window = {INT_MIN / 2, -3, INT_MAX / 2, 2};

    // What fails and what is garbage.
    c.failInstanceData = f1 >= 0xf8;
    c.concurrent = (f1 & 0xc0) == 0x40;
    const bool failTime = f1 & 1, failWindow = (f1 & 6) == 6;
    const bool failClipProps = f2 & 1, failRateGet = f2 & 2;
    // Each pair compares the same bits with two values, so the two failures exclude each other. In
    // f2, 0x1c fails the source image and 0x18 the output image.
    c.failSrcImage = (f2 & 0x1c) == 0x1c, c.failDstImage = (f2 & 0x1c) == 0x18;
    const bool srcNull = (f2 & 0xe0) == 0xe0, dstNull = (f2 & 0xe0) == 0xc0;
    const bool failSrcData = (f3 & 7) == 7, failDstData = (f3 & 7) == 6;
    c.failSrcRowBytes = (f3 & 0x18) == 0x18, c.failDstRowBytes = (f3 & 0x18) == 0x10;
    const bool failBounds = (f3 & 0xe0) == 0xe0;
    const bool failName = f3 & 0x20, failColor = (f3 & 0xc0) == 0x40, failRate = (f3 & 0xc0) == 0x80;
    c.srcData = !srcNull && !failSrcData, c.dstData = !dstNull && !failDstData;

    PropertySet& args = c.args;
    args.label = "renderArgs";
    args.setDouble(kOfxPropTime, 0, pickDouble(in, {0.0, 1.0, -1.0, 1e300}));
    args.setInt(kOfxImageEffectPropRenderWindow, 0, window.x1);
    args.setInt(kOfxImageEffectPropRenderWindow, 1, window.y1);
    if (!windowDims2) {
      args.setInt(kOfxImageEffectPropRenderWindow, 2, window.x2);
      args.setInt(kOfxImageEffectPropRenderWindow, 3, window.y2);
    }
    if (failTime) args.failGets.insert(kOfxPropTime);
    if (failWindow) args.failGets.insert(kOfxImageEffectPropRenderWindow);
    int* eff = c.eff;
    // When the window cannot be read, eff stays all zero, and the expected result is that of an
    // empty window.
    if (!failWindow) {
      eff[0] = window.x1, eff[1] = window.y1;
      if (!windowDims2) eff[2] = window.x2, eff[3] = window.y2;
    }
    // Widened first, since int would overflow. With only x1 = INT_MIN given, the width is
    // 2147483648, one more than an int holds.
    c.width = int64_t(eff[2]) - eff[0], c.height = int64_t(eff[3]) - eff[1];
    OfxRectI imageWindow = {eff[0], eff[1], eff[2], eff[3]};
    // Empty or huge windows cannot size an image, so a one-pixel window stands in and the
    // allocation stays small.
    if (c.width < 1 || c.height < 1 || c.width > 64 || c.height > 64) imageWindow = {0, 0, 1, 1};
    c.src = makeImage(imageWindow, outside && (f1 & 0x20));
    c.dst = makeImage(imageWindow, outside && !(f1 & 0x20));
    // Whether each image, as the plug-in reads its bounds, covers the window.
    const auto coversWindow = [&](const HostImage& im, bool boundsFail) {
      // Unreadable bounds count as all zero, and such a box cannot cover a window with any pixels.
      const OfxRectI b = boundsFail ? OfxRectI{0, 0, 0, 0} : im.bounds;
      return eff[0] >= b.x1 && eff[1] >= b.y1 && eff[2] <= b.x2 && eff[3] <= b.y2;
    };
    // Bit 0 of f3 says whose bounds fail. It must agree with the line further down that makes the
    // property get fail.
    c.srcCovers = coversWindow(*c.src, failBounds && (f3 & 1));
    c.dstCovers = coversWindow(*c.dst, failBounds && !(f3 & 1));
    HostImage& src = *c.src;
    HostImage& dst = *c.dst;
    // Once the input runs out, a fixed pattern fills the rest, so short inputs still have varying
    // pixels to compare.
    for (size_t k = 0; k < src.size; ++k) src.block[k] = in.empty() ? uint8_t(k * 7) : in.byte();
    for (size_t k = 0; k < dst.size; ++k) dst.block[k] = uint8_t(0xa5 ^ k);
    c.expected.assign(dst.block, dst.block + dst.size);

    Clip* source = e->clip(kOfxImageEffectSimpleSourceClipName);
    Clip* output = e->clip(kOfxImageEffectOutputClipName);
    // The clips only borrow the images. verify() clears these pointers before the case frees them.
    source->image = &src.image;
    output->image = &dst.image;
    source->failGetImage = c.failSrcImage;
    output->failGetImage = c.failDstImage;
    source->failPropertySet = failClipProps;
    source->props.setDouble(kOfxImageEffectPropFrameRate, 0, pickDouble(in, kRates));
    // The clip outlives a single render, so a failure set for an earlier one has to be cleared
    // first. The images are new each time and need no such reset.
    source->props.failGets.clear();
    if (failRateGet) source->props.failGets.insert(kOfxImageEffectPropFrameRate);
    if (srcNull) src.image.props.setPointer(kOfxImagePropData, 0, nullptr);
    if (dstNull) dst.image.props.setPointer(kOfxImagePropData, 0, nullptr);
    if (failSrcData) src.image.props.failGets.insert(kOfxImagePropData);
    if (failDstData) dst.image.props.failGets.insert(kOfxImagePropData);
    if (c.failSrcRowBytes) src.image.props.failGets.insert(kOfxImagePropRowBytes);
    if (c.failDstRowBytes) dst.image.props.failGets.insert(kOfxImagePropRowBytes);
    if (failBounds) ((f3 & 1) ? src : dst).image.props.failGets.insert(kOfxImagePropBounds);

    // The parameter may be absent, as after a creation with it withheld. The name is made of raw
    // bytes, so it may hold NULs and broken UTF-8.
    if (Param* p = e->param("streamName")) {
      const size_t len = in.byte() % 40;
      p->stringValue.clear();
      for (size_t k = 0; k < len; ++k) p->stringValue += char(in.byte());
      p->failGetValue = failName;
    }
    if (Param* p = e->param("colorspace")) {
      const uint8_t v = in.byte();
      // Mostly one of the choices 0 to 2; from 0xf0 up, any int, including negative ones.
      p->intValue = v < 0xf0 ? v % 3 : int(uint32_t(in.bytes(4)));
      p->failGetValue = failColor;
    }
    if (Param* p = e->param("bitrateMbps")) {
      p->doubleValue = pickDouble(in, kBitrates);
      p->failGetValue = failRate;
    }
    if (c.failInstanceData) e->props.failGets.insert(kOfxPropInstanceData);
  }

  // Touches nothing of the Session, so it can run on a second thread. The status is only stored,
  // and checked after the join.
  static void execute(RenderCase& c) {
    c.status = gHostObj->action(kOfxImageEffectActionRender, c.live.effect, &c.args);
  }

  void verify(std::initializer_list<RenderCase*> cases) {
    int heldSrc = 0, heldDst = 0, fetched = 0;
    for (RenderCase* c : cases) {
      Effect* e = c->live.effect;
      // Cleared first because the instance lives on: later renders and the destroy step need its
      // data to be readable again.
      e->props.failGets.clear();
      e->clip(kOfxImageEffectSimpleSourceClipName)->image = nullptr;
      e->clip(kOfxImageEffectOutputClipName)->image = nullptr;

      const bool noInstance = c->failInstanceData || !c->live.created;
      // Lists what must make a render fail. Bad times, frame rates, parameter values and row bytes
      // are left out on purpose: with those the frame must still be copied.
      const bool rejected = noInstance || c->failSrcImage || c->failDstImage || c->width < 1 || c->height < 1 ||
                            c->width > INT_MAX || c->height > INT_MAX || !c->srcData || !c->dstData ||
                            !c->srcCovers || !c->dstCovers;
      const int want = rejected ? kOfxStatFailed : kOfxStatOK;
      ++(rejected ? gRefused : gRendered);
      if (c->status != want) {
        std::fprintf(stderr,
                     "plugin: window %d %d %d %d, created %d, instance data %d, images %d %d, data %d %d, "
                     "covered %d %d\n",
                     c->eff[0], c->eff[1], c->eff[2], c->eff[3], c->live.created, !c->failInstanceData,
                     !c->failSrcImage, !c->failDstImage, c->srcData, c->dstData, c->srcCovers, c->dstCovers);
        fail("render status", c->status, want);
      }
      // With instance data the source is asked for once, even for an empty window. The output can
      // be held only if the source was obtained, so a failed source image adds 1, 0 and 0 to the
      // three counts.
      if (!noInstance) {
        ++fetched;
        heldSrc += !c->failSrcImage;
        heldDst += !c->failSrcImage && !c->failDstImage;
      }

      HostImage& src = *c->src;
      HostImage& dst = *c->dst;
      if (c->status == kOfxStatOK) {
        // A byte copy over the window, with the row bytes the plug-in saw.
        const int sb[4] = {src.bounds.x1, src.bounds.y1, src.bounds.x2, src.bounds.y2};
        const int db[4] = {dst.bounds.x1, dst.bounds.y1, dst.bounds.x2, dst.bounds.y2};
        // Unreadable row bytes count as 0, which puts all rows on the one at the origin. With an
        // output value of 0 and three rows, the last one copied remains, so this loop must run in
        // ascending y.
        const int64_t srb = c->failSrcRowBytes ? 0 : src.rowBytes, drb = c->failDstRowBytes ? 0 : dst.rowBytes;
        for (int64_t y = c->eff[1]; y < c->eff[3]; ++y)
          std::memcpy(c->expected.data() + (dst.origin - dst.block) + rowOffset(c->eff[0], y, db, drb),
                      src.origin + rowOffset(c->eff[0], y, sb, srb), size_t(c->width) * 16);
        // Compares the full block, so a stray write into padding or outside the window shows up as
        // well.
        if (std::memcmp(c->expected.data(), dst.block, dst.size) != 0)
          fail("output is not the source over the window");
      } else if (std::memcmp(c->expected.data(), dst.block, dst.size) != 0) {
        fail("failed render wrote the output");
      }
    }

    // Every image fetched is released once, the source first.
    int gotSrc = 0, gotDst = 0, relSrc = 0, relDst = 0;
    bool srcFirst = true;
    {
      std::lock_guard<std::recursive_mutex> lock(gHostObj->mutex);
      for (const std::string& c : gHostObj->calls) {
        // Fetches match by prefix, so text after the clip name does not matter; releases must
        // match the whole entry.
        if (c.rfind("clipGetImage Source", 0) == 0) ++gotSrc;
        if (c.rfind("clipGetImage Output", 0) == 0) ++gotDst;
        if (c == "clipReleaseImage Source") ++relSrc;
        // At no point in the log may output releases outnumber source releases. Source, source,
        // output, output passes, while an output release at the start fails.
        if (c == "clipReleaseImage Output" && ++relDst > relSrc) srcFirst = false;
      }
      gHostObj->calls.clear();
    }
    if (gotSrc != fetched) fail("source images fetched", gotSrc, fetched);
    if (relSrc != heldSrc) fail("source image releases", relSrc, heldSrc);
    if (relDst != heldDst) fail("output image releases", relDst, heldDst);
    if (!srcFirst) fail("output released before source");
  }
};

}  // namespace

// Runs once before any input. The environment is set before the bundle is loaded, so code that
// reads it while loading already sees these values.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No log file (no folder can be made under /dev/null) and no DNS-SD daemon, unless asked.
  static char home[] = "/tmp/halvex-fuzz-home-XXXXXX";
  // mkdtemp writes the chosen name into `home`, which is static so that the exit handler can still
  // use it. rmdir removes the folder only if it is empty.
  if (!std::getenv("HALVEX_FUZZ_LOG") && mkdtemp(home)) {
    setenv("HOME", home, 1);
    setenv("XDG_STATE_HOME", "/dev/null", 1);
    std::atexit([] { rmdir(home); });
  }
  if (!std::getenv("HALVEX_FUZZ_DNSSD")) setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/halvex-fuzz", 1);
  if (std::getenv("HALVEX_FUZZ_STATS"))
    std::atexit([] {
      // Each pair is two renders, hence the factor of 2. Those renders are also part of the first
      // two counts.
      std::fprintf(stderr, "plugin: %ld renders done, %ld refused, %ld side by side, %ld instances, %ld other actions\n",
                   gRendered, gRefused, 2 * gPairs, gCreated, gActions);
    });
  // Never deleted, so it remains usable until the process ends.
  gHostObj = new Host();
  std::string error;
  if (!gHostObj->loadBundle(Host::defaultBundlePath(), false, &error)) {
    std::fprintf(stderr, "plugin: cannot load %s: %s\n", Host::defaultBundlePath().c_str(), error.c_str());
    std::exit(1);
  }
  if (gHostObj->bootstrap() != kOfxStatOK) {
    std::fprintf(stderr, "plugin: bootstrap failed\n");
    std::exit(1);
  }
  return 0;
}

// Runs up to 12 steps, stopping early when the input is used up; a step already begun finishes on
// zeros. `in` is declared before `session`, so it is still there when the session destroys its
// instances.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  Session session(in);
  for (int k = 0; k < 12 && !in.empty(); ++k) session.step();
  return 0;
}
