// The typed calls over dispatch_*_f: each callable runs where and as often as
// its C call promises, with its own state, and what is moved in is freed
// after it ran; source handlers get their context typed.
#include "platform/dispatch_typed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Queue {
  dispatch_queue_t q = dispatch_queue_create("halvex.test.typed", nullptr);
  ~Queue() { dispatch_release(q); }
};

struct Done {
  dispatch_semaphore_t s = dispatch_semaphore_create(0);
  ~Done() { dispatch_release(s); }
  void signal() { dispatch_semaphore_signal(s); }
  void wait() { dispatch_semaphore_wait(s, DISPATCH_TIME_FOREVER); }
};

TEST(TypedDispatch, AsyncAndAfterRunOnTheQueueAndFreeWhatTheyCarry) {
  Queue queue;
  for (bool after : {false, true}) {
    SCOPED_TRACE(after ? "qzAfter" : "qzAsync");
    Done done;
    auto token = std::make_shared<int>(7);
    std::weak_ptr<int> watch = token;
    std::atomic<int> runs{0};
    int seen = 0;
    // The serial queue is held, so the task can only run once it is let go.
    Done hold;
    qzAsync(queue.q, [&] { hold.wait(); });
    // Move-only, so nothing but the one stored callable can hold the token.
    auto task = [&, t = std::unique_ptr<std::shared_ptr<int>>(new std::shared_ptr<int>(std::move(token)))] {
      seen = **t;
      runs.fetch_add(1);
    };
    if (after)
      qzAfter(dispatch_time(DISPATCH_TIME_NOW, 0), queue.q, std::move(task));
    else
      qzAsync(queue.q, std::move(task));
    EXPECT_EQ(0, runs.load());
    EXPECT_FALSE(watch.expired());
    hold.signal();
    // The callable is destroyed right after it ran, before anything queued
    // behind it.
    qzAsync(queue.q, [&] { done.signal(); });
    done.wait();
    EXPECT_EQ(1, runs.load());
    EXPECT_EQ(7, seen);
    EXPECT_TRUE(watch.expired());
  }
}

TEST(TypedDispatch, SyncRunsOnTheQueueBeforeItReturns) {
  Queue queue;
  // Serial order: the task queued first has run when the synchronous one runs.
  bool earlier = false;
  qzAsync(queue.q, [&] { earlier = true; });
  int value = 0;
  bool afterEarlier = false;
  const auto set = [&] {
    afterEarlier = earlier;
    value = 42;
  };
  qzSync(queue.q, set);  // an lvalue, and a const one
  EXPECT_EQ(42, value);
  EXPECT_TRUE(afterEarlier);
}

TEST(TypedDispatch, ApplyCallsEveryIndexOnce) {
  for (size_t n : {size_t(0), size_t(1), size_t(1000)}) {
    std::vector<std::atomic<int>> calls(n);
    qzApply(n, DISPATCH_APPLY_AUTO, [&calls](size_t i) { calls[i].fetch_add(1); });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(1, calls[i].load()) << "index " << i << " of " << n;
  }
}

struct Ticker {
  Done fired, cancelled;
  std::atomic<int> ticks{0};
  void tick() {
    if (ticks.fetch_add(1) == 0) fired.signal();
  }
};

void tickerCancelled(Ticker* t) { t->cancelled.signal(); }

// A member and a free function, each handed the source's context as it was given.
TEST(TypedDispatch, SourceHandlersGetTheirContextTyped) {
  Queue queue;
  Ticker ticker;
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue.q);
  ASSERT_NE(nullptr, timer);
  qzSetHandlers<&Ticker::tick, tickerCancelled>(timer, &ticker);
  EXPECT_EQ(&ticker, dispatch_get_context(timer));
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), NSEC_PER_MSEC, 0);
  dispatch_resume(timer);
  ticker.fired.wait();
  dispatch_source_cancel(timer);
  ticker.cancelled.wait();
  dispatch_release(timer);
  EXPECT_GE(ticker.ticks.load(), 1);
}

}  // namespace
