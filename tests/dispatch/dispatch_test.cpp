// The guarantees the system takes from the dispatch layer: serial order,
// waiting and not waiting, no starvation by blocked tasks, the parallel loop,
// timers, read sources and cancellation.
#include "platform/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cpu/cpu.h"
#include "tests/support/proc_figures.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Lets a capturing lambda through the dispatch calls, which take a plain function pointer and a
// void* context.
struct Fn {
  std::function<void()> f;
};

// Owns the context: the Fn is deleted after its single call. Use it only with an Fn made by new.
void callAndFree(void* p) {
  std::unique_ptr<Fn> fn(static_cast<Fn*>(p));
  fn->f();
}

// Borrows the context, for an Fn that lives on the caller's stack.
void callOnly(void* p) { static_cast<Fn*>(p)->f(); }

// The Fn goes on the heap because the caller returns before the task runs. Whatever f captures by
// reference must outlive the task, which is why the tests drain the queue or wait on a semaphore
// before their locals go.
void async(dispatch_queue_t q, std::function<void()> f) {
  dispatch_async_f(q, new Fn{std::move(f)}, callAndFree);
}

// The Fn can stay on the stack, since dispatch_sync_f returns only after it has run. Calling this
// from a task on q itself would deadlock.
void sync(dispatch_queue_t q, std::function<void()> f) {
  Fn fn{std::move(f)};
  dispatch_sync_f(q, &fn, callOnly);
}

// A semaphore wait that cannot hang a test.
bool waitFor(dispatch_semaphore_t s, int ms = 5000) {
  // A wait returns 0 when it got a signal and non-zero on timeout. The default of 5000 ms is
  // 5,000,000,000 ns, more than 32 bits hold, hence the cast.
  return dispatch_semaphore_wait(s, dispatch_time(DISPATCH_TIME_NOW, int64_t(ms) * NSEC_PER_MSEC)) == 0;
}

// hardware_concurrency may return 0 when the count is unknown.
int cores() { return int(std::max(1u, std::thread::hardware_concurrency())); }

// Closes whichever ends it still holds. When a read source takes over a descriptor, the test sets
// r to -1, or the number would be closed twice, the second time perhaps as somebody else's file.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe(p) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void put(size_t n) {
    std::vector<char> b(n, 'x');
    // A failed ASSERT in a helper returns from the helper only; the calling test carries on.
    ASSERT_EQ(write(w, b.data(), n), ssize_t(n));
  }
};

// ---------------------------------------------------------------- serial queues

struct OrderCase {
  int submitters;
  int perSubmitter;
};
// Readable, stable test names (the default prints the bytes, padding included).
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.submitters << "x" << c.perSubmitter; }

class SerialOrder : public ::testing::TestWithParam<OrderCase> {};

// Each task raises a flag on entry and lowers it on exit, so a second task running at the same
// time finds it raised. Order is promised per submitter only: how the submitters' tasks interleave
// is open, so each one has its own list.
TEST_P(SerialOrder, TasksRunOneAtATimeInSubmissionOrder) {
  const OrderCase c = GetParam();
  dispatch_queue_t q = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::vector<std::vector<int>> seen(c.submitters);  // touched only on q
  std::vector<std::thread> threads;
  for (int s = 0; s < c.submitters; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < c.perSubmitter; ++i) {
        async(q, [&, s, i] {
          if (inside.exchange(true)) overlaps++;
          seen[s].push_back(i);
          // Giving up the CPU while the flag is raised makes an overlap more likely to show.
          if (i % 64 == 0) std::this_thread::yield();
          inside.store(false);
        });
      }
    });
  }
  // The submitters must be done first; the empty sync below then follows every task and makes seen
  // readable from this thread.
  for (auto& t : threads) t.join();
  sync(q, [] {});  // runs after everything submitted before it
  EXPECT_EQ(overlaps.load(), 0);
  for (int s = 0; s < c.submitters; ++s) {
    ASSERT_EQ(int(seen[s].size()), c.perSubmitter);
    for (int i = 0; i < c.perSubmitter; ++i) ASSERT_EQ(seen[s][i], i) << "submitter " << s;
  }
  dispatch_release(q);
}

