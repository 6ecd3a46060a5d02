// Timer, read and write sources and dispatch_after, driven by one manager thread
// that waits in epoll on the watched descriptors and on a timerfd set to the
// earliest deadline.
#include "platform/dispatch/internal.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>

// Only the address of each instance matters: dispatch_source_create compares pointers and does not
// read id.
struct dispatch_source_type_s {
  int id;
};

extern "C" {
const dispatch_source_type_s _dispatch_source_type_timer{0};
const dispatch_source_type_s _dispatch_source_type_read{1};
const dispatch_source_type_s _dispatch_source_type_write{2};
}

using namespace halvex_dispatch;

namespace {

struct Source;

// An entry with a source holds no reference of its own, since the registration reference keeps the
// source alive until cancel erases the entry. An entry with a queue does own a reference, which
// fireTimersLocked gives back.
struct TimerEntry {
  Source* s;  // a timer source, or else a dispatch_after task:
  Queue* q;
  Task t;
};
using TimerMap = std::multimap<uint64_t, TimerEntry>;

// Every field of every source is guarded by Manager::m. Never destroyed:
// the manager thread runs until the process ends.
struct Manager {
  std::mutex m;
  int ep = -1;
  int tfd = -1;
  TimerMap timers;
  uint64_t armedAt = 0;  // deadline the timerfd is set to; 0 when unknown
  std::unordered_map<uint64_t, Source*> reads;  // by epoll registration id
  // Ids only grow and are not reused, so an event left over from a cancelled source cannot reach a
  // newer one that watches the same descriptor number.
  uint64_t nextId = 1;                          // 0 marks the timerfd
};

struct Source : Object {
  Source() : Object(Kind::Source) {}
  // Gives back the reference to the target queue taken in dispatch_source_create.
  ~Source() override { releaseInternal(target); }
  bool timer = false;
  uintptr_t handle = 0;
  uintptr_t mask = 0;
  Queue* target = nullptr;
  dispatch_function_t handler = nullptr;
  dispatch_function_t cancelHandler = nullptr;
  int suspended = 1;  // sources start suspended
  bool activated = false;
  // True from the first resume of an uncancelled source until cancel. Cancel clears it under the
  // lock, so the reference is given back just once.
  bool registered = false;  // holds the registration reference
  bool cancelled = false;
  bool cancelDelivered = false;
  // At most one event handler per source is queued or running. The cancel handler waits for this
  // to clear, so it cannot overlap the event handler.
  bool inflight = false;  // a handler is queued or running
  uint64_t pending = 0;   // events not yet handed to a handler
  // Copy of cancelled that can be read without taking Manager::m.
  std::atomic<bool> cancelFlag{false};
  std::atomic<uintptr_t> data{0};
  // timer
  bool timerSet = false;
  uint64_t start = DISPATCH_TIME_FOREVER;
  uint64_t interval = DISPATCH_TIME_FOREVER;
  uint64_t leeway = 0;
  bool inHeap = false;
  TimerMap::iterator heapIt;
  // read or write
  bool write = false;
  bool watching = false;
  // Stays 0 for timers and for sources not yet activated; cancel uses that to skip the epoll
  // cleanup.
  uint64_t regId = 0;
};

}  // namespace

static void* managerMain(void* arg);

static Manager* startManager() {
  auto* M = new Manager;
  M->ep = epoll_create1(EPOLL_CLOEXEC);
  M->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Id 0 tells managerMain that the timerfd woke it, not a source.
  ev.data.u64 = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (M->ep < 0 || M->tfd < 0 || epoll_ctl(M->ep, EPOLL_CTL_ADD, M->tfd, &ev) != 0 ||
      pthread_create(&t, &attr, managerMain, M) != 0) {
    fprintf(stderr, "dispatch: cannot start the source manager (errno %d)\n", errno);
    abort();
  }
  pthread_attr_destroy(&attr);
  return M;
}

static Manager& mgr() {
  // A local static is initialised once even if several threads get here together. Holding a
  // pointer means no destructor runs at exit under the still running thread.
  static Manager* M = startManager();
  return *M;
}

static Source* toSource(dispatch_source_t s) { return reinterpret_cast<Source*>(s); }

