// Objects, the worker pool, queues, time and semaphores.
#include "platform/dispatch/internal.h"

#include "platform/cpu/cpu.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

using namespace halvex_dispatch;

namespace {

// Up to the usable CPUs (at least four), a worker is added whenever work
// waits and none is idle. Beyond that only when the pool has stalled: work
// has waited kStall and no worker has taken any, so every worker is blocked
// in a task (which may wait for the very work that is queued). Workers that
// are merely short of CPU time take work, and adding more of them would only
// multiply threads on a starved machine. The cap guards against runaway
// growth.
constexpr int kMaxWorkers = 512;
constexpr auto kIdleExit = std::chrono::seconds(3);
constexpr auto kStall = std::chrono::milliseconds(20);
// A busy serial queue goes back to the end of the line after this many tasks.
constexpr int kDrainBatch = 64;

struct Item {
  Queue* q;  // serial: drain it; concurrent: run t on its behalf
  Task t;
};

// Never destroyed: detached workers may still wait on it while the process exits.
struct Pool {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Item> items;
  int threads = 0;
  int idle = 0;     // workers waiting on cv
  int wakeups = 0;  // notifications sent that no waiter has taken up yet
  uint64_t taken = 0;       // items workers have taken, for the stall check
  bool watching = false;    // the stall watcher runs
  std::condition_variable watch;
};

int immediateWorkers() {
  static const int n = std::max(4, halvex::usableCpuCount());
  return n;
}

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// The queue whose task this thread runs. A pthread key rather than
// thread_local: in a dlopen-ed bundle thread_local is dynamic TLS, which
// LeakSanitizer's exit-time scan trips over.
pthread_key_t currentKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, nullptr);
    return k;
  }();
  return key;
}

Queue* current() { return static_cast<Queue*>(pthread_getspecific(currentKey())); }
void setCurrent(Queue* q) { pthread_setspecific(currentKey(), q); }

struct Semaphore : Object {
  Semaphore() : Object(Kind::Semaphore) {}
  std::mutex m;
  std::condition_variable cv;
  intptr_t value = 0;
  int waiters = 0;
};

}  // namespace

static void poolPush(const Item& it);

static void drain(Queue* q) {
  Queue* prev = current();
  setCurrent(q);
  bool requeue = false;
  for (int n = 0;; ++n) {
    Task t;
    {
      std::lock_guard<std::mutex> lk(q->m);
      if (q->tasks.empty() || q->suspended > 0) {
        q->scheduled = false;
        break;
      }
      if (n == kDrainBatch) {
        requeue = true;
        break;
      }
      t = q->tasks.front();
      q->tasks.pop_front();
    }
    t.fn(t.ctx);
    releaseInternal(q);  // the task's reference; the drain still holds one
  }
  setCurrent(prev);
  if (requeue)
    poolPush(Item{q, {}});  // hands the drain's reference on
  else
    releaseInternal(q);
}

static void runItem(const Item& it) {
  if (!it.q->concurrent) {
    drain(it.q);
    return;
  }
  Queue* prev = current();
  setCurrent(it.q);
  it.t.fn(it.t.ctx);
  setCurrent(prev);
}

static void* workerMain(void*) {
  pthread_setname_np(pthread_self(), "halvex.worker");
  Pool& p = pool();
  std::unique_lock<std::mutex> lk(p.m);
  auto idleSince = std::chrono::steady_clock::now();
  for (;;) {
    if (!p.items.empty()) {
      Item it = p.items.front();
      p.items.pop_front();
      ++p.taken;
      lk.unlock();
      runItem(it);
      lk.lock();
      idleSince = std::chrono::steady_clock::now();
      continue;
    }
    auto deadline = idleSince + kIdleExit;
    ++p.idle;
    p.cv.wait_until(lk, deadline);
    --p.idle;
    if (p.wakeups > 0) --p.wakeups;
    if (p.items.empty() && std::chrono::steady_clock::now() >= deadline) {
      --p.threads;
      return nullptr;
    }
  }
}