INSTANTIATE_TEST_SUITE_P(Submitters, SerialOrder,
                         ::testing::Values(OrderCase{1, 2000}, OrderCase{4, 1000}, OrderCase{16, 200}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST(SerialQueue, AsyncDoesNotWaitAndSyncWaitsForEarlierTasks) {
  dispatch_queue_t q = dispatch_queue_create("test.wait", nullptr);
  dispatch_semaphore_t gate = dispatch_semaphore_create(0);
  std::atomic<int> step{0};
  async(q, [&] {
    dispatch_semaphore_wait(gate, DISPATCH_TIME_FOREVER);
    step = 1;
  });
  // The digits record the order: 0 becomes 1, then 1 * 10 + 2 = 12. Run the other way round, the
  // tasks would leave 1, and a sync that did not wait would see 0 or 1.
  async(q, [&] { step = step * 10 + 2; });
  EXPECT_EQ(step.load(), 0);  // the caller came back while the first task is held
  // The gate needs a thread of its own, because this one is about to block in sync.
  std::thread opener([&] {
    std::this_thread::sleep_for(milliseconds(50));
    dispatch_semaphore_signal(gate);
  });
  int seenBySync = -1;
  sync(q, [&] { seenBySync = step.load(); });
  EXPECT_EQ(seenBySync, 12);
  opener.join();
  dispatch_release(gate);
  dispatch_release(q);
}

TEST(SerialQueue, SyncOnIdleQueueFromThreadAndFromAnotherQueue) {
  dispatch_queue_t a = dispatch_queue_create("test.a", nullptr);
  dispatch_queue_t b = dispatch_queue_create("test.b", nullptr);
  // A plain int is enough: sync and the semaphore order every access to it.
  int ran = 0;
  sync(a, [&] {
    ++ran;
    EXPECT_STREQ(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL), "test.a");
  });
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  async(a, [&] {
    // The task on a blocks its worker until b has run, so b must get by without that worker or be
    // run by the caller itself.
    sync(b, [&] { ++ran; });
    dispatch_semaphore_signal(done);
  });
  ASSERT_TRUE(waitFor(done));
  EXPECT_EQ(ran, 2);
  EXPECT_STREQ(dispatch_queue_get_label(b), "test.b");
  dispatch_release(done);
  dispatch_release(a);
  dispatch_release(b);
}

TEST(SerialQueue, ReleasedQueueStillRunsItsPendingTasks) {
  dispatch_queue_t q = dispatch_queue_create("test.orphan", nullptr);
  dispatch_semaphore_t gate = dispatch_semaphore_create(0);
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  std::atomic<int> count{0};
  // Holds the queue so that all the later tasks are still pending when the last reference is
  // dropped.
  async(q, [&] { dispatch_semaphore_wait(gate, DISPATCH_TIME_FOREVER); });
  for (int i = 0; i < 100; ++i) async(q, [&] { count++; });
  // Being last on a serial queue, this signal also means that the 100 increments are done.
  async(q, [&] { dispatch_semaphore_signal(done); });
  dispatch_release(q);
  dispatch_semaphore_signal(gate);
  ASSERT_TRUE(waitFor(done));
  EXPECT_EQ(count.load(), 100);
  dispatch_release(gate);
  dispatch_release(done);
}

TEST(SerialQueue, SuspendedQueueHoldsTasksUntilResumed) {
  dispatch_queue_t q = dispatch_queue_create("test.suspend", nullptr);
  std::atomic<int> count{0};
  dispatch_suspend(q);
  for (int i = 0; i < 10; ++i) async(q, [&] { count++; });
  // Gives a queue that ignored the suspension time to run something; without the pause the zero
  // below would prove little.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(count.load(), 0);
  dispatch_resume(q);
  sync(q, [] {});
  EXPECT_EQ(count.load(), 10);
  dispatch_release(q);
}

TEST(SerialQueue, ManyShortLivedQueuesDoNotCostAThreadEach) {
  const int before = halvex_test::countThreads();
  std::atomic<int> count{0};
  for (int i = 0; i < 1000; ++i) {
    dispatch_queue_t q = dispatch_queue_create("test.short", nullptr);
    for (int k = 0; k < 3; ++k) async(q, [&] { count++; });
    // Odd rounds drain the queue before the release, even rounds drop it with tasks possibly still
    // pending.
    if (i % 2) sync(q, [] {});
    dispatch_release(q);
  }
  // The queues are gone, so there is nothing left to sync on and the counter is polled. The wait
  // also keeps count alive until the last task has used it.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (count.load() < 3000 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(count.load(), 3000);
  // With 3000 tasks on 1000 queues, a thread per queue would go far beyond this.
  EXPECT_LT(halvex_test::countThreads() - before, 64);
}

TEST(GlobalQueue, RunsTasksConcurrently) {
  dispatch_queue_t g = dispatch_get_global_queue(QOS_CLASS_UTILITY, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_LOW, 0));
  EXPECT_NE(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), nullptr);
  // Two tasks that each wait for the other can only finish side by side.
  dispatch_semaphore_t a = dispatch_semaphore_create(0);
  dispatch_semaphore_t b = dispatch_semaphore_create(0);
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  std::atomic<int> ok{0};
  // Each task announces itself before it waits. Run one after the other, the first would time out
  // and ok would end at 1.
  async(g, [&] {
    dispatch_semaphore_signal(a);
    if (waitFor(b)) ok++;
    dispatch_semaphore_signal(done);
  });
  async(g, [&] {
    dispatch_semaphore_signal(b);
    if (waitFor(a)) ok++;
    dispatch_semaphore_signal(done);
  });
  ASSERT_TRUE(waitFor(done));
  ASSERT_TRUE(waitFor(done));
  EXPECT_EQ(ok.load(), 2);
  dispatch_release(g);  // global queues ignore reference counting
  for (auto s : {a, b, done}) dispatch_release(s);
}