// Call after every change to timers. The system call is skipped when the earliest deadline has not
// moved.
static void armTimerfdLocked(Manager& M) {
  uint64_t earliest = M.timers.empty() ? DISPATCH_TIME_FOREVER : M.timers.begin()->first;
  if (earliest == M.armedAt) return;
  M.armedAt = earliest;
  // An all-zero it_value disarms the timerfd, which is what an empty map needs. A deadline already
  // in the past makes it expire at once, because the time is absolute.
  itimerspec its{};
  if (earliest != DISPATCH_TIME_FOREVER) {
    its.it_value.tv_sec = time_t(earliest / NSEC_PER_SEC);
    its.it_value.tv_nsec = long(earliest % NSEC_PER_SEC);
  }
  timerfd_settime(M.tfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

static void runHandler(void* p);
static void runCancel(void* p);

// Queues the event handler if there is something to report and nothing forbids it. Callers may try
// at any time under the lock: when it declines, pending is kept for a later attempt.
static void deliverLocked(Source* s) {
  if (s->cancelled || s->suspended > 0 || s->inflight || s->pending == 0) return;
  s->inflight = true;
  // Keeps the source alive while it sits in the queue as a bare context pointer; runHandler gives
  // this reference back.
  retainInternal(s);
  dispatch_async_f(toHandle(s->target), s, runHandler);
}

// Delivers the cancel handler at most once. It is tried from cancel, from the end of runHandler
// and from resume, because any of these can be the moment when the last obstacle goes away.
static void maybeCancelLocked(Source* s) {
  if (!s->cancelled || s->inflight || s->suspended > 0 || s->cancelDelivered) return;
  // Set even without a handler, so one installed after this point will not be called.
  s->cancelDelivered = true;
  if (!s->cancelHandler) return;
  retainInternal(s);
  dispatch_async_f(toHandle(s->target), s, runCancel);
}

static void scheduleTimerLocked(Manager& M, Source* s) {
  if (s->inHeap) {
    M.timers.erase(s->heapIt);
    s->inHeap = false;
  }
  if (s->timerSet && s->start != DISPATCH_TIME_FOREVER) {
    // DISPATCH_TIME_NOW is 0, so it is turned into a real time before it becomes the map key from
    // which later ticks are computed.
    uint64_t at = s->start == DISPATCH_TIME_NOW ? nowNs() : s->start;
    s->heapIt = M.timers.emplace(at, TimerEntry{s, nullptr, {}});
    s->inHeap = true;
  }
  armTimerfdLocked(M);
}

// Level-triggered as libdispatch is (readable for a read source, writable for
// a write source), but one shot per arming so that no second
// event comes while the handler runs; it is armed again afterwards.
static void armReadLocked(Manager& M, Source* s) {
  epoll_event ev{};
  ev.events = (s->write ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  ev.data.u64 = s->regId;
  if (!s->watching) {
    // watching becomes true only once epoll has accepted the descriptor, because EPOLL_CTL_MOD
    // works only on one already added.
    if (epoll_ctl(M.ep, EPOLL_CTL_ADD, int(s->handle), &ev) == 0) s->watching = true;
  } else {
    epoll_ctl(M.ep, EPOLL_CTL_MOD, int(s->handle), &ev);
  }
}

static void fireTimersLocked(Manager& M) {
  uint64_t now = nowNs();
  // Each periodic timer goes back in with a deadline later than now, so the loop cannot pick it
  // again and must end.
  while (!M.timers.empty() && M.timers.begin()->first <= now) {
    auto node = M.timers.extract(M.timers.begin());
    const TimerEntry& e = node.mapped();
    if (!e.s) {
      dispatch_async_f(toHandle(e.q), e.t.ctx, e.t.fn);
      // The queued work now keeps the queue alive, so the reference from dispatch_after_f can go;
      // the order matters if it was the last one.
      releaseInternal(e.q);
      continue;
    }
    Source* s = e.s;
    s->inHeap = false;
    uint64_t ticks = 1;
    // The second test makes sure the next deadline fits in 64 bits; if not, the timer is not put
    // back. Example: with a deadline of 1000, an interval of 100 and now at 1250, ticks is 1 + 2 =
    // 3 and the next deadline is 1300, still on the original grid.
    if (s->interval != DISPATCH_TIME_FOREVER &&
        (now - node.key()) / s->interval + 1 < (DISPATCH_TIME_FOREVER - now) / s->interval) {
      // Ticks missed while late are counted, not replayed.
      ticks += (now - node.key()) / s->interval;
      s->heapIt = M.timers.emplace(node.key() + ticks * s->interval, TimerEntry{s, nullptr, {}});
      s->inHeap = true;
    }
    s->pending += ticks;
    deliverLocked(s);
  }
  M.armedAt = 0;  // an expired timerfd is disarmed
  armTimerfdLocked(M);
}

static void readEventLocked(Source* s) {
  if (s->cancelled) return;
  if (s->write) {
    s->pending = 1;  // writable (or failed: the write will tell)
    deliverLocked(s);
    return;
  }
  int avail = 0;
  // If the byte count cannot be had or is 0, as at end of file, 1 is reported. A pending of 0
  // would make deliverLocked skip the event, and the handler would not learn of the end or error.
  if (ioctl(int(s->handle), FIONREAD, &avail) != 0 || avail < 1) avail = 1;
  s->pending = uint64_t(avail);
  deliverLocked(s);
}

static void* managerMain(void* arg) {
  pthread_setname_np(pthread_self(), "halvex.sources");
  // Taken from the argument because this thread may start while the static in mgr() is still being
  // initialised.
  Manager& M = *static_cast<Manager*>(arg);
  epoll_event evs[32];
  for (;;) {
    int n = epoll_wait(M.ep, evs, 32, -1);
    if (n < 0) continue;  // EINTR
    std::lock_guard<std::mutex> lk(M.m);
    for (int i = 0; i < n; ++i) {
      uint64_t id = evs[i].data.u64;
      if (id == 0) {
        uint64_t expirations;
        // The descriptor is non-blocking, so the loop ends with a failed read once the count is
        // taken. The count is not used: fireTimersLocked compares deadlines with the clock.
        while (read(M.tfd, &expirations, sizeof expirations) > 0) {
        }
        continue;
      }
      auto it = M.reads.find(id);  // gone if cancelled meanwhile
      if (it != M.reads.end()) readEventLocked(it->second);
    }
    fireTimersLocked(M);
  }
  return nullptr;
}

static void runHandler(void* p) {
  Source* s = static_cast<Source*>(p);
  Manager& M = mgr();
  dispatch_function_t fn = nullptr;
  {
    std::lock_guard<std::mutex> lk(M.m);
    if (!s->cancelled) {
      fn = s->handler;
      s->data.store(uintptr_t(s->pending), std::memory_order_relaxed);
      s->pending = 0;
    }
  }
  // Called without the lock, so the handler may itself suspend, cancel or reschedule the source;
  // Manager::m is not recursive and would deadlock. fn is null if the source was cancelled while
  // this was queued.
  if (fn) fn(s->context.load(std::memory_order_acquire));
  {
    std::lock_guard<std::mutex> lk(M.m);
    // Must come first, since maybeCancelLocked and deliverLocked both return while inflight is
    // set.
    s->inflight = false;
    if (s->cancelled) {
      maybeCancelLocked(s);
    } else if (s->timer) {
      deliverLocked(s);  // ticks that came while it ran, coalesced
    } else if (s->suspended == 0) {
      armReadLocked(M, s);
    }
  }
  // May be the last reference, so s must not be touched afterwards.
  releaseInternal(s);
}

static void runCancel(void* p) {
  Source* s = static_cast<Source*>(p);
  dispatch_function_t fn;
  {
    std::lock_guard<std::mutex> lk(mgr().m);
    fn = s->cancelHandler;
  }
  if (fn) fn(s->context.load(std::memory_order_acquire));
  releaseInternal(s);
}

namespace halvex_dispatch {

void sourceSuspend(Object* o) {
  std::lock_guard<std::mutex> lk(mgr().m);
  // Only counts. Timer ticks go on adding to pending while suspended, and are delivered as one
  // event on resume.
  ++static_cast<Source*>(o)->suspended;
}

void sourceResume(Object* o) {
  Source* s = static_cast<Source*>(o);
  Manager& M = mgr();
  std::lock_guard<std::mutex> lk(M.m);
  if (s->suspended == 0) return;
  if (--s->suspended > 0) return;
  // The first resume starts the source: it takes the registration reference and arms the timer or
  // the descriptor. A source cancelled before that is not registered and goes straight to its
  // cancel handler.
  if (!s->activated) {
    s->activated = true;
    if (!s->cancelled) {
      retainInternal(s);  // the registration's, given back at cancel
      s->registered = true;
      if (s->timer) {
        scheduleTimerLocked(M, s);
      } else {
        s->regId = M.nextId++;
        M.reads.emplace(s->regId, s);
        armReadLocked(M, s);
      }
    }
  } else if (!s->cancelled && !s->inflight) {
    if (s->timer) {
      deliverLocked(s);
    } else {
      s->pending = 0;  // look afresh: it may no longer be readable
      armReadLocked(M, s);
    }
  }
  maybeCancelLocked(s);
}

void sourceLastCallerRelease(Object* o) {
  dispatch_source_cancel(reinterpret_cast<dispatch_source_t>(o));
}

}  // namespace halvex_dispatch

extern "C" {

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                         uintptr_t mask, dispatch_queue_t queue) {
  if (type != DISPATCH_SOURCE_TYPE_TIMER && type != DISPATCH_SOURCE_TYPE_READ &&
      type != DISPATCH_SOURCE_TYPE_WRITE)
    return nullptr;
  if (!queue) queue = dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0);
  // Returned suspended, so handlers and timer can be set before the first resume without missing
  // an event.
  Source* s = new Source;
  s->timer = type == DISPATCH_SOURCE_TYPE_TIMER;
  s->write = type == DISPATCH_SOURCE_TYPE_WRITE;
  s->handle = handle;
  s->mask = mask;
  s->target = toQueue(queue);
  retainInternal(s->target);
  return reinterpret_cast<dispatch_source_t>(s);
}

void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval,
                               uint64_t leeway) {
  Source* s = toSource(source);
  if (!s->timer) return;
  Manager& M = mgr();
  std::lock_guard<std::mutex> lk(M.m);
  s->timerSet = true;
  s->start = start;
  s->interval = interval == 0 ? DISPATCH_TIME_FOREVER : interval;
  s->leeway = leeway;
  // Ticks of the old schedule that were not yet handed over are dropped.
  s->pending = 0;
  // Before activation the settings are only stored; the first resume schedules them.
  if (s->activated && !s->cancelled) scheduleTimerLocked(M, s);
}

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler) {
  std::lock_guard<std::mutex> lk(mgr().m);
  toSource(source)->handler = handler;
}

