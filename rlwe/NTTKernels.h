#ifndef KESTROVA_RLWE_NTTKERNELS_H
#define KESTROVA_RLWE_NTTKERNELS_H

// Vector kernels of the engine (internal): AVX-512 IFMA, AVX-512 F/DQ and AVX2 + FMA versions of the
// NTT and of the row-wise modular loops, and the BLAKE2Xb output nodes in vector lanes. Each kernel carries
// its own target attribute, so the build stays portable; callers check the CPU (and the process-wide kernel
// level of set_kernel_level) before using one, and every kernel gives exactly the result of the portable code.

#include <cstddef>
#include <cstdint>

namespace kestrova::rlwe {
class NTTTables;
namespace detail {

/// True when the CPU (and the build) supports the AVX-512 IFMA kernels.
bool cpuHasIfma();

/// Forward / inverse transforms for primes below 2^50 and N >= 16; same results as the scalar ones.
void nttForwardIfma(std::uint64_t* values, const NTTTables& tables);
void nttInverseIfma(std::uint64_t* values, const NTTTables& tables);

/// Forward / inverse transforms with 64-bit lanes and the Shoup quotients from 52-bit multiply-adds, for primes
/// of 2^50 up to 2^61 and N >= 16 (the tables' 104-bit quotients); same results as the scalar ones.
void nttForwardIfma64(std::uint64_t* values, const NTTTables& tables);
void nttInverseIfma64(std::uint64_t* values, const NTTTables& tables);

/// Forward transform of the lifted words src[i] + (src[i] > half ? above : below), written to values, with 64-bit
/// lanes (AVX-512 F/DQ; at the IFMA level with its quotients for primes of 2^50 and above), for primes q below
/// 2^61 and N >= 16; every lifted word must lie below 8q. The lift is made by the transform's first pass;
/// values may be src. Same results as the scalar transform of the lifted words reduced mod q.
void nttForwardLiftedAvx512(std::uint64_t* values, const NTTTables& tables, const std::uint64_t* src,
                            std::uint64_t half, std::uint64_t below, std::uint64_t above);

/// True when the CPU supports AVX2 and FMA.
bool cpuHasAvx2Fma();
/// AVX2 + FMA transforms for primes below 2^50 and N >= 16, in place (also used under AVX-512 without IFMA).
void nttForwardAvx2(std::uint64_t* values, const NTTTables& tables);
void nttInverseAvx2(std::uint64_t* values, const NTTTables& tables);
/// cpuHasAvx2Fma() and the kernel level allowing it.
bool useAvx2();

/// One output row of key switching with the AVX2 + FMA kernels (row prime q < 2^50, N >= 16): sums the
/// products of the lifted and transformed digits with the key's rows in signed doubles, reduced only when
/// their bound requires it. acc holds 2N doubles, work N doubles.
class KeySwitchRowAvx2
{
public:
  KeySwitchRowAvx2(const NTTTables& tables, double* acc, double* work);
  /// Adds digit * (k0, k1): the digit's words (below qj < 2^61) are lifted centred into (-qj/2, qj/2] and
  /// transformed; with qj = 0 the words (below q) are taken as they are.
  void addDigit(const std::uint64_t* digit, std::uint64_t qj, const std::uint64_t* k0, const std::uint64_t* k1);
  /// Adds src * (k0, k1) for src already in NTT form modulo q (words below q).
  void addNtt(const std::uint64_t* src, const std::uint64_t* k0, const std::uint64_t* k1);
  /// addNtt of the permuted words src[perm[i]] (perm[i] < N), without writing them out.
  void addNttPermuted(const std::uint64_t* src, const std::uint32_t* perm, const std::uint64_t* k0,
                      const std::uint64_t* k1);
  /// The two sums as words in [0, q).
  void finish(std::uint64_t* out0, std::uint64_t* out1);

private:
  bool nextAdd();