// ---------------------------------------------------------------- starvation

struct TickCounter {
  // sem gets one signal per tick, so n successful waits mean at least n ticks. The counter is the
  // handler's context and its destructor releases the semaphores, so the source must be finished
  // first; cancelAndRelease sees to that.
  std::atomic<int> ticks{0};
  dispatch_semaphore_t sem = dispatch_semaphore_create(0);
  dispatch_semaphore_t cancelled = dispatch_semaphore_create(0);
  ~TickCounter() {
    dispatch_release(sem);
    dispatch_release(cancelled);
  }
};

// Counts before it signals, so a woken waiter sees the new value. It serves dispatch_after as well
// as timers.
void countTick(void* ctx) {
  auto* c = static_cast<TickCounter*>(ctx);
  c->ticks++;
  dispatch_semaphore_signal(c->sem);
}

void counterCancelled(void* ctx) { dispatch_semaphore_signal(static_cast<TickCounter*>(ctx)->cancelled); }

// Returns the timer suspended; nothing fires until the caller resumes it.
dispatch_source_t makeCounterTimer(TickCounter& c, dispatch_queue_t q, dispatch_time_t start, uint64_t intervalNs,
                                   uint64_t leewayNs) {
  dispatch_source_t t = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, q);
  dispatch_set_context(t, &c);
  dispatch_source_set_event_handler_f(t, countTick);
  dispatch_source_set_cancel_handler_f(t, counterCancelled);
  dispatch_source_set_timer(t, start, intervalNs, leewayNs);
  return t;
}

// Cancelling does not wait for a running handler; the cancel handler says
// when the counter may go.
void cancelAndRelease(dispatch_source_t t, TickCounter& c) {
  // The order matters: once the cancel handler has run, no event handler will touch c any more,
  // and the caller may destroy it.
  dispatch_source_cancel(t);
  EXPECT_TRUE(waitFor(c.cancelled));
  dispatch_release(t);
}

struct ReadCounter {
  int fd = -1;
  std::atomic<int> events{0};
  std::atomic<uintptr_t> lastData{0};
  dispatch_source_t source = nullptr;
  dispatch_semaphore_t sem = dispatch_semaphore_create(0);
  dispatch_semaphore_t cancelled = dispatch_semaphore_create(0);
  // When false the handler leaves the data in the pipe, so the source stays readable and keeps
  // firing.
  bool consume = true;
  ~ReadCounter() {
    dispatch_release(sem);
    dispatch_release(cancelled);
  }
};

// Takes one byte per event, so n bytes produce n events. The source's data, the bytes ready to
// read, is fetched first because it describes the current event.
void onReadable(void* ctx) {
  auto* c = static_cast<ReadCounter*>(ctx);
  c->lastData = dispatch_source_get_data(c->source);
  if (c->consume) {
    char b;
    (void)!read(c->fd, &b, 1);
  }
  c->events++;
  dispatch_semaphore_signal(c->sem);
}

void onReadCancelled(void* ctx) {
  auto* c = static_cast<ReadCounter*>(ctx);
  close(c->fd);  // the owner's cue that the descriptor is no longer watched
  c->fd = -1;
  dispatch_semaphore_signal(c->cancelled);
}

dispatch_source_t makeReadSource(ReadCounter& c, int fd, dispatch_queue_t q) {
  c.fd = fd;
  c.source = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, uintptr_t(fd), 0, q);
  dispatch_set_context(c.source, &c);
  dispatch_source_set_event_handler_f(c.source, onReadable);
  dispatch_source_set_cancel_handler_f(c.source, onReadCancelled);
  return c.source;
}

