// 4-lane kernels shared by the x86 files; each includer compiles them with
// its own flags (at least SSE4.1 and FMA).
#pragma once

#include "encoder/p010_kernel.h"

#include <immintrin.h>

struct P010Vec4 {
  __m128 kr, kg, kb, sb, sr;
};

static inline P010Vec4 p010Vec4(const P010Params& p) {
  return {_mm_set1_ps(p.kr), _mm_set1_ps(p.kg), _mm_set1_ps(p.kb), _mm_set1_ps(p.sb), _mm_set1_ps(p.sr)};
}

// max first: it returns its second operand for a NaN, which maps NaN to 0.
static inline __m128 p010Clamp4(__m128 v) {
  return _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f));
}

static inline __m128 p010Luma4(const P010Vec4& k, __m128 r, __m128 g, __m128 b) {
  __m128 t = _mm_mul_ps(k.kg, g);
  t = _mm_fmadd_ps(k.kr, r, t);
  return _mm_fmadd_ps(k.kb, b, t);
}

static inline __m128i p010LumaCodes4(__m128 y) {
  __m128 v = _mm_fmadd_ps(_mm_set1_ps(876.0f), y, _mm_set1_ps(64.0f));
  v = _mm_add_ps(v, _mm_set1_ps(0.5f));
  return _mm_cvttps_epi32(v);
}

static inline __m128i p010ChromaCodes4(__m128 c) {
  __m128 v = _mm_fmadd_ps(_mm_set1_ps(896.0f), c, _mm_set1_ps(512.0f));
  v = _mm_add_ps(v, _mm_set1_ps(0.5f));
  const __m128i code = _mm_cvttps_epi32(v);
  return _mm_min_epi32(_mm_max_epi32(code, _mm_set1_epi32(64)), _mm_set1_epi32(960));
}

// Four pixels from s: luma samples to out[0..3].
static inline void p010Luma4Step(const P010Vec4& k, const float* s, uint16_t* out) {
  __m128 p0 = _mm_loadu_ps(s), p1 = _mm_loadu_ps(s + 4), p2 = _mm_loadu_ps(s + 8), p3 = _mm_loadu_ps(s + 12);
  _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
  const __m128 y = p010Luma4(k, p010Clamp4(p0), p010Clamp4(p1), p010Clamp4(p2));
  const __m128i c = p010LumaCodes4(y);
  const __m128i n = _mm_slli_epi16(_mm_packus_epi32(c, c), 6);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), n);
}

// Cb and Cr accumulation of one pixel of each of four blocks.
static inline void p010Accumulate4(const P010Vec4& k, __m128 r, __m128 g, __m128 b, __m128& cb, __m128& cr) {
  r = p010Clamp4(r);
  g = p010Clamp4(g);
  b = p010Clamp4(b);
  const __m128 y = p010Luma4(k, r, g, b);
  cb = _mm_fmadd_ps(_mm_sub_ps(b, y), k.sb, cb);
  cr = _mm_fmadd_ps(_mm_sub_ps(r, y), k.sr, cr);
}

// Eight pixels from u (upper row) and l (lower row): four Cb Cr pairs to out[0..7].
static inline void p010Chroma4Step(const P010Vec4& k, const float* u, const float* l, uint16_t* out) {
  __m128 ue0 = _mm_loadu_ps(u), uo0 = _mm_loadu_ps(u + 4), ue1 = _mm_loadu_ps(u + 8), uo1 = _mm_loadu_ps(u + 12);
  __m128 ue2 = _mm_loadu_ps(u + 16), uo2 = _mm_loadu_ps(u + 20), ue3 = _mm_loadu_ps(u + 24), uo3 = _mm_loadu_ps(u + 28);
  __m128 le0 = _mm_loadu_ps(l), lo0 = _mm_loadu_ps(l + 4), le1 = _mm_loadu_ps(l + 8), lo1 = _mm_loadu_ps(l + 12);
  __m128 le2 = _mm_loadu_ps(l + 16), lo2 = _mm_loadu_ps(l + 20), le3 = _mm_loadu_ps(l + 24), lo3 = _mm_loadu_ps(l + 28);
  _MM_TRANSPOSE4_PS(ue0, ue1, ue2, ue3);
  _MM_TRANSPOSE4_PS(uo0, uo1, uo2, uo3);
  _MM_TRANSPOSE4_PS(le0, le1, le2, le3);
  _MM_TRANSPOSE4_PS(lo0, lo1, lo2, lo3);
  __m128 cb = _mm_setzero_ps(), cr = _mm_setzero_ps();
  p010Accumulate4(k, ue0, ue1, ue2, cb, cr);
  p010Accumulate4(k, uo0, uo1, uo2, cb, cr);
  p010Accumulate4(k, le0, le1, le2, cb, cr);
  p010Accumulate4(k, lo0, lo1, lo2, cb, cr);
  cb = _mm_mul_ps(cb, _mm_set1_ps(0.25f));
  cr = _mm_mul_ps(cr, _mm_set1_ps(0.25f));
  const __m128i cbc = p010ChromaCodes4(cb), crc = p010ChromaCodes4(cr);
  const __m128i n = _mm_packus_epi32(_mm_unpacklo_epi32(cbc, crc), _mm_unpackhi_epi32(cbc, crc));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_slli_epi16(n, 6));
}
