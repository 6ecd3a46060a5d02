// 8-lane path: AVX2 with FMA (compiled with -mavx2 -mfma). It walks both
// rows of a pair at once, sixteen pixels of each per step, and uses each
// pixel's Y for its luma sample and for its chroma block: the same values
// the scalar code computes twice, computed once, which halves the shuffles
// and the arithmetic. 4-lane steps and scalar pixels finish a row.
#if defined(__x86_64__) || defined(__i386__)

#include "encoder/p010_x86.h"

namespace {

struct Vec8 {
  __m256 kr, kg, kb, sb, sr;
};

// Eight pixels of a row, clamped R and B and their Y, even pixels in the
// lower half and odd ones in the upper half (0 2 4 6 | 1 3 5 7).
struct Pixels8 {
  __m256 r, b, y;
};

}  // namespace

static inline __m256 clamp8(__m256 v) {
  return _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}

// Whole 32-byte loads of two pixels each; the in-lane transpose then sorts
// the pixels into even and odd halves, which is what the chroma blocks want.
static inline Pixels8 pixels8(const Vec8& k, const float* s) {
  const __m256 v0 = _mm256_loadu_ps(s), v1 = _mm256_loadu_ps(s + 8);
  const __m256 v2 = _mm256_loadu_ps(s + 16), v3 = _mm256_loadu_ps(s + 24);
  const __m256 t0 = _mm256_unpacklo_ps(v0, v1), t1 = _mm256_unpacklo_ps(v2, v3);
  const __m256 t2 = _mm256_unpackhi_ps(v0, v1), t3 = _mm256_unpackhi_ps(v2, v3);
  Pixels8 px;
  px.r = clamp8(_mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0)));
  const __m256 g = clamp8(_mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2)));
  px.b = clamp8(_mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0)));
  __m256 t = _mm256_mul_ps(k.kg, g);
  t = _mm256_fmadd_ps(k.kr, px.r, t);
  px.y = _mm256_fmadd_ps(k.kb, px.b, t);
  return px;
}

static inline __m256i lumaCodes8(__m256 y) {
  __m256 v = _mm256_fmadd_ps(_mm256_set1_ps(876.0f), y, _mm256_set1_ps(64.0f));
  v = _mm256_add_ps(v, _mm256_set1_ps(0.5f));
  return _mm256_cvttps_epi32(v);
}

static inline __m256i chromaCodes8(__m256 c) {
  __m256 v = _mm256_fmadd_ps(_mm256_set1_ps(896.0f), c, _mm256_set1_ps(512.0f));
  v = _mm256_add_ps(v, _mm256_set1_ps(0.5f));
  const __m256i code = _mm256_cvttps_epi32(v);
  return _mm256_min_epi32(_mm256_max_epi32(code, _mm256_set1_epi32(64)), _mm256_set1_epi32(960));
}

// Luma samples of pixels 0-7 (a) and 8-15 (b), each in even | odd order.
static inline void storeLuma16(__m256 ya, __m256 yb, uint16_t* out) {
  const __m256i n = _mm256_slli_epi16(_mm256_packus_epi32(lumaCodes8(ya), lumaCodes8(yb)), 6);
  // Lower half: evens of a then of b; upper half: the odds. Interleave them.
  const __m128i even = _mm256_castsi256_si128(n), odd = _mm256_extracti128_si256(n, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(even, odd));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi16(even, odd));
}

// Block j's left pixel from the lower halves, its right one from the upper.
static inline __m256 lefts(__m256 a, __m256 b) { return _mm256_permute2f128_ps(a, b, 0x20); }
static inline __m256 rights(__m256 a, __m256 b) { return _mm256_permute2f128_ps(a, b, 0x31); }

// Sixteen pixels of both rows from column x: 32 luma samples, 8 chroma pairs.
static inline void rowPair16(const Vec8& k, const P010Rows& rows, ptrdiff_t x) {
  const Pixels8 ua = pixels8(k, rows.upper + 4 * x), ub = pixels8(k, rows.upper + 4 * x + 32);
  const Pixels8 la = pixels8(k, rows.lower + 4 * x), lb = pixels8(k, rows.lower + 4 * x + 32);
  storeLuma16(ua.y, ub.y, rows.lumaUpper + x);
  if (rows.lumaLower) storeLuma16(la.y, lb.y, rows.lumaLower + x);
  const __m256 dua = _mm256_sub_ps(ua.b, ua.y), dub = _mm256_sub_ps(ub.b, ub.y);
  const __m256 eua = _mm256_sub_ps(ua.r, ua.y), eub = _mm256_sub_ps(ub.r, ub.y);
  const __m256 dla = _mm256_sub_ps(la.b, la.y), dlb = _mm256_sub_ps(lb.b, lb.y);
  const __m256 ela = _mm256_sub_ps(la.r, la.y), elb = _mm256_sub_ps(lb.r, lb.y);
  // Upper left, upper right, lower left, lower right, as the scalar code sums.
  __m256 cb = _mm256_fmadd_ps(lefts(dua, dub), k.sb, _mm256_setzero_ps());
  __m256 cr = _mm256_fmadd_ps(lefts(eua, eub), k.sr, _mm256_setzero_ps());
  cb = _mm256_fmadd_ps(rights(dua, dub), k.sb, cb);
  cr = _mm256_fmadd_ps(rights(eua, eub), k.sr, cr);
  cb = _mm256_fmadd_ps(lefts(dla, dlb), k.sb, cb);
  cr = _mm256_fmadd_ps(lefts(ela, elb), k.sr, cr);
  cb = _mm256_fmadd_ps(rights(dla, dlb), k.sb, cb);
  cr = _mm256_fmadd_ps(rights(ela, elb), k.sr, cr);
  cb = _mm256_mul_ps(cb, _mm256_set1_ps(0.25f));
  cr = _mm256_mul_ps(cr, _mm256_set1_ps(0.25f));
  const __m256i cbc = chromaCodes8(cb), crc = chromaCodes8(cr);
  // unpack and pack both work within halves, which leaves pairs 0-3 | 4-7 in order.
  const __m256i n = _mm256_packus_epi32(_mm256_unpacklo_epi32(cbc, crc), _mm256_unpackhi_epi32(cbc, crc));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.chroma + x), _mm256_slli_epi16(n, 6));
}

