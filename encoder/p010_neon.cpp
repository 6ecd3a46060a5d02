// 4-lane path for arm64; NEON is part of the baseline there, so it is
// always the one p010RowPair takes on Apple silicon.
#if defined(__aarch64__)

#include "encoder/p010_kernel.h"

#include <arm_neon.h>

namespace {

// Converts a pair of float RGBA rows to luma and chroma codes four lanes at a time, repeating the
// scalar arithmetic step by step so the codes come out equal. p010Job locates the rows, runs
// lumaRow on each picture row and then chromaRow on both together. Both broadcast the coefficients
// themselves and leave the end of the row to the shared scalar helpers, so no state is kept
// between jobs.
struct Vec4 {
  float32x4_t kr, kg, kb, sb, sr;
};

}  // namespace

static inline Vec4 vec4(const P010Params& p) {
  return {vdupq_n_f32(p.kr), vdupq_n_f32(p.kg), vdupq_n_f32(p.kb), vdupq_n_f32(p.sb), vdupq_n_f32(p.sr)};
}

// Keeping only lanes above 0 maps NaN to 0; fmaxnm would not do for a
// signalling NaN, which it returns (quieted).
static inline float32x4_t clamp4(float32x4_t v) {
  const uint32x4_t positive = vcgtq_f32(v, vdupq_n_f32(0.0f));
  v = vreinterpretq_f32_u32(vandq_u32(positive, vreinterpretq_u32_f32(v)));
  return vminq_f32(v, vdupq_n_f32(1.0f));
}

// Keeps p010Luma's order: the green product is rounded first, then red and blue are fused in.
// Another order could round differently and change a code.
static inline float32x4_t luma4(const Vec4& k, float32x4_t r, float32x4_t g, float32x4_t b) {
  float32x4_t t = vmulq_f32(k.kg, g);
  t = vfmaq_f32(t, k.kr, r);
  return vfmaq_f32(t, k.kb, b);
}

static inline uint16x4_t chromaSamples4(float32x4_t c) {
  float32x4_t v = vfmaq_f32(vdupq_n_f32(512.0f), vdupq_n_f32(896.0f), c);
  v = vaddq_f32(v, vdupq_n_f32(0.5f));
  int32x4_t code = vcvtq_s32_f32(v);
  // A c of -0.5 arrives as 64.5 and truncates to 64, and 0.5 arrives as 960.5 and gives 960;
  // anything beyond is held to those ends.
  code = vminq_s32(vmaxq_s32(code, vdupq_n_s32(64)), vdupq_n_s32(960));
  return vshl_n_u16(vqmovun_s32(code), 6);
}

static inline void accumulate4(const Vec4& k, float32x4_t r, float32x4_t g, float32x4_t b, float32x4_t& cb,
                               float32x4_t& cr) {
  r = clamp4(r);
  g = clamp4(g);
  b = clamp4(b);
  const float32x4_t y = luma4(k, r, g, b);
  cb = vfmaq_f32(cb, vsubq_f32(b, y), k.sb);
  cr = vfmaq_f32(cr, vsubq_f32(r, y), k.sr);
}

static void lumaRow(const P010Params& p, const float* row, uint16_t* out) {
  const Vec4 k = vec4(p);
  int x = 0;
  for (; x + 4 < p.width; x += 4) {
    const float32x4x4_t px = vld4q_f32(row + 4 * static_cast<ptrdiff_t>(x));
    const float32x4_t y = luma4(k, clamp4(px.val[0]), clamp4(px.val[1]), clamp4(px.val[2]));
    // A y of 1 becomes 940.5, truncates to 940 and is stored as 940 << 6 = 60160.
    float32x4_t v = vfmaq_f32(vdupq_n_f32(64.0f), vdupq_n_f32(876.0f), y);
    v = vaddq_f32(v, vdupq_n_f32(0.5f));
    vst1_u16(out + x, vshl_n_u16(vqmovun_s32(vcvtq_s32_f32(v)), 6));
  }
  p010LumaPixels(p, row, out, x, p.width);
}

static void chromaRow(const P010Params& p, const float* upper, const float* lower, uint16_t* out) {
  const Vec4 k = vec4(p);
  const int pairs = (p.width + 1) / 2;
  int j = 0;
  // The strict bound keeps odd widths inside the row: width 7 has 4 pairs, and a vector step would
  // read column 7. The scalar finish uses column 6 twice instead.
  for (; j + 4 < pairs; j += 4) {
    const float* u = upper + 8 * static_cast<ptrdiff_t>(j);
    const float* l = lower + 8 * static_cast<ptrdiff_t>(j);
    const float32x4x4_t u0 = vld4q_f32(u), u1 = vld4q_f32(u + 16);
    const float32x4x4_t l0 = vld4q_f32(l), l1 = vld4q_f32(l + 16);
    float32x4_t cb = vdupq_n_f32(0.0f), cr = vdupq_n_f32(0.0f);
    // uzp1 picks the even (left) columns of the four blocks, uzp2 the odd (right) ones.
    accumulate4(k, vuzp1q_f32(u0.val[0], u1.val[0]), vuzp1q_f32(u0.val[1], u1.val[1]),
                vuzp1q_f32(u0.val[2], u1.val[2]), cb, cr);
    accumulate4(k, vuzp2q_f32(u0.val[0], u1.val[0]), vuzp2q_f32(u0.val[1], u1.val[1]),
                vuzp2q_f32(u0.val[2], u1.val[2]), cb, cr);
    accumulate4(k, vuzp1q_f32(l0.val[0], l1.val[0]), vuzp1q_f32(l0.val[1], l1.val[1]),
                vuzp1q_f32(l0.val[2], l1.val[2]), cb, cr);
    accumulate4(k, vuzp2q_f32(l0.val[0], l1.val[0]), vuzp2q_f32(l0.val[1], l1.val[1]),
                vuzp2q_f32(l0.val[2], l1.val[2]), cb, cr);
    cb = vmulq_f32(cb, vdupq_n_f32(0.25f));
    cr = vmulq_f32(cr, vdupq_n_f32(0.25f));
    uint16x4x2_t pairsOut;
    pairsOut.val[0] = chromaSamples4(cb);
    pairsOut.val[1] = chromaSamples4(cr);
    vst2_u16(out + 2 * j, pairsOut);
  }
  p010ChromaPairs(p, upper, lower, out, j, pairs);
}

static void rowPair(const P010Params& p, size_t i) { p010Job(p, i, lumaRow, chromaRow); }

void p010RowPairNeon(const P010Params& p, size_t i) {
  // Shrinking uses the scalar box filter; rowPair then gets each chunk of at most 128 columns as
  // an unscaled picture.
  if (p.scale > 1) return p010ScaledJob(p, i, p010BoxPixels, rowPair);
  rowPair(p, i);
}

#endif
