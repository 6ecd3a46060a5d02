// CoreFoundation stand-in: reference-counted strings, numbers, booleans,
// dictionaries, arrays and the absolute-time clock.
#include "platform/corefoundation/CoreFoundation.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/corefoundation/cf_object.h"

using halvex::cf::Object;

namespace halvex::cf {

// Immortal objects report the largest CFIndex, since their counter is not maintained. For the
// others the number is a snapshot that another thread may change at once.
CFIndex Object::retainCount() const noexcept {
  return immortal_ ? std::numeric_limits<CFIndex>::max() : refs_.load(std::memory_order_relaxed);
}

// A previous count of zero or less means the last reference has already gone, so the call aborts
// instead of reviving the object. Relaxed order is enough because the caller must already hold a
// reference.
void Object::retain() noexcept {
  if (immortal_) return;
  if (refs_.fetch_add(1, std::memory_order_relaxed) <= 0) fatal("CFRetain", "object already released");
}

// The thread that takes the count from 1 to 0 is the one that tears the object down.
void Object::release() noexcept {
  if (immortal_) return;
  // The release half publishes this thread's writes to the object, and the acquire half makes
  // other threads' writes visible before teardown. A relaxed decrement would lose both.
  CFIndex before = refs_.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    lastReleased();
  } else if (before <= 0) {
    fatal("CFRelease", "object already released");
  }
}

// Allocated on first use and not destroyed, so objects handled during static destruction can still
// look up type names.
static std::mutex& typeMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// A name's position is its type ID, so the order of the built-in names must match the ID
// constants. Slot 0 is a placeholder that typeName reports as "unknown". Access the list with
// typeMutex held.
static std::vector<const char*>& typeNames() {
  static auto* names = new std::vector<const char*>{"", "CFString", "CFNumber", "CFBoolean", "CFDictionary", "CFArray"};
  return *names;
}

// The new ID is the index of the appended name: with six slots filled at the start, the first
// registered type gets 6. The pointer is stored, not the text, so name must stay valid for the
// life of the process.
CFTypeID registerType(const char* name) {
  std::lock_guard<std::mutex> lock(typeMutex());
  typeNames().push_back(name);
  return typeNames().size() - 1;
}

const char* typeName(CFTypeID type) {
  std::lock_guard<std::mutex> lock(typeMutex());
  return type > 0 && type < typeNames().size() ? typeNames()[type] : "unknown";
}

