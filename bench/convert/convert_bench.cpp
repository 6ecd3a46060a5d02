// Float RGBA -> P010 conversion time, on one core and on all cores through
// dispatch_apply_f, against memcpy of the same source bytes and against zimg.
#include "encoder/p010.h"
#include "platform/platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(HALVEX_BENCH_ZIMG)
#include <zimg.h>
#endif

namespace {

// Memory from std::aligned_alloc has to go back through std::free, which unique_ptr's default
// deleter would not call. Erasing the type to void also lets one vector own buffers of different
// element types.
struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};

// The returned pointer is borrowed: the memory belongs to owner and dies with it. In frame() that
// vector is a local, so the buffers of one size are gone before the next size is measured.
template <class T>
T* alignedBuffer(size_t count, std::vector<std::unique_ptr<void, AlignedFree>>& owner) {
  // Rounded up because aligned_alloc expects a size that is a multiple of the alignment: 100
  // floats are 400 bytes, and (400 + 63) / 64 * 64 gives 448.
  const size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, bytes);
  std::memset(p, 0, bytes);  // fault the pages in before timing
  owner.emplace_back(p);
  return static_cast<T*>(p);
}

// Median of repeated runs, at least 5 and about 0.7 s in all, after a warm-up run.
double medianMs(const std::function<void()>& run) {
  run();
  std::vector<double> ms;
  const auto start = std::chrono::steady_clock::now();
  // The first five runs are taken whatever they cost; after that either 700 ms or 200 samples ends
  // the loop. A 300 ms run therefore stops after 5 samples, a 1 ms run after 200.
  while (ms.size() < 5 || (ms.size() < 200 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(700))) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With an even count this is the upper of the two middle values, e.g. index 100 of 200.
  return ms[ms.size() / 2];
}

// Context handed to pathJob through dispatch_apply_f's single void pointer. It can sit on the
// caller's stack because dispatch_apply_f returns only once its iterations are done. The
// parameters are held by pointer, so a change made to them between two measurements is seen by the
// next one.
struct PathJob {
  P010Path path;
  const P010Params* params;
};

void pathJob(void* context, size_t i) {
  const PathJob* job = static_cast<const PathJob*>(context);
  p010RowPairWith(job->path, *job->params, i);
}

struct CopyJob {
  const char* src;
  char* dst;
  size_t rowBytes;
  int height;
};

// Same split as the conversion: two source rows per job.
void copyJob(void* context, size_t i) {
  const CopyJob* job = static_cast<const CopyJob*>(context);
  // The last job of an odd height has a single row: with height 5, job 2 starts at row 4 and 2 * 2
  // + 1 is not below 5. With height 1080, job 539 still takes rows 1078 and 1079.
  const size_t rows = 2 * i + 1 < static_cast<size_t>(job->height) ? 2 : 1;
  std::memcpy(job->dst + 2 * i * job->rowBytes, job->src + 2 * i * job->rowBytes, rows * job->rowBytes);
}

struct Row {
  std::string what;
  double ms;
};

// Reading every source byte once: the floor for one core.
// 16-byte loads into four independent sums, so that memory sets the pace.
typedef uint64_t U64x2 __attribute__((vector_size(16)));
// The pointer must be 16-byte aligned, as the vector type assumes. Each step takes 64 bytes, and a
// tail shorter than that is not read; a 1080p source of 33,177,600 bytes is exactly 518,400 steps.
uint64_t readAll(const void* data, size_t bytes) {
  const U64x2* v = static_cast<const U64x2*>(data);
  U64x2 s0 = {}, s1 = {}, s2 = {}, s3 = {};
  for (size_t k = 0; k + 4 <= bytes / 16; k += 4) {
    s0 += v[k];
    s1 += v[k + 1];
    s2 += v[k + 2];
    s3 += v[k + 3];
  }
  // The unsigned lanes may wrap and the total means nothing. Returning it makes the loads count as
  // used, so the loop cannot be dropped.
  const U64x2 s = s0 + s1 + s2 + s3;
  return s[0] + s[1];
}