TEST(Starvation, QueuesBlockedInReadsDoNotHoldUpOtherWork) {
  signal(SIGPIPE, SIG_IGN);
  // More than any pool sized by CPU count alone would hold: 8 cores give 20 blocked queues.
  const int blocked = 2 * cores() + 4;
  Pipe gate;
  dispatch_semaphore_t started = dispatch_semaphore_create(0);
  dispatch_semaphore_t finished = dispatch_semaphore_create(0);
  std::vector<dispatch_queue_t> queues;
  for (int i = 0; i < blocked; ++i) {
    dispatch_queue_t q = dispatch_queue_create("test.blocked", nullptr);
    async(q, [&] {
      dispatch_semaphore_signal(started);
      char b;
      (void)!read(gate.r, &b, 1);
      dispatch_semaphore_signal(finished);
    });
    queues.push_back(q);
  }
  // No byte has been written yet, so once all have reported in, every one of them occupies a
  // worker at the same time.
  for (int i = 0; i < blocked; ++i) ASSERT_TRUE(waitFor(started)) << "blocked queue " << i << " never started";

  // Another serial queue, the global queue, a timer, a read source and dispatch_after.
  dispatch_queue_t other = dispatch_queue_create("test.other", nullptr);
  dispatch_semaphore_t ran = dispatch_semaphore_create(0);
  async(other, [&] { dispatch_semaphore_signal(ran); });
  EXPECT_TRUE(waitFor(ran));
  async(dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), [&] { dispatch_semaphore_signal(ran); });
  EXPECT_TRUE(waitFor(ran));

  TickCounter timer;
  dispatch_source_t t = makeCounterTimer(timer, dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), DISPATCH_TIME_NOW,
                                         20 * NSEC_PER_MSEC, 5 * NSEC_PER_MSEC);
  dispatch_resume(t);
  EXPECT_TRUE(waitFor(timer.sem));
  // The second tick shows that the timer repeats despite the blocked workers, not only that it
  // fires once.
  EXPECT_TRUE(waitFor(timer.sem));

  Pipe data;
  ReadCounter reader;
  dispatch_source_t rs = makeReadSource(reader, data.r, other);
  data.r = -1;  // closed by the cancel handler
  dispatch_resume(rs);
  data.put(1);
  EXPECT_TRUE(waitFor(reader.sem));

  TickCounter after;
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC), other, &after, countTick);
  EXPECT_TRUE(waitFor(after.sem));

  cancelAndRelease(t, timer);
  dispatch_source_cancel(rs);
  EXPECT_TRUE(waitFor(reader.cancelled));
  // One byte for each blocked read, so each task wakes exactly once.
  gate.put(size_t(blocked));
  for (int i = 0; i < blocked; ++i) ASSERT_TRUE(waitFor(finished));
  // countTick signals before it returns; this drain makes sure that nothing on the queue still
  // uses the local counters.
  sync(other, [] {});
  dispatch_release(rs);
  dispatch_release(other);
  for (auto q : queues) dispatch_release(q);
  for (auto s : {started, finished, ran}) dispatch_release(s);
}

TEST(Starvation, WorkersGrowUnderBlockingAndShrinkWhenIdle) {
  const int before = halvex_test::countThreads();
  const int blocked = 24;
  Pipe gate;
  dispatch_semaphore_t started = dispatch_semaphore_create(0);
  dispatch_semaphore_t finished = dispatch_semaphore_create(0);
  std::vector<dispatch_queue_t> queues;
  for (int i = 0; i < blocked; ++i) {
    queues.push_back(dispatch_queue_create("test.grow", nullptr));
    async(queues.back(), [&] {
      dispatch_semaphore_signal(started);
      char b;
      (void)!read(gate.r, &b, 1);
      dispatch_semaphore_signal(finished);
    });
  }
  for (int i = 0; i < blocked; ++i) ASSERT_TRUE(waitFor(started));
  // The count covers the whole process, so with 24 blocked workers and this thread it is at least
  // 25.
  EXPECT_GT(halvex_test::countThreads(), blocked);  // one worker each
  gate.put(size_t(blocked));
  for (int i = 0; i < blocked; ++i) ASSERT_TRUE(waitFor(finished));
  for (auto q : queues) dispatch_release(q);
  // Idle workers leave after a few seconds.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (halvex_test::countThreads() > before + 2 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(100));
  // The margin of two leaves room for helper threads that were not yet running when before was
  // taken.
  EXPECT_LE(halvex_test::countThreads(), before + 2);
  dispatch_release(started);
  dispatch_release(finished);
}

