/*
 * Tests the CoreFoundation layer through its C functions and the halvex::cf extension point:
 * reference counts, equality and hashing by content, string and number conversion, the clock, and
 * counting from several threads. Small helpers create numbers and dictionaries with one reference,
 * which the calling test must release. The tests then read CFGetRetainCount to see who holds what.
 * Widget, a type registered here, adds to an atomic counter when it is destroyed, which shows the
 * moment of the last release, when there is no longer an object whose count could be read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "platform/corefoundation/CoreFoundation.h"
#include "platform/corefoundation/cf_object.h"

namespace {

// The number is built from the bytes at &v during the call, so the address of a parameter is
// enough. The caller owns the one reference returned and must release it.
CFNumberRef num(int32_t v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); }
CFNumberRef numD(double v) { return CFNumberCreate(nullptr, kCFNumberFloat64Type, &v); }

CFMutableDictionaryRef newDict() {
  return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

TEST(CFLifetime, CountsAndConstants) {
  CFNumberRef n = num(5);
  EXPECT_EQ(CFGetRetainCount(n), 1);
  EXPECT_EQ(CFRetain(n), n);
  EXPECT_EQ(CFGetRetainCount(n), 2);
  CFRelease(n);
  EXPECT_EQ(CFGetRetainCount(n), 1);
  CFRelease(n);

  // CFSTR is interned by content and immortal, like kCFBoolean*.
  EXPECT_EQ(CFSTR("Width"), CFSTR("Width"));
  // Two releases against one retain would leave an ordinary object one reference short. For these
  // constants the count must read the same afterwards, so code that releases a constant by the
  // usual ownership rules does no harm.
  for (CFTypeRef constant : {CFTypeRef(CFSTR("x")), CFTypeRef(kCFBooleanTrue), CFTypeRef(kCFBooleanFalse)}) {
    CFIndex before = CFGetRetainCount(constant);
    CFRelease(constant);
    CFRelease(constant);
    CFRetain(constant);
    EXPECT_EQ(CFGetRetainCount(constant), before);
  }
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
}

TEST(CFLifetime, CollectionsRetainWhatTheyHold) {
  CFNumberRef a = num(1), b = num(2);
  CFMutableDictionaryRef d = newDict();
  // The count becomes 2: one reference is the test's own, the other the dictionary's. The checks
  // below follow that second reference as it moves from a to b and then goes away with the key.
  CFDictionarySetValue(d, CFSTR("k"), a);
  EXPECT_EQ(CFGetRetainCount(a), 2);
  CFDictionarySetValue(d, CFSTR("k"), b);  // replacing releases the old value
  EXPECT_EQ(CFGetRetainCount(a), 1);
  EXPECT_EQ(CFGetRetainCount(b), 2);
  EXPECT_EQ(CFDictionaryGetCount(d), 1);
  CFDictionaryRemoveValue(d, CFSTR("k"));
  EXPECT_EQ(CFGetRetainCount(b), 1);
  EXPECT_FALSE(CFDictionaryContainsKey(d, CFSTR("k")));

  // a appears twice on purpose. The array takes a reference per slot, not per distinct object, so
  // a goes from 1 to 3, and releasing arr must give both back.
  const void* items[] = {a, b, a};
  CFArrayRef arr = CFArrayCreate(nullptr, items, 3, &kCFTypeArrayCallBacks);
  EXPECT_EQ(CFGetRetainCount(a), 3);
  CFMutableArrayRef m = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(m, d);
  EXPECT_EQ(CFGetRetainCount(d), 2);
  EXPECT_EQ(CFArrayGetCount(arr), 3);
  EXPECT_EQ(CFArrayGetValueAtIndex(arr, 2), a);
  CFRelease(arr);
  CFRelease(m);
  EXPECT_EQ(CFGetRetainCount(a), 1);
  EXPECT_EQ(CFGetRetainCount(d), 1);

  // NULL callbacks: raw pointers, not retained, compared by address.
  static int x, y;
  // x and y both hold 0, so comparing what the pointers refer to could not tell them apart.
  // Finding &x but not &y shows that the addresses themselves are compared.
  CFMutableDictionaryRef raw = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  CFDictionarySetValue(raw, &x, &y);
  EXPECT_EQ(CFDictionaryGetValue(raw, &x), &y);
  EXPECT_EQ(CFDictionaryGetValue(raw, &y), nullptr);
  CFRelease(raw);

  CFRelease(d);
  CFRelease(a);
  CFRelease(b);
}

// {"name": s, "size": {"w": 1920, "h": 1080.0}, "list": [true, 2.5], "n": n}
CFDictionaryRef buildNested(CFStringRef name, CFNumberRef n) {
  // Returns a dictionary that the caller must release. name and n stay the caller's property; the
  // result merely adds its own references to them. Everything created in here is handed over to
  // the containers.
  CFMutableDictionaryRef size = newDict();
  int64_t w = 1920;
  CFNumberRef wn = CFNumberCreate(nullptr, kCFNumberSInt64Type, &w);
  CFNumberRef hn = numD(1080.0);
  CFDictionarySetValue(size, CFSTR("w"), wn);
  CFDictionarySetValue(size, CFSTR("h"), hn);
  CFNumberRef f = numD(2.5);
  const void* listItems[] = {kCFBooleanTrue, f};
  CFArrayRef list = CFArrayCreate(nullptr, listItems, 2, &kCFTypeArrayCallBacks);
  const void* keys[] = {CFSTR("name"), CFSTR("size"), CFSTR("list"), CFSTR("n")};
  const void* values[] = {name, size, list, n};
  CFDictionaryRef d = CFDictionaryCreate(nullptr, keys, values, 4, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks);
  // The containers have retained these objects by now, so dropping the local references leaves d
  // as the sole owner of size and list, and those as the owners of the numbers. Without this step
  // the objects would outlive d.
  for (CFTypeRef t : {CFTypeRef(wn), CFTypeRef(hn), CFTypeRef(f), CFTypeRef(list), CFTypeRef(size)}) CFRelease(t);
  return d;
}

TEST(CFEquality, NestedDictionariesByContent) {
  CFStringRef heapName = CFStringCreateWithCString(nullptr, "cam", kCFStringEncodingUTF8);
  // three and threeD hold the same value in different stored types, an integer and a double. They
  // must compare equal and also hash alike, because equal objects with different hashes would
  // break lookup in a hashed container.
  CFNumberRef three = num(3), threeD = numD(3.0), four = num(4);
  CFDictionaryRef a = buildNested(CFSTR("cam"), three);
  CFDictionaryRef b = buildNested(heapName, threeD);  // other objects, same values
  CFDictionaryRef c = buildNested(CFSTR("cam"), four);
  EXPECT_TRUE(CFEqual(a, b));
  EXPECT_EQ(CFHash(a), CFHash(b));
  EXPECT_FALSE(CFEqual(a, c));
  EXPECT_EQ(CFHash(three), CFHash(threeD));
  EXPECT_EQ(CFHash(heapName), CFHash(CFSTR("cam")));
  EXPECT_FALSE(CFEqual(three, kCFBooleanTrue));

  // Keys match by content, not by address.
  CFStringRef heapKey = CFStringCreateWithCString(nullptr, "size", kCFStringEncodingUTF8);
  const void* inner = nullptr;
  // inner is borrowed from a, with no reference added, so it may be used only while a is alive and
  // is absent from the releases at the end.
  ASSERT_TRUE(CFDictionaryGetValueIfPresent(a, heapKey, &inner));
  EXPECT_EQ(CFGetTypeID(inner), CFDictionaryGetTypeID());
  EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(inner)), 2);

  // Arrays are ordered.
  const void* ab[] = {three, four};
  const void* ba[] = {four, three};
  CFArrayRef x = CFArrayCreate(nullptr, ab, 2, &kCFTypeArrayCallBacks);
  CFArrayRef y = CFArrayCreate(nullptr, ba, 2, &kCFTypeArrayCallBacks);
  EXPECT_FALSE(CFEqual(x, y));

  for (CFTypeRef t : {CFTypeRef(heapName), CFTypeRef(heapKey), CFTypeRef(three), CFTypeRef(threeD), CFTypeRef(four),
                      CFTypeRef(a), CFTypeRef(b), CFTypeRef(c), CFTypeRef(x), CFTypeRef(y)})
    CFRelease(t);
}

// Lengths count UTF-16 units, not bytes or characters. The five bytes of the third case make 4
// units, while the four-byte sequence in the last one needs a surrogate pair, so with the
// exclamation mark it gives 3.
TEST(CFString, ContentLengthAndCopy) {
  struct Case {
    const char* text;
    CFIndex utf16;
  } cases[] = {{"", 0}, {"ITU_R_709_2", 11}, {"caf\xc3\xa9", 4}, {"\xf0\x9f\x98\x80!", 3}};
  for (const auto& c : cases) {
    CFStringRef s = CFStringCreateWithCString(nullptr, c.text, kCFStringEncodingUTF8);
    ASSERT_NE(s, nullptr) << c.text;
    EXPECT_EQ(CFStringGetLength(s), c.utf16) << c.text;
    EXPECT_TRUE(CFEqual(s, __CFStringMakeConstantString(c.text)));
    char buf[32];
    ASSERT_TRUE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8));
    EXPECT_STREQ(buf, c.text);
    size_t n = std::strlen(c.text);
    // n is the text's length in bytes without its terminator, so a buffer of that size is one byte
    // too small and the copy must report failure instead of cutting the text short. For the empty
    // string this means a size of 0.
    EXPECT_FALSE(CFStringGetCString(s, buf, static_cast<CFIndex>(n), kCFStringEncodingUTF8)) << "no room for NUL";
    EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
    CFRelease(s);
  }
  // Each string breaks UTF-8 in its own way: a truncated sequence, a stray continuation byte, an
  // encoded surrogate, an overlong form and a code point above U+10FFFF. Creation must return
  // null, so there is nothing to release.
  for (const char* bad : {"\xc3", "\x80", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"})
    EXPECT_EQ(CFStringCreateWithCString(nullptr, bad, kCFStringEncodingUTF8), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "caf\xc3\xa9", kCFStringEncodingASCII), nullptr);
}

TEST(CFNumber, StoredTypeAndConversions) {
  // Each row stores a value as one type and reads it as another. exact is the expected result of
  // CFNumberGetValue, which is false when the value changed on the way, though the output is still
  // written. Out-of-range values clamp, so 300 read as 8 bits gives 127, and fractions are cut
  // towards zero, so 2.5 gives 2.
  struct Case {
    CFNumberType createAs;
    double in;  // stored through the create type
    CFNumberType storedType;
    CFNumberType readAs;
    double expect;
    bool exact;
  } cases[] = {
      {kCFNumberIntType, 7, kCFNumberSInt32Type, kCFNumberFloat64Type, 7, true},
      {kCFNumberSInt32Type, 300, kCFNumberSInt32Type, kCFNumberSInt8Type, 127, false},
      {kCFNumberSInt32Type, -300, kCFNumberSInt32Type, kCFNumberSInt16Type, -300, true},
      {kCFNumberLongType, 1e12, kCFNumberSInt64Type, kCFNumberSInt32Type, 2147483647, false},
      {kCFNumberDoubleType, 2.5, kCFNumberFloat64Type, kCFNumberSInt32Type, 2, false},
      {kCFNumberDoubleType, -2.0, kCFNumberFloat64Type, kCFNumberSInt32Type, -2, true},
      {kCFNumberFloat64Type, 0.1, kCFNumberFloat64Type, kCFNumberFloat32Type, 0.1f, false},
      {kCFNumberFloat64Type, 0.5, kCFNumberFloat64Type, kCFNumberFloatType, 0.5, true},
      {kCFNumberFloat32Type, 0.25, kCFNumberFloat32Type, kCFNumberDoubleType, 0.25, true},
      {kCFNumberFloat64Type, -1e300, kCFNumberFloat64Type, kCFNumberSInt32Type, -2147483648.0, false},
      {kCFNumberFloat64Type, 9223372036854775808.0, kCFNumberFloat64Type, kCFNumberSInt64Type, 9223372036854775807.0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "create " << c.createAs << " " << c.in << " read " << c.readAs);
    unsigned char in[8];
    // CFNumberCreate reads raw bytes of the width its type names, so the double from the table
    // must first be converted to that very type. Passing the double's own bytes for an integer
    // type would store a meaningless number.
    switch (c.createAs) {
      case kCFNumberIntType:
      case kCFNumberSInt32Type: { int32_t v = static_cast<int32_t>(c.in); std::memcpy(in, &v, 4); break; }
      case kCFNumberLongType: { long v = static_cast<long>(c.in); std::memcpy(in, &v, sizeof v); break; }
      case kCFNumberFloat32Type: { float v = static_cast<float>(c.in); std::memcpy(in, &v, 4); break; }
      default: std::memcpy(in, &c.in, 8);
    }
    CFNumberRef n = CFNumberCreate(nullptr, c.createAs, in);
    EXPECT_EQ(CFNumberGetType(n), c.storedType);
    unsigned char out[8] = {};
    EXPECT_EQ(CFNumberGetValue(n, c.readAs, out) != 0, c.exact);
    double got;
    switch (c.readAs) {
      case kCFNumberSInt8Type: got = static_cast<int8_t>(out[0]); break;
      case kCFNumberSInt16Type: { int16_t v; std::memcpy(&v, out, 2); got = v; break; }
      case kCFNumberSInt32Type: { int32_t v; std::memcpy(&v, out, 4); got = v; break; }
      // The comparison takes place in double, where the largest int64_t rounds up to 2^63. The
      // expected literal in the table rounds the same way, so the two match. The separate check
      // after the loop compares such a value bit for bit.
      case kCFNumberSInt64Type: { int64_t v; std::memcpy(&v, out, 8); got = static_cast<double>(v); break; }
      case kCFNumberFloat32Type:
      case kCFNumberFloatType: { float v; std::memcpy(&v, out, 4); got = v; break; }
      default: std::memcpy(&got, out, 8);
    }
    EXPECT_EQ(got, c.expect);
    CFRelease(n);
  }
  // Large 64-bit integers keep every bit.
  int64_t big = std::numeric_limits<int64_t>::max(), back = 0;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &back));
  EXPECT_EQ(back, big);
  double d;
  // The largest int64_t needs 63 significant bits and a double has 53, so the conversion must
  // report a loss.
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberFloat64Type, &d));
  CFRelease(n);
}

TEST(CFTime, AbsoluteTimeIsUnixTimeSince2001) {
  EXPECT_EQ(kCFAbsoluteTimeIntervalSince1970, 978307200.0);
  // time() drops the fraction of a second. That makes before a lower bound as it stands, while
  // after can lie up to a second too early and needs the extra 1.0 below.
  double before = static_cast<double>(time(nullptr)) - 978307200.0;
  CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
  double after = static_cast<double>(time(nullptr)) - 978307200.0;
  EXPECT_GE(now, before);
  EXPECT_LT(now, after + 1.0);

  // Sub-microsecond steps: some pair of back-to-back readings lies < 1 µs apart.
  double smallest = 1.0, prev = CFAbsoluteTimeGetCurrent();
  // Stops at the first step below a microsecond, so the 10000 rounds are just an upper limit.
  // Between 2^29 and 2^30 seconds, neighbouring doubles lie about 0.12 µs apart, so such a step
  // can be represented.
  for (int i = 0; i < 10000 && !(smallest < 1e-6); ++i) {
    double t = CFAbsoluteTimeGetCurrent();
    ASSERT_GE(t, prev - 0.5);  // real-time clock; allow a small step back
    if (t > prev) smallest = std::min(smallest, t - prev);
    prev = t;
  }
  EXPECT_LT(smallest, 1e-6);
}

// A type from another stand-in, through the extension point.
class Widget final : public halvex::cf::Object {
public:
  static CFTypeID classTypeID() {
    // A function-local static is initialised once, even when threads race to it, so the type is
    // registered a single time and its id stays the same for the whole run.
    static const CFTypeID id = halvex::cf::registerType("Widget");
    return id;
  }
  explicit Widget(std::atomic<int>* destroyed) : Object(classTypeID()), destroyed_(destroyed) {}
  // The counter belongs to the test and must outlive the widget, since the destructor writes to
  // it.
  ~Widget() override { destroyed_->fetch_add(1); }

private:
  std::atomic<int>* destroyed_;
};

TEST(CFObject, RegisteredTypeWorksWithCFFunctions) {
  std::atomic<int> destroyed{0};
  CFTypeRef w = halvex::cf::toRef<CFTypeRef>(new Widget(&destroyed));
  EXPECT_EQ(CFGetTypeID(w), Widget::classTypeID());
  EXPECT_NE(Widget::classTypeID(), CFStringGetTypeID());
  EXPECT_STREQ(halvex::cf::typeName(Widget::classTypeID()), "Widget");
  EXPECT_NE(halvex::cf::cast<Widget>(w), nullptr);
  EXPECT_EQ(halvex::cf::cast<Widget>(CFSTR("w")), nullptr);
  EXPECT_TRUE(CFEqual(w, w));

  // Held by a dictionary, freed with the last reference wherever it goes.
  CFMutableDictionaryRef d = newDict();
  CFDictionarySetValue(d, CFSTR("w"), w);
  // Gives up the test's own reference. From here on the dictionary alone keeps the widget alive,
  // so releasing d must destroy it.
  CFRelease(w);
  EXPECT_EQ(destroyed.load(), 0);
  CFRelease(d);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(CFConcurrency, RetainReleaseFromManyThreads) {
  std::atomic<int> destroyed{0};
  CFTypeRef w = halvex::cf::toRef<CFTypeRef>(new Widget(&destroyed));
  CFMutableDictionaryRef d = newDict();
  CFDictionarySetValue(d, CFSTR("w"), w);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // Both counts are raised and lowered by all eight threads at once, and each round is
        // balanced. An update lost between threads would show up as a wrong count after the joins
        // or as an early destruction.
        CFRetain(w);
        CFRetain(d);
        EXPECT_TRUE(CFDictionaryContainsKey(d, CFSTR("w")));  // readers only
        CFRelease(d);
        CFRelease(w);
        CFRelease(CFRetain(CFSTR("w")));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Two references remain: the test's own and the one held by d. Releasing w and then d therefore
  // ends in exactly one destruction.
  EXPECT_EQ(CFGetRetainCount(w), 2);
  EXPECT_EQ(CFGetRetainCount(d), 1);
  CFRelease(w);
  CFRelease(d);
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