  const NTTTables& tables_;
  double* acc0_;
  double* acc1_;
  double* work_;
  double bound_ = 0;
};

/// The forward transform of a key-switching digit (words below qj < 2^61, qj odd) lifted centred into
/// (-qj/2, qj/2], as words in [0, q) written to out (out may not be digit); q < 2^50, N >= 16. Same results as
/// the scalar transform of the lifted words reduced mod q.
void nttForwardDigitAvx2(std::uint64_t* out, const NTTTables& tables, const std::uint64_t* digit, std::uint64_t qj);

/// One row of the division by the last prime p (q below 2^50, p below 2^61, N >= 16): row = (row - NTT(t -
/// half)) * invLast mod q, for t in [0, p) in coefficient form, half = floor(p/2), row in NTT form; work holds N
/// doubles. With out, the result goes to out instead of row (row unchanged; out may be row), plus base's words
/// mod q when base is given (words below q; base may be out).
void divideRoundRowAvx2(std::uint64_t* row, const std::uint64_t* t, std::uint64_t half, const NTTTables& tables,
                        std::uint64_t invLast, double* work, const std::uint64_t* base = nullptr,
                        std::uint64_t* out = nullptr);

/// AVX2 + FMA row kernels for q < 2^50 and n a multiple of 4 (also used under AVX-512 without IFMA): r = a b,
/// r += a b, the 2 x 2 tensor product, row = (row - tmp) w; all mod q.
void mulRowAvx2(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q, std::uint64_t* r);
void mulAddRowAvx2(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q, std::uint64_t* r);
void tensorRowAvx2(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0, const std::uint64_t* b1,
                   std::size_t n, std::uint64_t q, std::uint64_t* r0, std::uint64_t* r1, std::uint64_t* r2);
void subMulRowAvx2(std::uint64_t* row, const std::uint64_t* tmp, std::size_t n, std::uint64_t q, std::uint64_t w,
                   const std::uint64_t* base = nullptr, std::uint64_t* out = nullptr);

/// True when the CPU supports the 64-bit AVX-512 kernels (AVX-512 F and DQ).
bool cpuHasAvx512();
/// cpuHasAvx512() and the kernel level allowing it.
bool useAvx512();
/// Forward / inverse transforms with 64-bit lanes, for any prime below 2^61 and N >= 16.
void nttForwardAvx512(std::uint64_t* values, const NTTTables& tables);
void nttInverseAvx512(std::uint64_t* values, const NTTTables& tables);

/// x mod q for x < 2^62, q in [2^24, 2^61); n a multiple of 8 (AVX-512 F/DQ).
void reduceRowAvx512(const std::uint64_t* x, std::size_t n, std::uint64_t q, std::uint64_t* r);
/// One stage of the encoder's complex FFT over n values (re, im interleaved in d): for every block of 2 half
/// values, u, v -> u + w v, u - w v with w the half roots in w (interleaved; conjugated when inverse), each
/// product and sum rounded as in the portable loop; half a multiple of 4 (AVX-512 F).
void fftStageAvx512(double* d, std::size_t n, std::size_t half, const double* w, bool inverse);
/// r = x mod q where negative is 0, and (-x) mod q elsewhere; x < 2^62, q in [2^24, 2^61); n a multiple of 8
/// (AVX-512 F/DQ).
void reduceSignedRowAvx512(const std::uint64_t* x, const std::uint64_t* negative, std::size_t n, std::uint64_t q,
                           std::uint64_t* r);
/// The digit lift of key switching: for d in [0, qj), r = d (or d - qj when d > qj/2) modulo qr.
/// qr in [2^24, 2^61); n a multiple of 8.
void centreLiftRowAvx512(const std::uint64_t* d, std::size_t n, std::uint64_t qj, std::uint64_t qr,
                         std::uint64_t* r);
/// out[i] = (hi[i] * 2^52 + lo[i]) mod q for hi, lo < 2^62, q in [2^24, 2^50) (IFMA).
void combineRowIfma(const std::uint64_t* lo, const std::uint64_t* hi, std::size_t n, std::uint64_t q,
                    std::uint64_t* out);

/// out = (last mod q) - sub mod q, for last < 2^62, sub < q, q in [2^24, 2^61).
void liftSubRowAvx512(const std::uint64_t* last, std::size_t n, std::uint64_t p, std::uint64_t q, std::uint64_t sub,
                      std::uint64_t* out);
/// row = (row - tmp) * w mod q for row, tmp, w < q < 2^61, with wq64 = floor(w 2^64 / q) (AVX-512 F/DQ). The
/// subMulRow kernels write to out instead of row when out is given, adding base's words (below q) when base is
/// given; out and base may be row.
void subMulRowAvx512(std::uint64_t* row, const std::uint64_t* tmp, std::size_t n, std::uint64_t q, std::uint64_t w,
                     std::uint64_t wq64, const std::uint64_t* base = nullptr, std::uint64_t* out = nullptr);
/// out[i] = (hi[i] * 2^64 + lo[i]) mod q for q in [2^24, 2^61) (AVX-512 F/DQ).
void combineRow64Avx512(const std::uint64_t* lo, const std::uint64_t* hi, std::size_t n, std::uint64_t q,
                        std::uint64_t* out);
/// row = (row - tmp) * w mod q, with w' = floor(w 2^52 / q), q < 2^50 (IFMA).
void subMulRowIfma(std::uint64_t* row, const std::uint64_t* tmp, std::size_t n, std::uint64_t q, std::uint64_t w,
                   std::uint64_t wq52, const std::uint64_t* base = nullptr, std::uint64_t* out = nullptr);

/// r = r + x * w mod q with 64-bit Shoup quotients wq of w (x, w, r < q < 2^61), n a multiple of 8.
void mulAddShoupRowAvx512(const std::uint64_t* x, const std::uint64_t* w, const std::uint64_t* wq, std::size_t n,
                          std::uint64_t q, std::uint64_t* r);
/// r = a + x * w mod q, the same with the addend in its own row (a may be r; x, w, a < q < 2^61).
void mulAddShoupRowAvx512(const std::uint64_t* x, const std::uint64_t* w, const std::uint64_t* wq, std::size_t n,
                          std::uint64_t q, const std::uint64_t* a, std::uint64_t* r);
/// One target row of a base conversion: out[i] = (table[v[i]] + sum_j y_j[i] w_j) mod q, y_j the count rows
/// of y (stride n, any 64-bit words), w_j < q < 2^61 with Shoup quotients wq_j, v[i] <= count, table entries
/// below q (8 entries at least, count + 1 at least); n a multiple of 8 (AVX-512 F/DQ).
void convertRowAvx512(const std::uint64_t* y, std::size_t count, std::size_t n, const std::uint64_t* w,
                      const std::uint64_t* wq, const std::uint64_t* v, const std::uint64_t* table, std::uint64_t q,
                      std::uint64_t* out);
/// 128-bit accumulation of src * k0 and src * k1 into (hi, lo) word pairs (AVX-512 F/DQ; at the IFMA level the
/// products come from 52-bit multiply-adds, the same words).
void macRow64Avx512(const std::uint64_t* src, const std::uint64_t* k0, const std::uint64_t* k1, std::size_t n,
                    std::uint64_t* lo0, std::uint64_t* hi0, std::uint64_t* lo1, std::uint64_t* hi1);
/// The key-switching sums of one output row: out0[i] = sum_j src_j[i] k0_j[i] mod q and out1 the same with k1,
/// for count terms (words below q < 2^61; count below 2^12 and count q^2 < 2^128, so that the exact sums fit
/// 128 bits), summed in registers and reduced once; n a multiple of 8 (AVX-512 F/DQ; at the IFMA level the
/// products come from 52-bit multiply-adds, the same words).
void macCombineRows64Avx512(const std::uint64_t* const* src, const std::uint64_t* const* k0,
                            const std::uint64_t* const* k1, std::size_t count, std::size_t n, std::uint64_t q,
                            std::uint64_t* out0, std::uint64_t* out1);
/// Centred discrete Gaussian samples from 64-bit words (low bit the sign, the rest compared with the
/// thresholds), written into count rows of stride words; every modulus above the largest magnitude.
void gaussianRowsAvx512(const std::uint64_t* words, std::size_t n, const std::uint64_t* thresholds,
                        int thresholdCount, const std::uint64_t* moduli, std::size_t count, std::uint64_t* rows,
                        std::size_t stride);

/// Row products with 64-bit lanes (Montgomery reduction) for odd q < 2^61 and n a multiple of 8 (AVX-512
/// F/DQ): r = a b, r += a b, and the 2 x 2 tensor product, all mod q for inputs below q.
void mulRow64Avx512(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q, std::uint64_t* r);
void mulAddRow64Avx512(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q,
                       std::uint64_t* r);
void tensorRow64Avx512(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0,
                       const std::uint64_t* b1, std::size_t n, std::uint64_t q, std::uint64_t* r0, std::uint64_t* r1,
                       std::uint64_t* r2);

/// cpuHasIfma() and the kernel level allowing the IFMA kernels (for the wide ones below, any prime size).
bool useIfmaWide();
/// The 64-bit-lane row products above with their 128-bit products and Montgomery reductions formed by 52-bit
/// multiply-adds (IFMA): the same results for odd q < 2^61, inputs below q, n a multiple of 8.
void mulRow64Ifma(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q, std::uint64_t* r);
void mulAddRow64Ifma(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q,
                     std::uint64_t* r);
void tensorRow64Ifma(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0,
                     const std::uint64_t* b1, std::size_t n, std::uint64_t q, std::uint64_t* r0, std::uint64_t* r1,
                     std::uint64_t* r2);

/// True when the 52-bit vector kernels may be used for modulus q (CPU support, q below 2^50, and the
/// kernel level allowing them).
bool useIfmaFor(std::uint64_t q);

/// r[i] = a[i] * b[i] mod q for a, b < q < 2^50; n a multiple of 8.
void mulRowIfma(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q, std::uint64_t* r);
/// r[i] = r[i] + a[i] * b[i] mod q.
void mulAddRowIfma(const std::uint64_t* a, const std::uint64_t* b, std::size_t n, std::uint64_t q, std::uint64_t* r);
/// (r0, r1, r2) = (a0 b0, a0 b1 + a1 b0, a1 b1) mod q.
void tensorRowIfma(const std::uint64_t* a0, const std::uint64_t* a1, const std::uint64_t* b0, const std::uint64_t* b1,
                   std::size_t n, std::uint64_t q, std::uint64_t* r0, std::uint64_t* r1, std::uint64_t* r2);
/// Accumulates the 104-bit products src * k0 and src * k1 (all below 2^52) as sums of their low and high
/// 52-bit halves: lo0 += lo52(src k0), hi0 += hi52(src k0), and the same for k1.
void macRowIfma(const std::uint64_t* src, const std::uint64_t* k0, const std::uint64_t* k1, std::size_t n,
                std::uint64_t* lo0, std::uint64_t* hi0, std::uint64_t* lo1, std::uint64_t* hi1);
/// The key-switching sums of one output row for primes below 2^50: out0[i] = sum_j src_j[i] k0_j[i] mod q and out1
/// the same with k1, for count terms (words below 2^52, count below 1024), the low and high 52-bit halves of the
/// products summed in registers and reduced once: the words macRowIfma's sums give through combineRowIfma.
void macCombineRowsIfma(const std::uint64_t* const* src, const std::uint64_t* const* k0,
                        const std::uint64_t* const* k1, std::size_t count, std::size_t n, std::uint64_t q,
                        std::uint64_t* out0, std::uint64_t* out1);

/// BLAKE2Xb output nodes of 64 bytes, one per lane: node first + k (for k below 4 groups with AVX2, 8 groups
/// with AVX-512 F; first + k < 2^32) is the BLAKE2b compression of the 64-byte root hash, zero-padded to
/// one block, as the last block with the byte counter at 64, from the chaining words h (eight, those of node 0)
/// with the node offset first + k xored into the low half of word 1. Node first + k goes to out + 64 k; the
/// same bytes as the portable compression.
void blake2xbNodesAvx2(const std::uint64_t* h, const std::uint8_t* root, std::uint32_t first, std::uint64_t groups,
                       std::uint8_t* out);
void blake2xbNodesAvx512(const std::uint64_t* h, const std::uint8_t* root, std::uint32_t first, std::uint64_t groups,
                         std::uint8_t* out);

} // namespace detail
} // namespace kestrova::rlwe

#endif