// Measures one picture size: the conversion paths, then plain reads and copies, then copy and
// conversion together, then zimg if built in. The timings share one source buffer, and the medians
// kept in named variables feed the ratios printed at the end.
void frame(int width, int height) {
  std::vector<std::unique_ptr<void, AlignedFree>> owner;
  const size_t pixels = static_cast<size_t>(width) * height;
  const size_t srcBytes = pixels * 16;
  float* src = alignedBuffer<float>(pixels * 4, owner);
  // The fixed seed gives the same noise on each run, so results can be compared between runs.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (size_t k = 0; k < pixels * 4; ++k) src[k] = value(rng);

  // Counted in 16-bit samples, not bytes: 32 samples make 64 bytes. A width of 1000 would become
  // 1024, while 1920 and 3840 stay as they are.
  const ptrdiff_t lumaStride = (width + 31) / 32 * 32;  // 64-byte rows, as the pixel buffers have
  // Odd sizes round up so that the last column and row still get a chroma sample. One row pair
  // yields one chroma row, so chromaRows is also the number of jobs in the loops below: 540 at
  // 1080p.
  const int pairs = (width + 1) / 2, chromaRows = (height + 1) / 2;
  // Cb and Cr are interleaved, so a chroma row holds two samples per pixel pair.
  const ptrdiff_t chromaStride = (2 * pairs + 31) / 32 * 32;
  uint16_t* luma = alignedBuffer<uint16_t>(lumaStride * height, owner);
  uint16_t* chroma = alignedBuffer<uint16_t>(chromaStride * chromaRows, owner);
  char* copy = alignedBuffer<char>(srcBytes, owner);

  P010Params params{};
  params.src = src;
  // This stride counts floats, four per pixel (7680 at 1080p), whereas copyRowBytes further down
  // counts bytes (30720).
  params.srcStride = 4 * static_cast<ptrdiff_t>(width);
  params.luma = luma;
  params.lumaStride = lumaStride;
  params.chroma = chroma;
  params.chromaStride = chromaStride;
  params.width = width;
  params.height = height;
  // Rec.709 weights of red and blue; green is the remainder, 1 - 0.2126 - 0.0722 = 0.7152.
  p010SetCoefficients(params, 0.2126f, 0.0722f);

  std::vector<Row> rows;
  const P010Path best = p010BestPath();
  double convertOne = 0, convertAll = 0, copyOne = 0, copyAll = 0;
  char label[96];
  for (P010Path path : p010Paths()) {
    // Plain calls in a loop, with no dispatch, keep the work on the calling thread.
    const double ms = medianMs([&] {
      for (size_t i = 0; i < static_cast<size_t>(chromaRows); ++i) p010RowPairWith(path, params, i);
    });
    std::snprintf(label, sizeof label, "convert %s, 1 core", p010PathName(path));
    rows.push_back({label, ms});
    if (path == best) convertOne = ms;
  }
  for (P010Path path : p010Paths()) {
    if (path == P010Path::scalar) continue;
    PathJob job{path, &params};
    const double ms = medianMs([&] { dispatch_apply_f(chromaRows, DISPATCH_APPLY_AUTO, &job, pathJob); });
    std::snprintf(label, sizeof label, "convert %s, all cores", p010PathName(path));
    rows.push_back({label, ms});
    if (path == best) convertAll = ms;
  }
  // The volatile store gives readAll's result an observable use; otherwise the optimiser could
  // remove the read being timed.
  volatile uint64_t sink = 0;
  const double readOne = medianMs([&] { sink = readAll(src, srcBytes); });
  rows.push_back({"read the source only, 1 core", readOne});
  copyOne = medianMs([&] { std::memcpy(copy, src, srcBytes); });
  rows.push_back({"memcpy of the source, 1 core", copyOne});
  CopyJob cj{reinterpret_cast<const char*>(src), copy, static_cast<size_t>(width) * 16, height};
  copyAll = medianMs([&] { dispatch_apply_f(chromaRows, DISPATCH_APPLY_AUTO, &cj, copyJob); });
  rows.push_back({"memcpy of the source, all cores", copyAll});

  // The render action's two jobs: today's single-thread copy followed by the
  // conversion, against the conversion jobs copying their own rows.
  PathJob bestJob{best, &params};
  const double serialThenConvert = medianMs([&] {
    std::memcpy(copy, src, srcBytes);
    dispatch_apply_f(chromaRows, DISPATCH_APPLY_AUTO, &bestJob, pathJob);
  });
  rows.push_back({"memcpy 1 core, then convert all cores", serialThenConvert});
  // A separate copy of the parameters, so that bestJob and the earlier measurements stay free of
  // the extra copying.
  P010Params fusedParams = params;
  fusedParams.copy = reinterpret_cast<uint8_t*>(copy);
  fusedParams.copyRowBytes = static_cast<ptrdiff_t>(width) * 16;
  PathJob fusedJob{best, &fusedParams};
  const double fused = medianMs([&] { dispatch_apply_f(chromaRows, DISPATCH_APPLY_AUTO, &fusedJob, pathJob); });
  rows.push_back({"convert with the copy fused, all cores", fused});
  // A destination off the 16-byte grid takes plain stores.
  char* offGrid = alignedBuffer<char>(srcBytes + 64, owner) + 4;
  // fusedJob points at fusedParams, so swapping the destination is enough to reuse it. The buffer
  // starts on a 64-byte boundary and has 64 spare bytes, which leaves room for the 4-byte shift.
  fusedParams.copy = reinterpret_cast<uint8_t*>(offGrid);
  const double fusedPlain = medianMs([&] { dispatch_apply_f(chromaRows, DISPATCH_APPLY_AUTO, &fusedJob, pathJob); });
  rows.push_back({"the same, Output off the 16-byte grid", fusedPlain});

  // Stays zero when zimg is not built in or its graph fails, and the report then leaves out the
  // zimg lines.
  double zimgOne = 0;
  int lumaDiff = -1;
#if defined(HALVEX_BENCH_ZIMG)
  {
    // zimg takes planar float RGB; the de-interleave is done once here and not timed.
    float* planes[3];
    for (float*& p : planes) p = alignedBuffer<float>(pixels, owner);
    // Source rows run bottom-up, so output row 0 reads source row height - 1 (1079 at 1080p).
    // Without the flip, the luma comparison below would set different picture rows against each
    // other. Alpha is left out.
    for (int y = 0; y < height; ++y)  // top-down, as zimg and the buffers are
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) planes[c][static_cast<size_t>(y) * width + x] = src[(static_cast<size_t>(height - 1 - y) * width + x) * 4 + c];
    uint16_t* out[3] = {alignedBuffer<uint16_t>(pixels, owner), alignedBuffer<uint16_t>(pixels / 4 + width, owner),
                        alignedBuffer<uint16_t>(pixels / 4 + width, owner)};
    zimg_image_format in, outFormat;
    zimg_image_format_default(&in, ZIMG_API_VERSION);
    zimg_image_format_default(&outFormat, ZIMG_API_VERSION);
    in.width = outFormat.width = width;
    in.height = outFormat.height = height;
    in.pixel_type = ZIMG_PIXEL_FLOAT;
    in.color_family = ZIMG_COLOR_RGB;
    in.matrix_coefficients = ZIMG_MATRIX_RGB;
    in.pixel_range = ZIMG_RANGE_FULL;
    outFormat.pixel_type = ZIMG_PIXEL_WORD;
    outFormat.depth = 10;
    outFormat.subsample_w = outFormat.subsample_h = 1;
    outFormat.color_family = ZIMG_COLOR_YUV;
    outFormat.matrix_coefficients = ZIMG_MATRIX_709;
    outFormat.pixel_range = ZIMG_RANGE_LIMITED;
    outFormat.chroma_location = ZIMG_CHROMA_CENTER;
    // The same transfer and primaries on both sides leave zimg only the matrix, range, depth and
    // subsampling to do, with no detour through linear light.
    in.transfer_characteristics = outFormat.transfer_characteristics = ZIMG_TRANSFER_709;
    in.color_primaries = outFormat.color_primaries = ZIMG_PRIMARIES_709;
    zimg_graph_builder_params gp;
    zimg_graph_builder_params_default(&gp, ZIMG_API_VERSION);
    // Dithering would add noise to the codes and spoil the comparison of luma values.
    gp.dither_type = ZIMG_DITHER_NONE;
    zimg_filter_graph* graph = zimg_filter_graph_build(&in, &outFormat, &gp);
    size_t tmpSize = 0;
    if (graph && zimg_filter_graph_get_tmp_size(graph, &tmpSize) == ZIMG_ERROR_SUCCESS) {
      void* tmp = alignedBuffer<char>(tmpSize, owner);
      zimg_image_buffer_const zin{};
      zin.version = ZIMG_API_VERSION;
      zimg_image_buffer zout{};
      zout.version = ZIMG_API_VERSION;
      for (int c = 0; c < 3; ++c) {
        // Strides are in bytes here: at 1080p 7680 for a float plane, 3840 for luma and 1920 for
        // chroma. ZIMG_BUFFER_MAX marks a whole plane in memory instead of a ring of lines.
        zin.plane[c] = {planes[c], static_cast<ptrdiff_t>(width) * 4, ZIMG_BUFFER_MAX};
        zout.plane[c] = {out[c], static_cast<ptrdiff_t>(c == 0 ? width : width / 2) * 2, ZIMG_BUFFER_MAX};
      }
      zimgOne = medianMs([&] { zimg_filter_graph_process(graph, &zin, &zout, tmp, nullptr, nullptr, nullptr, nullptr); });
      rows.push_back({"zimg 3 (planar float in, planar out), 1 core", zimgOne});
      // Same luma codes up to rounding: the two do the same conversion.
      lumaDiff = 0;
      // P010 holds the 10-bit code in the upper bits, zimg's output in the lower ones, so dividing
      // by 64 lines them up: 60160 / 64 = 940. The luma buffer holds what the last timed
      // conversion wrote, the fused run on the best path.
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          lumaDiff = std::max(lumaDiff, std::abs(int(out[0][static_cast<size_t>(y) * width + x]) - luma[y * lumaStride + x] / 64));
    } else {
      char msg[256];
      zimg_get_last_error(msg, sizeof msg);
      std::printf("zimg graph failed: %s\n", msg);
    }
    zimg_filter_graph_free(graph);
  }
