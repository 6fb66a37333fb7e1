// AVX-512 stages of the encoder's complex FFT. Built with -ffp-contract=off (rlwe/CMakeLists.txt): every
// product and sum is rounded as in the portable loop of CKKSEncoder::fft, so both give the same bits.

#include "rlwe/NTTKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kestrova::rlwe::detail {

#if defined(__x86_64__)

__attribute__((target("avx512f,avx512dq"))) void fftStageAvx512(double* d, std::size_t n, std::size_t half,
                                                                 const double* w, bool inverse)
{
  // Four complex values (re, im interleaved) per vector. With v = (vr, vi) and w = (wr, wi):
  // even lanes vr wr - vi wi, odd lanes vi wr + vr wi (the portable loop's vr wi + vi wr, the same sum).
  const __m512d flip = inverse ? _mm512_castsi512_pd(_mm512_set_epi64(
                                   static_cast<long long>(0x8000000000000000ull), 0,
                                   static_cast<long long>(0x8000000000000000ull), 0,
                                   static_cast<long long>(0x8000000000000000ull), 0,
                                   static_cast<long long>(0x8000000000000000ull), 0))
                               : _mm512_setzero_pd();
  const std::size_t len = 2 * half;
  for (std::size_t i = 0; i < n; i += len) {
    double* u = d + 2 * i;
    double* v = d + 2 * (i + half);
    for (std::size_t j = 0; j < half; j += 4) {
      __m512d W = _mm512_xor_pd(_mm512_loadu_pd(w + 2 * j), flip);
      __m512d V = _mm512_loadu_pd(v + 2 * j);
      __m512d t1 = _mm512_mul_pd(V, _mm512_permute_pd(W, 0x00));
      __m512d t2 = _mm512_mul_pd(_mm512_permute_pd(V, 0x55), _mm512_permute_pd(W, 0xFF));
      __m512d P = _mm512_mask_blend_pd(0xAA, _mm512_sub_pd(t1, t2), _mm512_add_pd(t1, t2));
      __m512d U = _mm512_loadu_pd(u + 2 * j);
      _mm512_storeu_pd(u + 2 * j, _mm512_add_pd(U, P));
      _mm512_storeu_pd(v + 2 * j, _mm512_sub_pd(U, P));
    }
  }
}

#else

void fftStageAvx512(double*, std::size_t, std::size_t, const double*, bool) {}

#endif

} // namespace kestrova::rlwe::detail