// Two shrunk pixels at a time where both blocks lie inside the source: each
// register holds two RGBA pixels, and the in-lane halves are regrouped so
// that one add sums the same pixels of both blocks, in the scalar order.
static void box8(const P010Params& p, const float* const* rows, float* out, int ox0, int count) {
  const int s = p.scale;
  const __m256 k = _mm256_set1_ps(s == 2 ? 0.25f : 0.0625f);
  int o = 0;
  for (; o + 2 <= count && (ox0 + o) * s + 2 * s <= p.srcWidth; o += 2) {
    const ptrdiff_t x = 4 * static_cast<ptrdiff_t>(ox0 + o) * s;
    __m256 v = _mm256_setzero_ps();
    for (int r = 0; r < s; ++r) {
      const float* q = rows[r] + x;
      __m256 h;
      if (s == 2) {
        const __m256 a = clamp8(_mm256_loadu_ps(q)), b = clamp8(_mm256_loadu_ps(q + 8));  // p0 p1 | p2 p3
        h = _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
      } else {
        const __m256 a = clamp8(_mm256_loadu_ps(q)), b = clamp8(_mm256_loadu_ps(q + 8));
        const __m256 c = clamp8(_mm256_loadu_ps(q + 16)), d = clamp8(_mm256_loadu_ps(q + 24));  // p0 p1 .. p6 p7
        h = _mm256_add_ps(_mm256_permute2f128_ps(a, c, 0x20), _mm256_permute2f128_ps(a, c, 0x31));
        h = _mm256_add_ps(h, _mm256_permute2f128_ps(b, d, 0x20));
        h = _mm256_add_ps(h, _mm256_permute2f128_ps(b, d, 0x31));
      }
      v = r ? _mm256_add_ps(v, h) : h;
    }
    _mm256_storeu_ps(out + 4 * o, _mm256_mul_ps(v, k));
  }
  p010BoxPixels(p, rows, out + 4 * o, ox0 + o, count - o);
}

static void rowPair(const P010Params& p, size_t i);

void p010RowPairAvx2Fma(const P010Params& p, size_t i) {
  if (p.scale > 1) return p010ScaledJob(p, i, box8, rowPair);
  rowPair(p, i);
}

static void rowPair(const P010Params& p, size_t i) {
  P010Rows rows;
  if (!p010Rows(p, i, rows)) return;
  p010CopyRows(p, i, rows);
  const Vec8 k{_mm256_set1_ps(p.kr), _mm256_set1_ps(p.kg), _mm256_set1_ps(p.kb), _mm256_set1_ps(p.sb),
               _mm256_set1_ps(p.sr)};
  const ptrdiff_t w = p.width;
  ptrdiff_t x = 0;
  for (; x + 16 <= w; x += 16) rowPair16(k, rows, x);

  const P010Vec4 k4 = p010Vec4(p);
  ptrdiff_t lx = x;
  for (; lx + 4 < w; lx += 4) {
    p010Luma4Step(k4, rows.upper + 4 * lx, rows.lumaUpper + lx);
    if (rows.lumaLower) p010Luma4Step(k4, rows.lower + 4 * lx, rows.lumaLower + lx);
  }
  p010LumaPixels(p, rows.upper, rows.lumaUpper, static_cast<int>(lx), p.width);
  if (rows.lumaLower) p010LumaPixels(p, rows.lower, rows.lumaLower, static_cast<int>(lx), p.width);

  const int pairs = static_cast<int>((w + 1) / 2);
  int j = static_cast<int>(x / 2);
  for (; j + 4 < pairs; j += 4) {
    const ptrdiff_t at = 8 * static_cast<ptrdiff_t>(j);
    p010Chroma4Step(k4, rows.upper + at, rows.lower + at, rows.chroma + 2 * j);
  }
  p010ChromaPairs(p, rows.upper, rows.lower, rows.chroma, j, pairs);
}

#endif