#endif

  std::printf("\n%dx%d, source %.1f MB, best path %s, %u hardware threads\n", width, height, srcBytes / 1e6,
              p010PathName(best), std::thread::hardware_concurrency());
  std::printf("  %-46s %9s %10s\n", "", "ms", "src GB/s");
  // Bytes per millisecond over 1e6 is GB/s: 33.2 MB in 3.3 ms is about 10 GB/s.
  for (const Row& r : rows) std::printf("  %-46s %9.2f %10.2f\n", r.what.c_str(), r.ms, srcBytes / r.ms / 1e6);
  // The ratios divide times, so a smaller figure is a faster conversion; the zimg ratios below
  // have zimg's time on top and read the other way.
  std::printf("  all-core convert / all-core memcpy       %6.2fx  (target <= 1.5)\n", convertAll / copyAll);
  std::printf("  1-core convert / 1-core memcpy           %6.2fx\n", convertOne / copyOne);
  std::printf("  fused copy+convert / 1-core memcpy       %6.2fx  (target <= 0.5; was %.2fx)\n", fused / copyOne,
              serialThenConvert / copyOne);
  std::printf("  1-core convert / 1-core read only        %6.2fx\n", convertOne / readOne);
  if (zimgOne > 0) {
    std::printf("  zimg 1 core / convert 1 core             %6.2fx  (target >= 3)\n", zimgOne / convertOne);
    std::printf("  zimg 1 core / read only 1 core           %6.2fx  (the most any converter reading this source can gain)\n", zimgOne / readOne);
    std::printf("  largest luma code difference from zimg   %6d\n", lumaDiff);
  }
}

}  // namespace

int main() {
  std::printf("halvex-bench-convert: float RGBA -> 10-bit 4:2:0 (Rec.709), median of repeated runs\n");
  frame(1920, 1080);
  frame(3840, 2160);
  return 0;
}