// Does not return. Callers rely on this and go on to use the checked pointer or index without a
// further test.
void fatal(const char* function, const char* what) {
  std::fprintf(stderr, "%s: %s\n", function, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace halvex::cf

using halvex::cf::expect;
using halvex::cf::fatal;
using halvex::cf::Forever;

// Mixes one byte at a time, with the product wrapping modulo 2^64. Equal byte sequences give equal
// results, which is what the hash and equal pairs below depend on.
static CFHashCode hashBytes(const void* data, size_t size) {
  // FNV-1a
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return static_cast<CFHashCode>(h);
}

// ---- Strings

__CFString::__CFString(const char* text, size_t size, bool immortal)
    : Object(halvex::cf::kStringTypeID, immortal), text_(nullptr), size_(size), owned_(new char[size + 1]) {
  // Copies the text, so the caller's buffer may go away afterwards. The extra byte holds a
  // terminator that lets c_str() be handed out directly; size_ does not count it.
  std::memcpy(owned_, text, size);
  owned_[size] = '\0';
  text_ = owned_;
}

__CFString::~__CFString() { delete[] owned_; }

// The cast relies on the caller having matched the type IDs, as CFEqual does. Comparison is
// bytewise, so two different Unicode spellings of the same character are unequal.
bool __CFString::equal(const Object& other) const {
  const auto& s = static_cast<const __CFString&>(other);
  return size_ == s.size_ && std::memcmp(text_, s.text_, size_) == 0;
}

CFHashCode __CFString::hash() const { return hashBytes(text_, size_); }

// Length in UTF-16 units when valid UTF-8, else -1.
static CFIndex utf16Length(const unsigned char* s, size_t n) {
  CFIndex units = 0;
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    size_t extra;
    uint32_t cp;
    // The lead byte gives the number of continuation bytes and the first payload bits. A stray
    // continuation byte such as 0x80 matches no case and is rejected.
    if (c < 0x80) {
      extra = 0;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return -1;
    }
    // The last continuation byte must lie inside the text. With n = 2, a three-byte lead at i = 0
    // gives 0 + 2 >= 2 and fails before anything is read past the end.
    if (i + extra >= n) return -1;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return -1;
      // Each continuation byte adds six bits: for C3 A9, 0x03 shifted left by six plus 0x29 gives
      // 0xE9.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values beyond Unicode's range. C0 80, for instance,
    // decodes to 0, below the two-byte minimum of 0x80.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    // Code points from 0x10000 up need a surrogate pair in UTF-16, so one four-byte sequence
    // counts as 2 units.
    units += cp >= 0x10000 ? 2 : 1;
    i += extra + 1;
  }
  return units;
}

static bool isASCII(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

extern "C" {

// Null stands for the default allocator. The create functions here ignore their allocator argument
// and use new.
const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFTypeRef CFRetain(CFTypeRef cf) {
  if (!cf) fatal("CFRetain", "NULL argument");
  halvex::cf::fromRef(cf)->retain();
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (!cf) fatal("CFRelease", "NULL argument");
  halvex::cf::fromRef(cf)->release();
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (!cf) fatal("CFGetRetainCount", "NULL argument");
  return halvex::cf::fromRef(cf)->retainCount();
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
  if (!cf) fatal("CFGetTypeID", "NULL argument");
  return halvex::cf::fromRef(cf)->typeID();
}

// Identical pointers are equal without a look at the contents. The type IDs must be compared
// before equal() runs, because the overrides cast the other object to their own type unchecked.
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
  if (!cf1 || !cf2) fatal("CFEqual", "NULL argument");
  if (cf1 == cf2) return true;
  const Object* a = halvex::cf::fromRef(cf1);
  const Object* b = halvex::cf::fromRef(cf2);
  return a->typeID() == b->typeID() && a->equal(*b);
}

// Objects that CFEqual calls equal must hash alike, or dictionary lookups that use these callbacks
// would miss them.
CFHashCode CFHash(CFTypeRef cf) {
  if (!cf) fatal("CFHash", "NULL argument");
  return halvex::cf::fromRef(cf)->hash();
}

CFTypeID CFStringGetTypeID(void) { return halvex::cf::kStringTypeID; }

// Interns the text: calls with equal contents get the same immortal object, so callers need not
// release it. The lock covers both lookup and insertion, which keeps two threads from creating the
// same constant twice.
CFStringRef __CFStringMakeConstantString(const char* cStr) {
  static std::mutex* mutex = new std::mutex;
  static auto* table = new std::unordered_map<std::string_view, const __CFString*>;
  std::string_view text(cStr);
  std::lock_guard<std::mutex> lock(*mutex);
  auto it = table->find(text);
  if (it != table->end()) return it->second;
  auto* s = new __CFString(text.data(), text.size(), true);
  // The key must view the new string's own buffer. A view of cStr would dangle if the caller's
  // memory were reused.
  table->emplace(std::string_view(s->c_str(), s->size()), s);
  return s;
}

// Text that does not fit the stated encoding, or an encoding other than UTF-8 and ASCII, yields
// NULL, while a NULL cStr aborts. On success the caller owns one reference.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (!cStr) fatal("CFStringCreateWithCString", "NULL argument");
  size_t n = std::strlen(cStr);
  if (encoding == kCFStringEncodingUTF8) {
    if (utf16Length(reinterpret_cast<const unsigned char*>(cStr), n) < 0) return nullptr;
  } else if (encoding == kCFStringEncodingASCII) {
    if (!isASCII(cStr, n)) return nullptr;
  } else {
    return nullptr;
  }
  return new __CFString(cStr, n, false);
}

// Counts UTF-16 units by walking the whole text on each call, so the cost grows with the length.
// It is not a byte count: "é" takes two bytes but has length 1.
CFIndex CFStringGetLength(CFStringRef theString) {
  const auto* s = expect<const __CFString>(theString, "CFStringGetLength");
  return utf16Length(reinterpret_cast<const unsigned char*>(s->c_str()), s->size());
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  const auto* s = expect<const __CFString>(theString, "CFStringGetCString");
  if (encoding != kCFStringEncodingUTF8 && !(encoding == kCFStringEncodingASCII && isASCII(s->c_str(), s->size())))
    return false;
  // The buffer must also hold the terminator: "abc" needs a bufferSize of at least 4. On failure
  // nothing is written, so there is no truncated copy.
  if (!buffer || bufferSize < 0 || static_cast<size_t>(bufferSize) <= s->size()) return false;
  std::memcpy(buffer, s->c_str(), s->size() + 1);
  return true;
}

// The pointer belongs to the string and is valid while the string lives. ASCII is granted when
// each byte is below 0x80, since the stored UTF-8 bytes are then the ASCII bytes too.
const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
  const auto* s = expect<const __CFString>(theString, "CFStringGetCStringPtr");
  if (encoding == kCFStringEncodingUTF8) return s->c_str();
  if (encoding == kCFStringEncodingASCII && isASCII(s->c_str(), s->size())) return s->c_str();
  return nullptr;
}

}  // extern "C"