// Work that keeps moving is not given a thread per task: on a machine short
// of CPU time (a flood of receivers on two cores) that was a thread explosion.
TEST(Starvation, BusyTasksBeyondTheCpusShareTheWorkers) {
  const int before = halvex_test::countThreads();
  const int tasks = 96;
  dispatch_semaphore_t finished = dispatch_semaphore_create(0);
  std::vector<dispatch_queue_t> queues;
  for (int i = 0; i < tasks; ++i) {
    queues.push_back(dispatch_queue_create("test.busy", nullptr));
    async(queues.back(), [&] {
      const auto until = Clock::now() + milliseconds(2);
      // Spins on purpose: the task uses CPU instead of blocking, which is the case where extra
      // workers gain nothing.
      while (Clock::now() < until) {
      }
      dispatch_semaphore_signal(finished);
    });
  }
  // The peak is sampled before each of the 96 waits, while tasks are still queued. On 8 usable
  // CPUs the bound allows 8 + 1 + 4 = 13 new threads; on 2 it allows 4 + 1 + 4 = 9.
  int peak = 0;
  for (int i = 0; i < tasks; ++i) {
    peak = std::max(peak, halvex_test::countThreads());
    ASSERT_TRUE(waitFor(finished));
  }
  // The workers started at once (the usable CPUs, at least four) and the
  // watcher; a few more if a sanitizer's pause looked like a stall.
  EXPECT_LE(peak - before, std::max(4, halvex::usableCpuCount()) + 1 + 4) << "threads " << before << " -> " << peak;
  for (auto q : queues) dispatch_release(q);
  dispatch_release(finished);
}

// ---------------------------------------------------------------- apply

struct ApplyCounts {
  // Sized once in the constructor, because atomics cannot be moved and the vector could not grow.
  std::vector<std::atomic<int>> hits;
  explicit ApplyCounts(size_t n) : hits(n) {}
};

// Indices 5, 102, 199 and so on finish late, so a loop that returned before its last jobs were
// done would leave zeros behind. Relaxed order is enough, since the counts are read only after the
// loop has returned.
void hitIndex(void* ctx, size_t i) {
  auto* c = static_cast<ApplyCounts*>(ctx);
  if (i % 97 == 5) std::this_thread::sleep_for(std::chrono::microseconds(200));  // stragglers
  c->hits[i].fetch_add(1, std::memory_order_relaxed);
}

void expectEachOnce(const ApplyCounts& c) {
  for (size_t i = 0; i < c.hits.size(); ++i) ASSERT_EQ(c.hits[i].load(), 1) << "index " << i;
}

struct ApplyCase {
  size_t n;
  bool globalQueue;
};
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.n << (c.globalQueue ? "_global" : "_auto"); }

class Apply : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(Apply, RunsEveryIndexOnceAndReturnsWhenAllFinished) {
  const ApplyCase c = GetParam();
  ApplyCounts counts(c.n);
  dispatch_queue_t q = c.globalQueue ? dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0) : DISPATCH_APPLY_AUTO;
  // The call blocks until the last index is done, which is what lets counts live on the stack.
  // With n = 0 no job runs and there is nothing to check.
  dispatch_apply_f(c.n, q, &counts, hitIndex);
  expectEachOnce(counts);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Apply,
                         ::testing::Values(ApplyCase{0, false}, ApplyCase{1, false}, ApplyCase{2, false},
                                           ApplyCase{7, false}, ApplyCase{540, false}, ApplyCase{1080, false},
                                           ApplyCase{100000, false}, ApplyCase{540, true}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST(ApplyConcurrent, SeveralCallersAtOnce) {
  const int callers = 6, rounds = 40;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        // Odd callers repeat 540 while even ones grow from 1 to 1 + 39 * 7 = 274, so short and
        // long loops overlap. Each round has new counts, and a job that strayed into another loop
        // would show up as a 0 or a 2.
        size_t n = size_t(t % 2 ? 540 : 1 + r * 7);
        ApplyCounts counts(n);
        dispatch_apply_f(n, DISPATCH_APPLY_AUTO, &counts, hitIndex);
        for (auto& h : counts.hits)
          if (h.load() != 1) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ApplyConcurrent, FromInsideQueuesAndNested) {
  // Callers on worker threads, and jobs that themselves loop.
  struct Outer {
    std::atomic<int> inner{0};
  } outer;
  // Captures nothing, so it converts to the function pointer the call wants; the state travels
  // through ctx.
  auto job = [](void* ctx, size_t) {
    auto* o = static_cast<Outer*>(ctx);
    ApplyCounts counts(33);
    dispatch_apply_f(33, DISPATCH_APPLY_AUTO, &counts, hitIndex);
    for (auto& h : counts.hits) o->inner += h.load();
  };
  dispatch_queue_t q = dispatch_queue_create("test.apply", nullptr);
  // The outer loop starts on the queue's task and each of its 20 jobs runs a loop of 33. If a
  // caller merely waited for free workers, the nested loops could use them all up and hang.
  sync(q, [&] { dispatch_apply_f(20, DISPATCH_APPLY_AUTO, &outer, job); });
  EXPECT_EQ(outer.inner.load(), 20 * 33);
  dispatch_release(q);
}

// ---------------------------------------------------------------- timers

TEST(Timer, FirstTickAtOnceForStartNow) {
  TickCounter c;
  dispatch_source_t t = makeCounterTimer(c, dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), DISPATCH_TIME_NOW,
                                         1 * NSEC_PER_SEC, 100 * NSEC_PER_MSEC);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(c.ticks.load(), 0);  // created suspended
  dispatch_resume(t);
  EXPECT_TRUE(waitFor(c.sem, 400));  // far less than the interval
  cancelAndRelease(t, c);
}

