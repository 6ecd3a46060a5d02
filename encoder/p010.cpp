/*
 * Converts pictures two rows at a time with the fastest code path the processor supports.
 * p010RowPair picks that path on its first call and keeps the function pointer, while
 * p010RowPairWith looks up the path it is given on each call. Both go through pathAvailable, so a
 * path that is not built in or not supported falls back to scalar code.
 */
#include "encoder/p010.h"

#include "encoder/p010_kernel.h"

void p010SetCoefficients(P010Params& params, float kr, float kb) {
  params.kr = kr;
  params.kb = kb;
  // The three weights add up to 1: kr 0.2126 and kb 0.0722 give kg 0.7152, sb about 0.539 and sr
  // about 0.635.
  params.kg = (1.0f - kr) - kb;
  params.sb = 0.5f / (1.0f - kb);
  params.sr = 0.5f / (1.0f - kr);
}

static void scalarLumaRow(const P010Params& p, const float* row, uint16_t* out) {
  p010LumaPixels(p, row, out, 0, p.width);
}

static void scalarChromaRow(const P010Params& p, const float* upper, const float* lower, uint16_t* out) {
  // Rounded up, so a width of 5 gives three pairs, the last made from the edge column.
  p010ChromaPairs(p, upper, lower, out, 0, (p.width + 1) / 2);
}

static void scalarRowPair(const P010Params& p, size_t i) { p010Job(p, i, scalarLumaRow, scalarChromaRow); }

void p010RowPairScalar(const P010Params& p, size_t i) {
  if (p.scale > 1) return p010ScaledJob(p, i, p010BoxPixels, scalarRowPair);
  scalarRowPair(p, i);
}

static bool pathAvailable(P010Path path) {
  switch (path) {
    case P010Path::scalar:
      return true;
#if defined(HALVEX_P010_X86)
    case P010Path::sse4Fma:
      // Must run before the CPU queries that follow.
      __builtin_cpu_init();
      // "avx" also tells that the OS saves the wider registers; -mfma code is VEX-encoded.
      return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("avx") && __builtin_cpu_supports("fma");
    case P010Path::avx2Fma:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
#if defined(__aarch64__)
    case P010Path::neon:
      return true;
#endif
    default:
      return false;
  }
}

const char* p010PathName(P010Path path) {
  switch (path) {
    case P010Path::scalar: return "scalar";
    case P010Path::sse4Fma: return "sse4+fma";
    case P010Path::avx2Fma: return "avx2+fma";
    case P010Path::neon: return "neon";
  }
  return "?";
}

std::vector<P010Path> p010Paths() {
  std::vector<P010Path> paths;
  for (P010Path path : {P010Path::scalar, P010Path::sse4Fma, P010Path::avx2Fma, P010Path::neon})
    if (pathAvailable(path)) paths.push_back(path);
  return paths;
}

using RowPairFn = void (*)(const P010Params&, size_t);

static RowPairFn rowPairFn(P010Path path) {
  if (!pathAvailable(path)) return p010RowPairScalar;
  switch (path) {
#if defined(HALVEX_P010_X86)
    case P010Path::sse4Fma: return p010RowPairSse4Fma;
    case P010Path::avx2Fma: return p010RowPairAvx2Fma;
#endif
#if defined(__aarch64__)
    case P010Path::neon: return p010RowPairNeon;
#endif
    default: return p010RowPairScalar;
  }
}

P010Path p010BestPath() {
  // Initialised once, even when several conversion jobs arrive together; candidates are tried in
  // order of preference.
  static const P010Path best = [] {
    for (P010Path path : {P010Path::avx2Fma, P010Path::neon, P010Path::sse4Fma})
      if (pathAvailable(path)) return path;
    return P010Path::scalar;
  }();
  return best;
}

void p010RowPairWith(P010Path path, const P010Params& params, size_t i) {
  rowPairFn(path)(params, i);
}

void p010RowPair(const P010Params& params, size_t i) {
  static const RowPairFn fn = rowPairFn(p010BestPath());
  fn(params, i);
}
