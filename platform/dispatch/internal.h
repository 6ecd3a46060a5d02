// Shared between the dispatch stand-in's own files; not for system code.
#pragma once

#include "platform/dispatch/dispatch.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace halvex_dispatch {

enum class Kind { Queue, Source, Semaphore };

// Every handle points at one of these. `refs` counts all holders (callers,
// queued tasks, armed sources); `xrefs` only the callers', so a source can be
// cancelled when its last caller lets go even though the system still holds it.
struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
  bool immortal = false;  // global queues ignore reference counting
  std::atomic<long> refs{1};
  std::atomic<long> xrefs{1};
  std::atomic<void*> context{nullptr};
};

struct Task {
  dispatch_function_t fn;
  void* ctx;
};

struct Queue : Object {
  Queue() : Object(Kind::Queue) {}
  std::string label;
  bool concurrent = false;
  std::mutex m;
  std::deque<Task> tasks;  // serial queues only
  bool scheduled = false;  // a drain is in the pool or running
  int suspended = 0;
};

inline Object* obj(dispatch_object_t o) { return reinterpret_cast<Object*>(o); }
inline Queue* toQueue(dispatch_queue_t q) { return reinterpret_cast<Queue*>(q); }
inline dispatch_queue_t toHandle(Queue* q) { return reinterpret_cast<dispatch_queue_t>(q); }

// Internal references: queued work and armed sources keep objects alive
// without counting as a caller's reference.
void retainInternal(Object* o);
void releaseInternal(Object* o);

// Monotonic nanoseconds, the clock behind dispatch_time_t.
uint64_t nowNs();

// Sources live in source.cpp; dispatch.cpp forwards these.
void sourceResume(Object* o);
void sourceSuspend(Object* o);
void sourceLastCallerRelease(Object* o);

}  // namespace halvex_dispatch