static bool startThread(void* (*main)(void*)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int rc = pthread_create(&t, &attr, main, nullptr);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

// Adds a worker while work waits that no worker has taken for kStall; leaves
// after kIdleExit with nothing waiting. One of the pool's threads, named so.
static void* watcherMain(void*) {
  pthread_setname_np(pthread_self(), "halvex.worker");
  Pool& p = pool();
  std::unique_lock<std::mutex> lk(p.m);
  auto quietSince = std::chrono::steady_clock::now();
  for (;;) {
    if (p.items.empty()) {
      if (std::chrono::steady_clock::now() - quietSince >= kIdleExit) {
        p.watching = false;
        return nullptr;
      }
      p.watch.wait_for(lk, kIdleExit);
      continue;
    }
    const uint64_t seen = p.taken;
    const auto due = std::chrono::steady_clock::now() + kStall;
    while (std::chrono::steady_clock::now() < due) p.watch.wait_until(lk, due);
    quietSince = std::chrono::steady_clock::now();
    if (p.items.empty() || p.taken != seen || p.idle > p.wakeups || p.threads >= kMaxWorkers) continue;
    ++p.threads;
    lk.unlock();
    const bool started = startThread(workerMain);
    lk.lock();
    if (!started) --p.threads;  // tried again after the next stall
  }
}

static void poolPush(const Item& it) {
  Pool& p = pool();
  const int immediate = immediateWorkers();
  bool notify = false, spawn = false, watch = false, wakeWatcher = false;
  {
    std::lock_guard<std::mutex> lk(p.m);
    p.items.push_back(it);
    if (p.idle > p.wakeups) {
      ++p.wakeups;
      notify = true;
    } else if (p.threads < immediate) {
      ++p.threads;
      spawn = true;
    } else if (!p.watching) {
      p.watching = true;
      watch = true;
    } else {
      wakeWatcher = true;
    }
  }
  if (notify) p.cv.notify_one();
  if (wakeWatcher) p.watch.notify_one();
  if (watch && !startThread(watcherMain)) {
    std::lock_guard<std::mutex> lk(p.m);
    p.watching = false;  // the next push beyond the limit tries again
  }
  if (spawn && !startThread(workerMain)) {
    // The item stays queued for the next worker that frees up.
    std::lock_guard<std::mutex> lk(p.m);
    --p.threads;
  }
}

namespace halvex_dispatch {

void retainInternal(Object* o) {
  if (!o->immortal) o->refs.fetch_add(1, std::memory_order_relaxed);
}

void releaseInternal(Object* o) {
  if (o->immortal) return;
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t t = uint64_t(ts.tv_sec) * NSEC_PER_SEC + uint64_t(ts.tv_nsec);
  return t ? t : 1;
}

}  // namespace halvex_dispatch

static void scheduleLocked(Queue* q, bool& schedule) {
  if (!q->scheduled && q->suspended == 0 && !q->tasks.empty()) {
    q->scheduled = true;
    schedule = true;
  }
}

static void startDrain(Queue* q) {
  retainInternal(q);
  poolPush(Item{q, {}});
}

static Queue* makeGlobal(const char* label) {
  Queue* q = new Queue;
  q->label = label;
  q->concurrent = true;
  q->immortal = true;
  return q;
}

namespace {
struct SyncCall {
  dispatch_function_t fn;
  void* ctx;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};
}  // namespace

static void syncTrampoline(void* p) {
  auto* c = static_cast<SyncCall*>(p);
  c->fn(c->ctx);
  std::lock_guard<std::mutex> lk(c->m);
  c->done = true;
  c->cv.notify_one();  // under the lock: the caller frees c once it sees done
}

extern "C" {

void dispatch_retain(dispatch_object_t object) {
  Object* o = obj(object);
  if (o->immortal) return;
  o->refs.fetch_add(1, std::memory_order_relaxed);
  o->xrefs.fetch_add(1, std::memory_order_relaxed);
}

void dispatch_release(dispatch_object_t object) {
  Object* o = obj(object);
  if (o->immortal) return;
  if (o->xrefs.fetch_sub(1, std::memory_order_acq_rel) == 1 && o->kind == Kind::Source)
    sourceLastCallerRelease(o);
  releaseInternal(o);
}

void* dispatch_get_context(dispatch_object_t object) {
  return obj(object)->context.load(std::memory_order_acquire);
}

void dispatch_set_context(dispatch_object_t object, void* context) {
  obj(object)->context.store(context, std::memory_order_release);
}

void dispatch_suspend(dispatch_object_t object) {
  Object* o = obj(object);
  if (o->kind == Kind::Source) {
    sourceSuspend(o);
  } else if (o->kind == Kind::Queue && !o->immortal) {
    Queue* q = static_cast<Queue*>(o);
    std::lock_guard<std::mutex> lk(q->m);
    ++q->suspended;
  }
}

void dispatch_resume(dispatch_object_t object) {
  Object* o = obj(object);
  if (o->kind == Kind::Source) {
    sourceResume(o);
  } else if (o->kind == Kind::Queue && !o->immortal) {
    Queue* q = static_cast<Queue*>(o);
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lk(q->m);
      if (q->suspended == 0) return;
      --q->suspended;
      scheduleLocked(q, schedule);
    }
    if (schedule) startDrain(q);
  }
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) {
  Queue* q = new Queue;
  if (label) q->label = label;
  return toHandle(q);
}

dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags) {
  static Queue* const globals[] = {
      makeGlobal("com.apple.root.background-qos"),  makeGlobal("com.apple.root.utility-qos"),
      makeGlobal("com.apple.root.default-qos"),     makeGlobal("com.apple.root.user-initiated-qos"),
      makeGlobal("com.apple.root.user-interactive-qos"),
  };
  if (flags != 0) return nullptr;
  switch (identifier) {
    case QOS_CLASS_BACKGROUND:
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND:
      return toHandle(globals[0]);
    case QOS_CLASS_UTILITY:
    case DISPATCH_QUEUE_PRIORITY_LOW:
      return toHandle(globals[1]);
    case QOS_CLASS_UNSPECIFIED:
    case QOS_CLASS_DEFAULT:
      return toHandle(globals[2]);
    case QOS_CLASS_USER_INITIATED:
    case DISPATCH_QUEUE_PRIORITY_HIGH:
      return toHandle(globals[3]);
    case QOS_CLASS_USER_INTERACTIVE:
      return toHandle(globals[4]);
    default:
      return nullptr;
  }
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
  Queue* q = queue ? toQueue(queue) : current();
  return q ? q->label.c_str() : "";
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  Queue* q = toQueue(queue);
  if (q->concurrent) {
    poolPush(Item{q, {work, context}});
    return;
  }
  retainInternal(q);  // a queue lives until its last task has run
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lk(q->m);
    q->tasks.push_back(Task{work, context});
    scheduleLocked(q, schedule);
  }
  if (schedule) startDrain(q);
}

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  Queue* q = toQueue(queue);
  Queue* prev = current();
  if (q->concurrent) {
    setCurrent(q);
    work(context);
    setCurrent(prev);
    return;
  }
  if (prev == q) {
    fprintf(stderr, "dispatch_sync_f on the current queue '%s' would deadlock\n", q->label.c_str());
    abort();
  }
  // An idle queue is taken over by the caller, which saves two thread switches.
  bool claimed = false;
  {
    std::lock_guard<std::mutex> lk(q->m);
    if (!q->scheduled && q->suspended == 0 && q->tasks.empty()) {
      q->scheduled = true;
      claimed = true;
    }
  }
  if (claimed) {
    setCurrent(q);
    work(context);
    setCurrent(prev);
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lk(q->m);
      q->scheduled = false;
      scheduleLocked(q, schedule);
    }
    if (schedule) startDrain(q);
    return;
  }
  SyncCall call;
  call.fn = work;
  call.ctx = context;
  dispatch_async_f(queue, &call, syncTrampoline);
  std::unique_lock<std::mutex> lk(call.m);
  call.cv.wait(lk, [&] { return call.done; });
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  uint64_t base = when == DISPATCH_TIME_NOW ? nowNs() : when;
  if (delta >= 0) {
    // As in libdispatch, times past INT64_MAX mean forever.
    if (base > uint64_t(INT64_MAX) || uint64_t(delta) > uint64_t(INT64_MAX) - base) return DISPATCH_TIME_FOREVER;
    return base + uint64_t(delta);
  }
  uint64_t back = uint64_t(-(delta + 1)) + 1;
  return back >= base ? 1 : base - back;
}

dispatch_semaphore_t dispatch_semaphore_create(intptr_t value) {
  if (value < 0) return nullptr;
  Semaphore* s = new Semaphore;
  s->value = value;
  return reinterpret_cast<dispatch_semaphore_t>(s);
}

intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout) {
  Semaphore* s = reinterpret_cast<Semaphore*>(dsema);
  std::unique_lock<std::mutex> lk(s->m);
  if (s->value == 0 && timeout != DISPATCH_TIME_NOW) {
    ++s->waiters;
    if (timeout == DISPATCH_TIME_FOREVER) {
      s->cv.wait(lk, [&] { return s->value > 0; });
    } else {
      // steady_clock is CLOCK_MONOTONIC, the clock of dispatch_time_t.
      std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(timeout)};
      s->cv.wait_until(lk, until, [&] { return s->value > 0; });
    }
    --s->waiters;
  }
  if (s->value == 0) return 1;
  --s->value;
  return 0;
}

intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema) {
  Semaphore* s = reinterpret_cast<Semaphore*>(dsema);
  std::lock_guard<std::mutex> lk(s->m);
  ++s->value;
  if (s->waiters == 0) return 0;
  s->cv.notify_one();
  return 1;
}

}  // extern "C"
