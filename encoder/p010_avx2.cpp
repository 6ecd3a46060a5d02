// 8-lane path: AVX2 with FMA (compiled with -mavx2 -mfma). Same operations
// as the 4-lane kernels, eight pixels at a time; one 4-lane step and the
// scalar pixels finish a row.
#if defined(__x86_64__) || defined(__i386__)

#include "encoder/p010_x86.h"

namespace {

struct Vec8 {
  __m256 kr, kg, kb, sb, sr;
};

struct Rgb8 {
  __m256 r, g, b;
};

}  // namespace

static inline __m256 load2(const float* lo, const float* hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// Pixels a..a+3 to lanes 0-3 and b..b+3 to lanes 4-7 (pixel n at base[n * step]).
static inline Rgb8 deinterleave8(const float* a, const float* b, ptrdiff_t step) {
  const __m256 v0 = load2(a, b), v1 = load2(a + step, b + step);
  const __m256 v2 = load2(a + 2 * step, b + 2 * step), v3 = load2(a + 3 * step, b + 3 * step);
  const __m256 t0 = _mm256_unpacklo_ps(v0, v1), t1 = _mm256_unpacklo_ps(v2, v3);
  const __m256 t2 = _mm256_unpackhi_ps(v0, v1), t3 = _mm256_unpackhi_ps(v2, v3);
  return {_mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0)), _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2)),
          _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0))};
}

static inline __m256 clamp8(__m256 v) {
  return _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}

static inline __m256 luma8(const Vec8& k, __m256 r, __m256 g, __m256 b) {
  __m256 t = _mm256_mul_ps(k.kg, g);
  t = _mm256_fmadd_ps(k.kr, r, t);
  return _mm256_fmadd_ps(k.kb, b, t);
}

static inline __m256i chromaCodes8(__m256 c) {
  __m256 v = _mm256_fmadd_ps(_mm256_set1_ps(896.0f), c, _mm256_set1_ps(512.0f));
  v = _mm256_add_ps(v, _mm256_set1_ps(0.5f));
  const __m256i code = _mm256_cvttps_epi32(v);
  return _mm256_min_epi32(_mm256_max_epi32(code, _mm256_set1_epi32(64)), _mm256_set1_epi32(960));
}

static inline void accumulate8(const Vec8& k, Rgb8 px, __m256& cb, __m256& cr) {
  const __m256 r = clamp8(px.r), g = clamp8(px.g), b = clamp8(px.b);
  const __m256 y = luma8(k, r, g, b);
  cb = _mm256_fmadd_ps(_mm256_sub_ps(b, y), k.sb, cb);
  cr = _mm256_fmadd_ps(_mm256_sub_ps(r, y), k.sr, cr);
}

static void lumaRow(const P010Params& p, const float* row, uint16_t* out) {
  const Vec8 k{_mm256_set1_ps(p.kr), _mm256_set1_ps(p.kg), _mm256_set1_ps(p.kb), _mm256_set1_ps(p.sb),
               _mm256_set1_ps(p.sr)};
  int x = 0;
  for (; x + 8 < p.width; x += 8) {
    const float* s = row + 4 * static_cast<ptrdiff_t>(x);
    const Rgb8 px = deinterleave8(s, s + 16, 4);
    const __m256 y = luma8(k, clamp8(px.r), clamp8(px.g), clamp8(px.b));
    __m256 v = _mm256_fmadd_ps(_mm256_set1_ps(876.0f), y, _mm256_set1_ps(64.0f));
    v = _mm256_add_ps(v, _mm256_set1_ps(0.5f));
    const __m256i c = _mm256_cvttps_epi32(v);
    const __m128i n = _mm_packus_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_slli_epi16(n, 6));
  }
  if (x + 4 < p.width) {
    p010Luma4Step(p010Vec4(p), row + 4 * static_cast<ptrdiff_t>(x), out + x);
    x += 4;
  }
  p010LumaPixels(p, row, out, x, p.width);
}

static void chromaRow(const P010Params& p, const float* upper, const float* lower, uint16_t* out) {
  const Vec8 k{_mm256_set1_ps(p.kr), _mm256_set1_ps(p.kg), _mm256_set1_ps(p.kb), _mm256_set1_ps(p.sb),
               _mm256_set1_ps(p.sr)};
  const int pairs = (p.width + 1) / 2;
  int j = 0;
  for (; j + 8 < pairs; j += 8) {
    const float* u = upper + 8 * static_cast<ptrdiff_t>(j);
    const float* l = lower + 8 * static_cast<ptrdiff_t>(j);
    __m256 cb = _mm256_setzero_ps(), cr = _mm256_setzero_ps();
    // Even columns are the left pixels of the eight blocks, odd ones the right.
    accumulate8(k, deinterleave8(u, u + 32, 8), cb, cr);
    accumulate8(k, deinterleave8(u + 4, u + 36, 8), cb, cr);
    accumulate8(k, deinterleave8(l, l + 32, 8), cb, cr);
    accumulate8(k, deinterleave8(l + 4, l + 36, 8), cb, cr);
    cb = _mm256_mul_ps(cb, _mm256_set1_ps(0.25f));
    cr = _mm256_mul_ps(cr, _mm256_set1_ps(0.25f));
    const __m256i cbc = chromaCodes8(cb), crc = chromaCodes8(cr);
    const __m256i n = _mm256_packus_epi32(_mm256_unpacklo_epi32(cbc, crc), _mm256_unpackhi_epi32(cbc, crc));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * j), _mm256_slli_epi16(n, 6));
  }
  if (j + 4 < pairs) {
    const ptrdiff_t at = 8 * static_cast<ptrdiff_t>(j);
    p010Chroma4Step(p010Vec4(p), upper + at, lower + at, out + 2 * j);
    j += 4;
  }
  p010ChromaPairs(p, upper, lower, out, j, pairs);
}

void p010RowPairAvx2Fma(const P010Params& p, size_t i) {
  p010Job(p, i, lumaRow, chromaRow);
}

#endif
