// Costs of the dispatch stand-in on the paths the system takes every frame:
// the parallel loop over row pairs and the hand-off of a task to a queue.
#include "platform/dispatch/dispatch.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Input and output of the synthetic row job: src has four floats per pixel, dst one luma sample
// per pixel, and width is in pixels.
struct Rows {
  std::vector<float> src;
  std::vector<uint16_t> dst;
  size_t width;
};

// About the work of one row pair of a 1920-wide frame.
void rowPair(void* ctx, size_t i) {
  // Jobs write separate row pairs, so they need no lock. At width 1920, pair 1 starts at float
  // 15360 of src and at sample 3840 of dst.
  auto* r = static_cast<Rows*>(ctx);
  const float* s = r->src.data() + i * 2 * r->width * 4;
  uint16_t* d = r->dst.data() + i * 2 * r->width;
  for (size_t x = 0; x < 2 * r->width; ++x)
    d[x] = uint16_t(64.f + 876.f * (0.2126f * s[4 * x] + 0.7152f * s[4 * x + 1] + 0.0722f * s[4 * x + 2]));
}

// With no work in the job, the measured time is the loop's own overhead.
void emptyJob(void*, size_t) {}

void BM_ApplyEmpty(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  for (auto _ : state) dispatch_apply_f(n, DISPATCH_APPLY_AUTO, nullptr, emptyJob);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
// Wall time is used because the work spreads to other threads, whose CPU time the calling thread's
// clock would miss. 540 and 1080 are the row pairs of 1080- and 2160-line frames.
BENCHMARK(BM_ApplyEmpty)->Arg(1)->Arg(540)->Arg(1080)->UseRealTime();

void BM_ApplyRows(benchmark::State& state) {
  size_t pairs = size_t(state.range(0));
  // Allocated and filled outside the timed loop. The width stays 1920 for both pair counts, so
  // 1080 pairs are twice the work of 540.
  Rows r{std::vector<float>(pairs * 2 * 1920 * 4, 0.5f), std::vector<uint16_t>(pairs * 2 * 1920), 1920};
  bool parallel = state.range(1) != 0;
  for (auto _ : state) {
    if (parallel) {
      dispatch_apply_f(pairs, DISPATCH_APPLY_AUTO, &r, rowPair);
    } else {
      for (size_t i = 0; i < pairs; ++i) rowPair(&r, i);
    }
    benchmark::DoNotOptimize(r.dst.data());
  }
}
BENCHMARK(BM_ApplyRows)->Args({540, 0})->Args({540, 1})->Args({1080, 0})->Args({1080, 1})->UseRealTime();

void signalJob(void* ctx) { dispatch_semaphore_signal(static_cast<dispatch_semaphore_t>(ctx)); }

void BM_AsyncRoundTrip(benchmark::State& state) {
  dispatch_queue_t q = state.range(0) ? dispatch_get_global_queue(QOS_CLASS_UTILITY, 0)
                                      : dispatch_queue_create("bench.serial", nullptr);
  // Starting at zero makes the wait block until signalJob has run on the queue, so one iteration
  // covers the hand-off and the wake-up back.
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  for (auto _ : state) {
    dispatch_async_f(q, done, signalJob);
    dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
  }
  dispatch_release(done);
  dispatch_release(q);
}
BENCHMARK(BM_AsyncRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

void noop(void*) {}

// A null attribute makes the queue serial and first-in first-out, so the final synchronous call
// returns only after the 1000 tasks before it have run. That drains the queue within each
// iteration; the item count leaves the synchronous call out.
void BM_AsyncBurstThenSync(benchmark::State& state) {
  dispatch_queue_t q = dispatch_queue_create("bench.burst", nullptr);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) dispatch_async_f(q, nullptr, noop);
    dispatch_sync_f(q, nullptr, noop);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
  dispatch_release(q);
}
BENCHMARK(BM_AsyncBurstThenSync)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