// ---- Numbers

struct __CFNumber final : Object {
  static CFTypeID classTypeID() { return halvex::cf::kNumberTypeID; }
  __CFNumber(CFNumberType stored, bool isFloat, int64_t i, double d)
      : Object(halvex::cf::kNumberTypeID), stored(stored), isFloat(isFloat), i(i), d(d) {}

  bool equal(const Object& other) const override;
  CFHashCode hash() const override;

  const CFNumberType stored;  // canonical: SInt8/16/32/64, Float32/64
  const bool isFloat;
  // Holds the value when isFloat is false; it is 0 for floating-point numbers.
  const int64_t i;
  // Holds the value when isFloat is true. For integers it is a converted copy that may be rounded,
  // so the code reads i instead.
  const double d;
};

// A double that is an exact int64 value.
static bool exactInt64(double d, int64_t* out) {
  // The upper bound is exclusive because 2^63 is a double but does not fit int64_t. The range test
  // comes first so that the later cast is defined, and its negated form also rejects NaN.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

bool __CFNumber::equal(const Object& other) const {
  const auto& n = static_cast<const __CFNumber&>(other);
  if (!isFloat && !n.isFloat) return i == n.i;
  // NaN is treated as equal to NaN, unlike plain floating-point comparison, so that a NaN number
  // can be found again as a dictionary key.
  if (isFloat && n.isFloat) return d == n.d || (std::isnan(d) && std::isnan(n.d));
  double f = isFloat ? d : n.d;
  int64_t k = isFloat ? n.i : i;
  int64_t fk;
  // Mixed numbers compare as integers, not doubles. Converting the integer instead would make
  // 9007199254740993 equal to 9007199254740992.0, because the double rounds.
  return exactInt64(f, &fk) && fk == k;
}

CFHashCode __CFNumber::hash() const {
  int64_t k = i;
  if (isFloat && !exactInt64(d, &k)) {
    if (std::isnan(d)) return 0x7ff8;
    return hashBytes(&d, sizeof d);
  }
  return hashBytes(&k, sizeof k);
}

// Canonical stored type and size in bytes of a CFNumberType, or 0 if invalid.
static CFNumberType canonicalType(CFNumberType type, size_t* size) {
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: *size = 1; return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType: *size = 2; return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType: *size = 4; return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType: *size = 8; return kCFNumberSInt64Type;
    case kCFNumberLongType:
    case kCFNumberCFIndexType:
    // The size of long decides: where it is 8 bytes these types become SInt64, otherwise SInt32.
    case kCFNumberNSIntegerType: *size = sizeof(long); return sizeof(long) == 8 ? kCFNumberSInt64Type : kCFNumberSInt32Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: *size = 4; return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType: *size = 8; return kCFNumberFloat64Type;
    default: *size = 0; return 0;
  }
}