void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler) {
  std::lock_guard<std::mutex> lk(mgr().m);
  toSource(source)->cancelHandler = handler;
}

// Does not wait for a running event handler. Later calls return early, and a suspended source gets
// its cancel handler only after it is resumed.
void dispatch_source_cancel(dispatch_source_t source) {
  Source* s = toSource(source);
  Manager& M = mgr();
  bool dropRegistration = false;
  {
    std::lock_guard<std::mutex> lk(M.m);
    if (s->cancelled) return;
    s->cancelled = true;
    s->cancelFlag.store(true, std::memory_order_release);
    if (s->inHeap) {
      M.timers.erase(s->heapIt);
      s->inHeap = false;
      armTimerfdLocked(M);
    }
    if (s->regId) {
      M.reads.erase(s->regId);
      // Off epoll before the cancel handler can close the descriptor.
      if (s->watching) epoll_ctl(M.ep, EPOLL_CTL_DEL, int(s->handle), nullptr);
      s->watching = false;
    }
    dropRegistration = s->registered;
    s->registered = false;
    maybeCancelLocked(s);
  }
  // Released after the lock scope, once the source's fields are no longer needed, since this may
  // be the last reference.
  if (dropRegistration) releaseInternal(s);
}

intptr_t dispatch_source_testcancel(dispatch_source_t source) {
  return toSource(source)->cancelFlag.load(std::memory_order_acquire) ? 1 : 0;
}

uintptr_t dispatch_source_get_handle(dispatch_source_t source) { return toSource(source)->handle; }

uintptr_t dispatch_source_get_data(dispatch_source_t source) {
  return toSource(source)->data.load(std::memory_order_relaxed);
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work) {
  // Such work would never be due, so it is not stored and the context is left to the caller.
  if (when == DISPATCH_TIME_FOREVER) return;
  if (when == DISPATCH_TIME_NOW || when <= nowNs()) {
    dispatch_async_f(queue, context, work);
    return;
  }
  Queue* q = toQueue(queue);
  // Keeps the queue alive until the deadline, even if the caller releases it meanwhile.
  retainInternal(q);
  Manager& M = mgr();
  std::lock_guard<std::mutex> lk(M.m);
  M.timers.emplace(when, TimerEntry{nullptr, q, {work, context}});
  armTimerfdLocked(M);
}

}  // extern "C"