TEST(Timer, CadenceOverAWindow) {
  TickCounter c;
  dispatch_queue_t q = dispatch_queue_create("test.timer", nullptr);
  dispatch_source_t t =
      makeCounterTimer(c, q, dispatch_time(DISPATCH_TIME_NOW, 0), 50 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC);
  dispatch_resume(t);
  std::this_thread::sleep_for(milliseconds(1000));
  // The lower bound tolerates a loaded machine that merges ticks; the upper one catches a timer
  // that fires too fast or makes up for missed ticks in a burst.
  int n = c.ticks.load();
  EXPECT_GE(n, 12);  // 21 on time
  EXPECT_LE(n, 23);
  cancelAndRelease(t, c);
  dispatch_release(q);
}

// Record of a handler that takes holdMs per run. inside is raised while a handler runs, and
// overlaps counts entries that found it raised; the atomics let the test thread read along. It has
// to outlive the cancel handler, which signals one of its semaphores.
struct SlowTimer {
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> runs{0};
  std::atomic<uintptr_t> maxData{0};
  std::atomic<int> cancelRuns{0};
  std::atomic<bool> cancelSawHandlerRunning{false};
  dispatch_source_t source = nullptr;
  dispatch_semaphore_t entered = dispatch_semaphore_create(0);
  dispatch_semaphore_t cancelled = dispatch_semaphore_create(0);
  int holdMs = 20;
  ~SlowTimer() {
    dispatch_release(entered);
    dispatch_release(cancelled);
  }
};

void slowTick(void* ctx) {
  auto* s = static_cast<SlowTimer*>(ctx);
  if (s->inside.exchange(true)) s->overlaps++;
  // For a timer this is the number of ticks since the last run, so a value above 1 means that
  // ticks were merged.
  uintptr_t d = dispatch_source_get_data(s->source);
  if (d > s->maxData) s->maxData = d;
  s->runs++;
  // Signalled before the sleep, so the test can act while the handler is still running.
  dispatch_semaphore_signal(s->entered);
  std::this_thread::sleep_for(milliseconds(s->holdMs));
  s->inside.store(false);
}

void slowCancelled(void* ctx) {
  auto* s = static_cast<SlowTimer*>(ctx);
  // Captures the flag at the moment of cancellation; true would mean that the cancel handler did
  // not wait its turn.
  s->cancelSawHandlerRunning = s->inside.load();
  s->cancelRuns++;
  dispatch_semaphore_signal(s->cancelled);
}

dispatch_source_t makeSlowTimer(SlowTimer& s, dispatch_queue_t q, uint64_t intervalMs) {
  s.source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, q);
  dispatch_set_context(s.source, &s);
  dispatch_source_set_event_handler_f(s.source, slowTick);
  dispatch_source_set_cancel_handler_f(s.source, slowCancelled);
  dispatch_source_set_timer(s.source, DISPATCH_TIME_NOW, intervalMs * NSEC_PER_MSEC, NSEC_PER_MSEC);
  return s.source;
}

TEST(Timer, SlowHandlerNeverOverlapsAndTicksCoalesce) {
  SlowTimer s;
  dispatch_source_t t = makeSlowTimer(s, dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), 2);
  dispatch_resume(t);
  // In 300 ms about 150 ticks fall due, but a run holds for 20 ms, so some 15 runs fit and each
  // stands for about ten ticks.
  std::this_thread::sleep_for(milliseconds(300));
  dispatch_source_cancel(t);
  ASSERT_TRUE(waitFor(s.cancelled));
  EXPECT_EQ(s.overlaps.load(), 0);
  EXPECT_GE(s.runs.load(), 3);
  EXPECT_LE(s.runs.load(), 20);  // not one run per 2 ms tick
  EXPECT_GT(s.maxData.load(), 1u);
  dispatch_release(t);
}