// Writes the nearest value T can hold, truncating fractions toward zero, and returns whether it
// equals the original. Output is written even when the result is false: for int8_t, 300 stores 127
// and 3.7 stores 3, both with false.
template <class T>
static bool storeInt(const __CFNumber* n, void* out) {
  constexpr int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  int64_t v;
  bool exact;
  if (n->isFloat) {
    // NaN fails each range comparison below, so without this branch it would reach the integer
    // cast, which is undefined for it.
    if (std::isnan(n->d)) {
      v = 0;
      exact = false;
    } else if (n->d <= static_cast<double>(lo)) {
      v = lo;
      exact = n->d == static_cast<double>(lo);
    } else if (n->d >= static_cast<double>(hi)) {
      v = hi;
      exact = n->d == static_cast<double>(hi) && sizeof(T) < 8;  // 2^63 rounds above INT64_MAX
    } else {
      v = static_cast<int64_t>(n->d);
      exact = static_cast<double>(v) == n->d;
    }
  } else {
    // Clamp before narrowing; the cast to T then cannot change the value.
    v = n->i < lo ? lo : n->i > hi ? hi : n->i;
    exact = v == n->i;
  }
  T t = static_cast<T>(v);
  std::memcpy(out, &t, sizeof t);
  return exact;
}

extern "C" {

CFTypeID CFNumberGetTypeID(void) { return halvex::cf::kNumberTypeID; }

// Reads through memcpy, so valuePtr may be unaligned, but it must point to as many bytes as
// theType implies. An invalid type or a NULL pointer aborts.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
  size_t size;
  CFNumberType stored = canonicalType(theType, &size);
  if (!stored) fatal("CFNumberCreate", "invalid number type");
  if (!valuePtr) fatal("CFNumberCreate", "NULL argument");
  switch (stored) {
    case kCFNumberSInt8Type: { int8_t v; std::memcpy(&v, valuePtr, 1); return new __CFNumber(stored, false, v, v); }
    case kCFNumberSInt16Type: { int16_t v; std::memcpy(&v, valuePtr, 2); return new __CFNumber(stored, false, v, v); }
    case kCFNumberSInt32Type: { int32_t v; std::memcpy(&v, valuePtr, 4); return new __CFNumber(stored, false, v, v); }
    case kCFNumberSInt64Type: { int64_t v; std::memcpy(&v, valuePtr, 8); return new __CFNumber(stored, false, v, static_cast<double>(v)); }
    case kCFNumberFloat32Type: { float v; std::memcpy(&v, valuePtr, 4); return new __CFNumber(stored, true, 0, v); }
    default: { double v; std::memcpy(&v, valuePtr, 8); return new __CFNumber(stored, true, 0, v); }
  }
}

// Returns the canonical type, not necessarily the one passed at creation: a number made as
// kCFNumberIntType reports kCFNumberSInt32Type.
CFNumberType CFNumberGetType(CFNumberRef number) { return expect<const __CFNumber>(number, "CFNumberGetType")->stored; }

// The result says whether the conversion was exact. A false result still leaves the converted
// value in valuePtr.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  const auto* n = expect<const __CFNumber>(number, "CFNumberGetValue");
  size_t size;
  CFNumberType want = canonicalType(theType, &size);
  if (!want) fatal("CFNumberGetValue", "invalid number type");
  if (!valuePtr) fatal("CFNumberGetValue", "NULL argument");
  switch (want) {
    case kCFNumberSInt8Type: return storeInt<int8_t>(n, valuePtr);
    case kCFNumberSInt16Type: return storeInt<int16_t>(n, valuePtr);
    case kCFNumberSInt32Type: return storeInt<int32_t>(n, valuePtr);
    case kCFNumberSInt64Type: return storeInt<int64_t>(n, valuePtr);
    case kCFNumberFloat32Type: {
      double src = n->isFloat ? n->d : static_cast<double>(n->i);
      float v = static_cast<float>(src);
      std::memcpy(valuePtr, &v, sizeof v);
      // NaN converts to NaN but would fail the equality test below, so it is reported as exact
      // here.
      if (std::isnan(src)) return true;
      int64_t back;
      // An integer can be rounded twice, to double and then to float, so the result is checked
      // against i as well. For 9007199254740993, src is already 9007199254740992 and equals v, and
      // the comparison with i is what reveals the loss.
      return static_cast<double>(v) == src && (n->isFloat || (exactInt64(v, &back) && back == n->i));
    }
    default: {
      double v = n->isFloat ? n->d : static_cast<double>(n->i);
      std::memcpy(valuePtr, &v, sizeof v);
      int64_t back;
      // INT64_MAX becomes 2^63 as a double, which exactInt64 refuses, so the result is false.
      return n->isFloat || (exactInt64(v, &back) && back == n->i);
    }
  }
}

}  // extern "C"

