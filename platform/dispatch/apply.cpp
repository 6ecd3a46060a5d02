// dispatch_apply_f: a fixed pool of one worker per core but one, which the
// calling thread joins. Calls from several threads share the pool; each
// caller always works on its own loop, so a call never waits for workers
// that are busy elsewhere.
#include "platform/dispatch/internal.h"

#include "platform/cpu/cpu.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

using namespace halvex_dispatch;

namespace {

// Per worker this many chunks, so that uneven jobs still balance.
constexpr size_t kChunksPerThread = 4;

struct Loop {
  void (*work)(void*, size_t);
  void* ctx;
  size_t n;
  size_t chunk;
  std::atomic<size_t> next{0};
  std::atomic<int> helpers{0};  // changed only under ApplyPool::m
};

// Never destroyed: its workers wait on it until the process ends.
struct ApplyPool {
  std::mutex m;
  std::condition_variable work;
  std::condition_variable done;
  std::vector<Loop*> loops;
  int workers = 0;
  int sleeping = 0;
};

}  // namespace

static void runChunks(Loop* l) {
  for (;;) {
    size_t b = l->next.fetch_add(l->chunk, std::memory_order_relaxed);
    if (b >= l->n) return;
    size_t e = std::min(l->n, b + l->chunk);
    for (size_t i = b; i < e; ++i) l->work(l->ctx, i);
  }
}

static void* applyWorkerMain(void* arg) {
  pthread_setname_np(pthread_self(), "halvex.apply");
  ApplyPool& P = *static_cast<ApplyPool*>(arg);
  std::unique_lock<std::mutex> lk(P.m);
  for (;;) {
    Loop* l = nullptr;
    for (Loop* c : P.loops) {
      if (c->next.load(std::memory_order_relaxed) < c->n) {
        l = c;
        break;
      }
    }
    if (!l) {
      ++P.sleeping;
      P.work.wait(lk);
      --P.sleeping;
      continue;
    }
    l->helpers.fetch_add(1, std::memory_order_relaxed);
    // Each helper brings in two more while work is left: no thundering herd
    // on the mutex, and short loops end before idle workers are disturbed.
    for (int i = 0; i < 2 && P.sleeping > 0; ++i) P.work.notify_one();
    lk.unlock();
    runChunks(l);
    lk.lock();
    // The caller may free l as soon as it sees 0, so l is not touched after this.
    if (l->helpers.fetch_sub(1, std::memory_order_acq_rel) == 1) P.done.notify_all();
  }
  return nullptr;
}

static ApplyPool* startApplyPool() {
  auto* P = new ApplyPool;
  int want = halvex::usableCpuCount() - 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  std::lock_guard<std::mutex> lk(P->m);
  for (int i = 0; i < want; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, applyWorkerMain, P) != 0) break;
    ++P->workers;
  }
  pthread_attr_destroy(&attr);
  return P;
}

static ApplyPool& applyPool() {
  static ApplyPool* P = startApplyPool();
  return *P;
}

namespace {
struct SerialLoop {
  size_t n;
  void* ctx;
  void (*work)(void*, size_t);
};
}  // namespace

static void runSerialLoop(void* p) {
  auto* l = static_cast<SerialLoop*>(p);
  for (size_t i = 0; i < l->n; ++i) l->work(l->ctx, i);
}

extern "C" void dispatch_apply_f(size_t iterations, dispatch_queue_t queue, void* context,
                                 void (*work)(void*, size_t)) {
  if (iterations == 0) return;
  if (queue && !toQueue(queue)->concurrent) {
    SerialLoop l{iterations, context, work};
    dispatch_sync_f(queue, &l, runSerialLoop);
    return;
  }
  if (iterations == 1) {
    work(context, 0);
    return;
  }
  ApplyPool& P = applyPool();
  size_t threads = size_t(P.workers) + 1;
  size_t chunk = std::max<size_t>(1, iterations / (threads * kChunksPerThread));
  size_t chunks = (iterations + chunk - 1) / chunk;
  if (P.workers == 0 || chunks == 1) {
    for (size_t i = 0; i < iterations; ++i) work(context, i);
    return;
  }
  Loop l;
  l.work = work;
  l.ctx = context;
  l.n = iterations;
  l.chunk = chunk;
  {
    std::lock_guard<std::mutex> lk(P.m);
    P.loops.push_back(&l);
    if (P.sleeping > 0) P.work.notify_one();
  }
  runChunks(&l);
  std::unique_lock<std::mutex> lk(P.m);
  P.loops.erase(std::find(P.loops.begin(), P.loops.end(), &l));
  P.done.wait(lk, [&] { return l.helpers.load(std::memory_order_acquire) == 0; });
}