TEST(Timer, HandlerAndTasksOfItsSerialQueueDoNotOverlap) {
  SlowTimer s;
  s.holdMs = 1;
  dispatch_queue_t q = dispatch_queue_create("test.shared", nullptr);
  dispatch_source_t t = makeSlowTimer(s, q, 1);
  dispatch_resume(t);
  for (int i = 0; i < 200; ++i) {
    // The tasks share the flag with slowTick, so a handler running beside a task is counted from
    // whichever side comes second. 200 tasks of at least 0.5 ms keep the queue busy for 100 ms,
    // while the timer falls due each millisecond.
    async(q, [&] {
      if (s.inside.exchange(true)) s.overlaps++;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      s.inside.store(false);
    });
  }
  sync(q, [] {});
  dispatch_source_cancel(t);
  ASSERT_TRUE(waitFor(s.cancelled));
  EXPECT_EQ(s.overlaps.load(), 0);
  EXPECT_GE(s.runs.load(), 1);
  dispatch_release(t);
  dispatch_release(q);
}

class TimerCancel : public ::testing::TestWithParam<bool> {};

TEST_P(TimerCancel, StopsTicksAndRunsCancelHandlerAfterTheRunningHandler) {
  SlowTimer s;
  s.holdMs = 200;
  dispatch_queue_t serial = dispatch_queue_create("test.cancel", nullptr);
  // The serial queue is created and released in both variants; only the timer's target changes.
  dispatch_queue_t q = GetParam() ? serial : dispatch_get_global_queue(QOS_CLASS_UTILITY, 0);
  dispatch_source_t t = makeSlowTimer(s, q, 5);
  dispatch_resume(t);
  // The handler now sleeps for 200 ms, so the cancel below arrives in the middle of its run.
  ASSERT_TRUE(waitFor(s.entered));
  dispatch_source_cancel(t);
  EXPECT_TRUE(s.inside.load());  // cancel did not wait for the running handler
  EXPECT_NE(dispatch_source_testcancel(t), 0);
  ASSERT_TRUE(waitFor(s.cancelled));
  EXPECT_FALSE(s.cancelSawHandlerRunning.load());
  // Ten intervals of 5 ms go by, enough for a timer that was still armed to fire again.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(s.runs.load(), 1);
  EXPECT_EQ(s.cancelRuns.load(), 1);
  dispatch_source_cancel(t);  // a second cancel is harmless
  dispatch_release(t);
  dispatch_release(serial);
}

INSTANTIATE_TEST_SUITE_P(SerialOrGlobal, TimerCancel, ::testing::Values(true, false));

TEST(Sources, ReleasingNeverResumedCancelledOrRunningSourcesIsSafe) {
  // Never resumed.
  dispatch_release(dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, nullptr));
  // Cancelled before it ever ran.
  dispatch_source_t a = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, nullptr);
  dispatch_source_cancel(a);
  dispatch_release(a);
  // Running, with its last reference dropped: it is cancelled, not leaked.
  SlowTimer s;
  s.holdMs = 1;
  dispatch_source_t b = makeSlowTimer(s, dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), 5);
  dispatch_resume(b);
  ASSERT_TRUE(waitFor(s.entered));
  // There is no explicit cancel here: the signal awaited next can only come from the cancel
  // handler that the release itself sets off.
  dispatch_release(b);
  ASSERT_TRUE(waitFor(s.cancelled));
  int runs = s.runs.load();
  // Six intervals without a new run show that the timer has really stopped, and that s can go out
  // of scope.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(s.runs.load(), runs);
}

TEST(Sources, QueueOutlivesItsCallerReferenceWhileASourceTargetsIt) {
  TickCounter c;
  dispatch_queue_t q = dispatch_queue_create("test.target", nullptr);
  dispatch_source_t t = makeCounterTimer(c, q, DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC, NSEC_PER_MSEC);
  // From here on only the timer refers to the queue; ticks that still arrive show that it holds
  // its own reference.
  dispatch_release(q);
  dispatch_resume(t);
  EXPECT_TRUE(waitFor(c.sem));
  EXPECT_TRUE(waitFor(c.sem));
  cancelAndRelease(t, c);
}

// ---------------------------------------------------------------- read sources