// ---- Booleans

struct __CFBoolean final : Object {
  static CFTypeID classTypeID() { return halvex::cf::kBooleanTypeID; }
  // Marked immortal, so retain and release do nothing. The constexpr constructor is what allows
  // the constinit objects below.
  constexpr explicit __CFBoolean(bool value) noexcept : Object(halvex::cf::kBooleanTypeID, true), value(value) {}
  CFHashCode hash() const override { return value ? 1 : 0; }
  const bool value;
};

// Compile-time initialisation makes both booleans usable from other static constructors, whatever
// order those run in.
static constinit Forever<__CFBoolean> gTrue{true};
static constinit Forever<__CFBoolean> gFalse{false};

extern "C" {

const CFBooleanRef kCFBooleanTrue = &gTrue.value;
const CFBooleanRef kCFBooleanFalse = &gFalse.value;

CFTypeID CFBooleanGetTypeID(void) { return halvex::cf::kBooleanTypeID; }
Boolean CFBooleanGetValue(CFBooleanRef boolean) { return expect<const __CFBoolean>(boolean, "CFBooleanGetValue")->value; }

}  // extern "C"

// ---- Collection callbacks

static const void* typeRetain(CFAllocatorRef, const void* value) { return CFRetain(value); }
static void typeRelease(CFAllocatorRef, const void* value) { CFRelease(value); }
static Boolean typeEqual(const void* a, const void* b) { return CFEqual(a, b); }
static CFHashCode typeHash(const void* value) { return CFHash(value); }

extern "C" {
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, typeRetain, typeRelease, nullptr, typeEqual, typeHash};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, typeRetain, typeRelease, nullptr, typeEqual};
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, typeRetain, typeRelease, nullptr, typeEqual};
}

// Missing callbacks mean: no retain or release, identity and address hash.
struct ValueCallBacks {
  CFDictionaryRetainCallBack retain = nullptr;
  CFDictionaryReleaseCallBack release = nullptr;
  CFDictionaryEqualCallBack equal = nullptr;

  // Returns what the retain callback returns, which may differ from the pointer passed in; that
  // result is what must be stored and later given to drop.
  const void* keep(const void* v) const { return retain ? retain(nullptr, v) : v; }
  void drop(const void* v) const {
    if (release) release(nullptr, v);
  }
  // Identity is tested first, so the equal callback sees only distinct pointers.
  bool same(const void* a, const void* b) const { return a == b || (equal && equal(a, b)); }
};

struct KeyCallBacks : ValueCallBacks {
  CFDictionaryHashCallBack hashOf = nullptr;
  CFHashCode hash(const void* k) const { return hashOf ? hashOf(k) : reinterpret_cast<uintptr_t>(k); }
};

// ---- Dictionaries

