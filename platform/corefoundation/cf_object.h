// Internal to the Linux stand-ins: the common base of every CF object, so that
// objects of the other stand-in frameworks (pixel buffers, pools, sample and
// block buffers, format descriptions, compression sessions) work with
// CFRetain, CFRelease, CFGetRetainCount, CFGetTypeID, CFEqual and CFHash.
// System code never includes this header.
//
// A new kind of object:
//
//   class Session final : public halvex::cf::Object {
//   public:
//     static CFTypeID classTypeID() {
//       static const CFTypeID id = halvex::cf::registerType("VTCompressionSession");
//       return id;
//     }
//     Session() : Object(classTypeID()) {}
//     ~Session() override { ... }   // runs at the last CFRelease
//   };
//
//   VTCompressionSessionRef ref = halvex::cf::toRef<VTCompressionSessionRef>(new Session);
//   Session* s = halvex::cf::cast<Session>(ref);            // nullptr on NULL or another type
//   Session* t = halvex::cf::expect<Session>(ref, __func__); // aborts on NULL or another type
//   CFTypeID VTCompressionSessionGetTypeID(void) { return Session::classTypeID(); }
//
// An object starts with one reference, owned by whoever created it (the
// "Create" rule). When the last reference is released, lastReleased() runs on
// that thread; by default it deletes the object. An override may recycle the
// object instead (a pooled pixel buffer goes back to its pool) and hand it out
// again later after revive(). Handles are always made with toRef() from an
// Object pointer and turned back with fromRef()/cast(), never by casting a
// derived pointer to void* directly.
//
// String constants of a framework (kVTCompressionPropertyKey_RealTime, ...)
// are ready before any static initialiser runs and never destroyed:
//
//   HALVEX_CF_STRING_CONSTANT(kVTCompressionPropertyKey_RealTime, "RealTime");
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/corefoundation/CoreFoundation.h"

namespace halvex::cf {

class Object {
public:
  // immortal objects (constants) ignore retain and release.
  constexpr explicit Object(CFTypeID type, bool immortal = false) noexcept : refs_(1), type_(type), immortal_(immortal) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  CFTypeID typeID() const noexcept { return type_; }
  bool immortal() const noexcept { return immortal_; }
  CFIndex retainCount() const noexcept;

  void retain() noexcept;
  // Drops one reference; runs lastReleased() when it was the last.
  void release() noexcept;

  // Called with `other` of the same type id, never with itself.
  virtual bool equal(const Object& other) const { return this == &other; }
  virtual CFHashCode hash() const { return static_cast<CFHashCode>(reinterpret_cast<uintptr_t>(this)); }

protected:
  // The last reference is gone. Default: delete this.
  virtual void lastReleased() { delete this; }
  // Gives a recycled object its one new reference before it is handed out.
  void revive() noexcept { refs_.store(1, std::memory_order_relaxed); }

private:
  std::atomic<CFIndex> refs_;
  const CFTypeID type_;
  const bool immortal_;
};

// Type ids of the built-in kinds; registerType() hands out ids above these.
enum : CFTypeID {
  kStringTypeID = 1,
  kNumberTypeID = 2,
  kBooleanTypeID = 3,
  kDictionaryTypeID = 4,
  kArrayTypeID = 5,
};

// A fresh type id for a new kind of object; thread-safe. The name is kept for
// diagnostics and must outlive the process (a literal).
CFTypeID registerType(const char* name);
// The name given at registration, or "unknown".
const char* typeName(CFTypeID type);

template <class Ref>
inline Ref toRef(const Object* object) noexcept {
  return reinterpret_cast<Ref>(const_cast<Object*>(object));
}

inline Object* fromRef(CFTypeRef ref) noexcept { return static_cast<Object*>(const_cast<void*>(ref)); }

// T must derive from Object and have `static CFTypeID classTypeID()`.
template <class T>
inline T* cast(CFTypeRef ref) noexcept {
  Object* object = fromRef(ref);
  if (!object || object->typeID() != T::classTypeID()) return nullptr;
  return static_cast<T*>(object);
}

// Platform misuse crashes on macOS; do the same with a readable message.
[[noreturn]] void fatal(const char* function, const char* what);

template <class T>
inline T* expect(CFTypeRef ref, const char* function) {
  if (!ref) fatal(function, "NULL argument");
  T* object = cast<T>(ref);
  if (!object) fatal(function, "argument of the wrong type");
  return object;
}

// Holds a constant without ever destroying it, so it stays usable from other
// objects' destructors at exit.
template <class T>
union Forever {
  template <class... Args>
  constexpr explicit Forever(Args&&... args) : value(std::forward<Args>(args)...) {}
  constexpr ~Forever() {}
  T value;
};

}  // namespace halvex::cf

// The string object itself, visible so that constants can be made at compile
// time. Text is UTF-8 without its terminating NUL counted in size().
struct __CFString final : halvex::cf::Object {
  static CFTypeID classTypeID() { return halvex::cf::kStringTypeID; }
  // A constant over a literal: immortal, not copied.
  constexpr __CFString(const char* literal, size_t size) noexcept
      : Object(halvex::cf::kStringTypeID, true), text_(literal), size_(size), owned_(nullptr) {}
  // A copy of text; immortal ones are interned CFSTR strings.
  __CFString(const char* text, size_t size, bool immortal);
  ~__CFString() override;

  const char* c_str() const noexcept { return text_; }
  size_t size() const noexcept { return size_; }
  bool equal(const Object& other) const override;
  CFHashCode hash() const override;

private:
  const char* text_;
  size_t size_;
  char* owned_;
};

#define HALVEX_CF_STRING_CONSTANT(name, text)                                                    \
  static constinit ::halvex::cf::Forever<__CFString> name##Storage_{text, sizeof(text) - 1}; \
  extern "C" const CFStringRef name = &name##Storage_.value