TEST(ReadSource, FiresWhileReadableAndStopsAfterCancel) {
  // The write after the cancel goes to a pipe without a reader. Unless SIGPIPE is ignored, it
  // would end the process instead of returning -1.
  signal(SIGPIPE, SIG_IGN);
  Pipe p;
  ReadCounter c;
  dispatch_queue_t q = dispatch_queue_create("test.read", nullptr);
  dispatch_source_t s = makeReadSource(c, p.r, q);
  p.r = -1;
  EXPECT_EQ(dispatch_source_get_handle(s), uintptr_t(c.fd));
  dispatch_resume(s);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(c.events.load(), 0);  // nothing to read yet
  p.put(5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(waitFor(c.sem)) << "event " << i;  // one byte per event
  EXPECT_GE(c.lastData.load(), 1u);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(c.events.load(), 5);  // drained: no more events
  dispatch_source_cancel(s);
  ASSERT_TRUE(waitFor(c.cancelled));
  EXPECT_EQ(write(p.w, "x", 1), -1);  // the read end is closed now; no handler may run
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(c.events.load(), 5);
  dispatch_release(s);
  dispatch_release(q);
}

TEST(ReadSource, UnreadDataFiresAgainAndAgainUntilCancelled) {
  Pipe p;
  ReadCounter c;
  c.consume = false;
  dispatch_queue_t q = dispatch_queue_create("test.unread", nullptr);
  dispatch_source_t s = makeReadSource(c, p.r, q);
  p.r = -1;
  // Written before the resume, so the first event already sees all three bytes.
  p.put(3);
  dispatch_resume(s);
  // Twenty events from three bytes: the source reports the state of the descriptor, not the
  // arrival of data, and a handler that leaves data unread is called again.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(waitFor(c.sem));
  EXPECT_EQ(c.lastData.load(), 3u);
  dispatch_source_cancel(s);
  ASSERT_TRUE(waitFor(c.cancelled));
  // Taken after the cancel handler, when the number must no longer change.
  int n = c.events.load();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(c.events.load(), n);
  dispatch_release(s);
  dispatch_release(q);
}

// ---------------------------------------------------------------- after, semaphores

TEST(After, RunsOnTheQueueNotBeforeItsTime) {
  dispatch_queue_t q = dispatch_queue_create("test.after", nullptr);
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  struct Ctx {
    Clock::time_point ranAt;
    std::string label;
    dispatch_semaphore_t done;
  } ctx{{}, {}, done};
  // Read before the deadline is computed, so the measured span can only come out longer than the
  // delay, not shorter.
  auto start = Clock::now();
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 80 * NSEC_PER_MSEC), q, &ctx, [](void* p) {
    auto* c = static_cast<Ctx*>(p);
    c->ranAt = Clock::now();
    // Copied into a string here because the label can be asked for only while the task runs on the
    // queue. The semaphore then orders both plain fields for the test thread.
    c->label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
    dispatch_semaphore_signal(c->done);
  });
  dispatch_release(q);  // the pending task keeps it
  ASSERT_TRUE(waitFor(done));
  EXPECT_GE(ctx.ranAt - start, milliseconds(80));
  EXPECT_EQ(ctx.label, "test.after");
  dispatch_release(done);
}

TEST(Semaphore, CountsAndTimesOut) {
  dispatch_semaphore_t s = dispatch_semaphore_create(1);
  // The initial count of 1 satisfies this wait; the next two find 0 and time out, one at once and
  // one after 20 ms.
  EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
  EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
  EXPECT_NE(dispatch_semaphore_wait(s, dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC)), 0);
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(20));
    dispatch_semaphore_signal(s);
  });
  EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_FOREVER), 0);
  t.join();
  EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
  dispatch_release(s);
}

TEST(Time, OffsetsAndForever) {
  dispatch_time_t a = dispatch_time(DISPATCH_TIME_NOW, 0);
  dispatch_time_t b = dispatch_time(a, int64_t(NSEC_PER_SEC));
  EXPECT_EQ(b - a, NSEC_PER_SEC);
  EXPECT_EQ(dispatch_time(b, -int64_t(NSEC_PER_SEC)), a);
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, 1), DISPATCH_TIME_FOREVER);
  // An offset that would overflow saturates to "forever" instead of wrapping round to a time in
  // the past.
  EXPECT_EQ(dispatch_time(a, INT64_MAX), DISPATCH_TIME_FOREVER);
  EXPECT_EQ(NSEC_PER_SEC, 1000 * NSEC_PER_MSEC);
  EXPECT_EQ(NSEC_PER_MSEC, 1000 * NSEC_PER_USEC);
  EXPECT_EQ(USEC_PER_SEC, 1000000ull);
}

}  // namespace