struct __CFDictionary final : Object {
  static CFTypeID classTypeID() { return halvex::cf::kDictionaryTypeID; }
  __CFDictionary(bool mutableDict, const CFDictionaryKeyCallBacks* kcb, const CFDictionaryValueCallBacks* vcb)
      : Object(halvex::cf::kDictionaryTypeID), isMutable(mutableDict) {
    if (kcb) {
      keys.retain = kcb->retain;
      keys.release = kcb->release;
      keys.equal = kcb->equal;
      keys.hashOf = kcb->hash;
    }
    if (vcb) {
      values.retain = vcb->retain;
      values.release = vcb->release;
      values.equal = vcb->equal;
    }
  }
  // Releases both halves of each entry once, balancing the keep calls in set.
  ~__CFDictionary() override {
    for (auto& e : entries) {
      keys.drop(e.key);
      values.drop(e.value);
    }
  }

  struct Entry {
    const void* key;
    const void* value;
    // Computed when the entry is inserted and not refreshed. A key whose hash changes while it is
    // stored can no longer be found.
    CFHashCode hash;
  };

  // Comparing the saved hashes first avoids most calls to the equal callback. The returned pointer
  // goes stale once entries are added or removed.
  const Entry* find(const void* key) const {
    CFHashCode h = keys.hash(key);
    for (const auto& e : entries)
      if (e.hash == h && keys.same(e.key, key)) return &e;
    return nullptr;
  }

  // Keys stay unique. For a key already present, the stored key is kept, the new one is not
  // retained, and the value alone is replaced.
  void set(const void* key, const void* value) {
    if (const Entry* found = find(key)) {
      auto& e = const_cast<Entry&>(*found);
      const void* old = e.value;
      // Retain the new value before dropping the old one. If both are the same object with one
      // reference, the opposite order would destroy it first.
      e.value = values.keep(value);
      values.drop(old);
      return;
    }
    entries.push_back({keys.keep(key), values.keep(value), keys.hash(key)});
  }

  bool equal(const Object& other) const override {
    const auto& d = static_cast<const __CFDictionary&>(other);
    if (entries.size() != d.entries.size()) return false;
    // With equal counts and unique keys, finding each key of one side in the other is enough.
    // Insertion order does not matter.
    for (const auto& e : entries) {
      const Entry* f = d.find(e.key);
      if (!f || !values.same(e.value, f->value)) return false;
    }
    return true;
  }
  // The count is a valid hash because equal dictionaries have equal counts, but all dictionaries
  // of the same size collide.
  CFHashCode hash() const override { return entries.size(); }

  const bool isMutable;
  KeyCallBacks keys;
  ValueCallBacks values;
  std::vector<Entry> entries;  // few entries: a linear scan beats hashing
};

static __CFDictionary* mutableDict(CFMutableDictionaryRef d, const char* fn) {
  auto* dict = expect<__CFDictionary>(d, fn);
  if (!dict->isMutable) fatal(fn, "immutable dictionary");
  return dict;
}

extern "C" {

CFTypeID CFDictionaryGetTypeID(void) { return halvex::cf::kDictionaryTypeID; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (numValues < 0 || (numValues > 0 && (!keys || !values))) fatal("CFDictionaryCreate", "invalid arguments");
  auto* d = new __CFDictionary(false, keyCallBacks, valueCallBacks);
  // Calls set directly, since the mutability check sits in mutableDict. Duplicate keys collapse
  // and the later value wins: keys a, a with values 1, 2 give one entry holding 2.
  for (CFIndex i = 0; i < numValues; ++i) d->set(keys[i], values[i]);
  return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  auto* d = new __CFDictionary(true, keyCallBacks, valueCallBacks);
  // Capacity is a reservation, not a limit; the dictionary can grow past it.
  if (capacity > 0) d->entries.reserve(static_cast<size_t>(capacity));
  return d;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  return static_cast<CFIndex>(expect<const __CFDictionary>(theDict, "CFDictionaryGetCount")->entries.size());
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key) {
  return expect<const __CFDictionary>(theDict, "CFDictionaryContainsKey")->find(key) != nullptr;
}

// The value is not retained for the caller. NULL means either a missing key or a stored NULL, and
// CFDictionaryGetValueIfPresent tells the two apart.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  const auto* e = expect<const __CFDictionary>(theDict, "CFDictionaryGetValue")->find(key);
  return e ? e->value : nullptr;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value) {
  const auto* e = expect<const __CFDictionary>(theDict, "CFDictionaryGetValueIfPresent")->find(key);
  if (e && value) *value = e->value;
  return e != nullptr;
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void* context) {
  const auto* d = expect<const __CFDictionary>(theDict, "CFDictionaryApplyFunction");
  if (!applier) fatal("CFDictionaryApplyFunction", "NULL applier");
  // Visits entries in insertion order. The applier must not add or remove entries, because that
  // would invalidate the iteration.
  for (const auto& e : d->entries) applier(e.key, e.value, context);
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  mutableDict(theDict, "CFDictionarySetValue")->set(key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key) {
  auto* d = mutableDict(theDict, "CFDictionaryRemoveValue");
  const auto* e = d->find(key);
  if (!e) return;
  // Copy the entry before erasing, as erase shifts later entries into its place. The releases come
  // last, so the dictionary is already consistent if they run other code.
  auto entry = *e;
  d->entries.erase(d->entries.begin() + (e - d->entries.data()));
  d->keys.drop(entry.key);
  d->values.drop(entry.value);
}

}  // extern "C"

// ---- Arrays

struct __CFArray final : Object {
  static CFTypeID classTypeID() { return halvex::cf::kArrayTypeID; }
  __CFArray(bool mutableArray, const CFArrayCallBacks* cb) : Object(halvex::cf::kArrayTypeID), isMutable(mutableArray) {
    if (cb) {
      values.retain = cb->retain;
      values.release = cb->release;
      values.equal = cb->equal;
    }
  }
  ~__CFArray() override {
    for (const void* v : items) values.drop(v);
  }
  // Order counts here, unlike in dictionaries: items are compared position by position.
  bool equal(const Object& other) const override {
    const auto& a = static_cast<const __CFArray&>(other);
    if (items.size() != a.items.size()) return false;
    for (size_t k = 0; k < items.size(); ++k)
      if (!values.same(items[k], a.items[k])) return false;
    return true;
  }
  CFHashCode hash() const override { return items.size(); }

  const bool isMutable;
  ValueCallBacks values;
  std::vector<const void*> items;
};

extern "C" {

CFTypeID CFArrayGetTypeID(void) { return halvex::cf::kArrayTypeID; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks) {
  if (numValues < 0 || (numValues > 0 && !values)) fatal("CFArrayCreate", "invalid arguments");
  auto* a = new __CFArray(false, callBacks);
  a->items.reserve(static_cast<size_t>(numValues));
  // Each item is retained through the callbacks, if given, and the destructor drops it again.
  for (CFIndex i = 0; i < numValues; ++i) a->items.push_back(a->values.keep(values[i]));
  return a;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks* callBacks) {
  auto* a = new __CFArray(true, callBacks);
  if (capacity > 0) a->items.reserve(static_cast<size_t>(capacity));
  return a;
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  return static_cast<CFIndex>(expect<const __CFArray>(theArray, "CFArrayGetCount")->items.size());
}

// Valid indexes run from 0 to count - 1; others abort. The array keeps its reference, so a caller
// that outlives the array must retain the item itself.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  const auto* a = expect<const __CFArray>(theArray, "CFArrayGetValueAtIndex");
  if (idx < 0 || static_cast<size_t>(idx) >= a->items.size()) fatal("CFArrayGetValueAtIndex", "index out of bounds");
  return a->items[static_cast<size_t>(idx)];
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value) {
  auto* a = expect<__CFArray>(theArray, "CFArrayAppendValue");
  if (!a->isMutable) fatal("CFArrayAppendValue", "immutable array");
  a->items.push_back(a->values.keep(value));
}

// ---- Time

const CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;

// Seconds since the start of 2001 UTC, negative for earlier times. A tv_sec of 978307201 with
// 500000000 ns gives 1.5.
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
  timespec ts;
  // This is the wall clock, which can jump when the system time is set, so differences between two
  // readings may even be negative.
  clock_gettime(CLOCK_REALTIME, &ts);
  // Subtract in integers first so the nanoseconds keep their precision.
  return static_cast<double>(ts.tv_sec - 978307200) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // extern "C"
