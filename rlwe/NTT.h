#ifndef KESTROVA_RLWE_NTT_H
#define KESTROVA_RLWE_NTT_H

#include "rlwe/Modulus.h"
#include "rlwe/UIntArith.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova::rlwe {

/// Precomputed tables of the negacyclic NTT of Z_q[X]/(X^N + 1) for one prime q = 1 mod 2N.
///
/// The forward transform leaves the value of the polynomial at psi^(2 * bitrev(i) + 1) at index i,
/// where psi is the smallest primitive 2N-th root of unity modulo q (so every process picks the same).
class NTTTables
{
public:
  NTTTables(int logN, const Modulus& modulus);

  int log_n() const { return logN_; }
  std::size_t n() const { return n_; }
  const Modulus& modulus() const { return modulus_; }
  std::uint64_t root() const { return root_; }

  /// psi^bitrev(i), i = 0 .. N-1, and their 64-bit Shoup quotients floor(w * 2^64 / q).
  const std::vector<std::uint64_t>& root_operands() const { return rootOp_; }
  const std::vector<std::uint64_t>& root_quotients64() const { return rootQ64_; }
  /// psi^-bitrev(i) in the order the inverse transform reads them, and their quotients.
  const std::vector<std::uint64_t>& inv_root_operands() const { return invOp_; }
  const std::vector<std::uint64_t>& inv_root_quotients64() const { return invQ64_; }
  const MulModOperand& inv_n() const { return invN_; }
  /// The last inverse twiddle multiplied by N^-1.
  const MulModOperand& inv_n_last_root() const { return invNLastRoot_; }

  /// For primes below 2^50 (the 52-bit vector kernels): the quotients floor(w * 2^52 / q) of the same
  /// twiddles; empty for wider primes.
  const std::vector<std::uint64_t>& root_quotients52() const { return rootQ52_; }
  const std::vector<std::uint64_t>& inv_root_quotients52() const { return invQ52_; }
  std::uint64_t inv_n_quotient52() const { return invNQ52_; }
  std::uint64_t inv_n_last_root_quotient52() const { return invNLastQ52_; }

  /// For primes of 2^50 and above (the 64-bit-lane IFMA kernels): floor(w * 2^104 / q) of the same twiddles
  /// as 52-bit halves, the N high ones followed by the N low ones; empty for narrower primes.
  const std::vector<std::uint64_t>& root_quotients104() const { return rootQ104_; }
  const std::vector<std::uint64_t>& inv_root_quotients104() const { return invQ104_; }
  const std::array<std::uint64_t, 2>& inv_n_quotient104() const { return invNQ104_; }
  const std::array<std::uint64_t, 2>& inv_n_last_root_quotient104() const { return invNLastQ104_; }

  /// For primes below 2^50 (the double-precision vector kernels): the same twiddles as doubles centred into
  /// [-q/2, q/2], and their quotients w / q rounded to doubles; empty for wider primes.
  const std::vector<double>& root_doubles() const { return rootD_; }
  const std::vector<double>& root_double_quotients() const { return rootDq_; }
  const std::vector<double>& inv_root_doubles() const { return invD_; }
  const std::vector<double>& inv_root_double_quotients() const { return invDq_; }

private:
  int logN_;
  std::size_t n_;
  Modulus modulus_;
  std::uint64_t root_ = 0;
  std::vector<std::uint64_t> rootOp_, rootQ64_, invOp_, invQ64_;
  std::vector<std::uint64_t> rootQ52_, invQ52_;
  std::vector<std::uint64_t> rootQ104_, invQ104_;
  std::array<std::uint64_t, 2> invNQ104_{}, invNLastQ104_{};
  std::vector<double> rootD_, rootDq_, invD_, invDq_;
  MulModOperand invN_;
  MulModOperand invNLastRoot_;
  std::uint64_t invNQ52_ = 0, invNLastQ52_ = 0;
};

/// In-place forward negacyclic NTT; input and output words in [0, q).
void ntt_negacyclic_harvey(std::uint64_t* values, const NTTTables& tables);

/// In-place inverse negacyclic NTT; input and output words in [0, q).
void inverse_ntt_negacyclic_harvey(std::uint64_t* values, const NTTTables& tables);

/// Portable versions of the two transforms (the vector kernels are tested against them).
void ntt_negacyclic_harvey_scalar(std::uint64_t* values, const NTTTables& tables);
void inverse_ntt_negacyclic_harvey_scalar(std::uint64_t* values, const NTTTables& tables);

/// Which kernels the transforms use: "avx512ifma" (primes below 2^50) with "avx512" for wider primes,
/// "avx512" alone, "avx2" (primes below 2^50, scalar for wider ones), or "scalar".
const char* ntt_kernel_name();

/// Switches the vector kernels off (true) or back to the run-time choice (false); for tests and benchmarks.
void ntt_force_scalar(bool on);

/// Caps the kernels used by the engine: 0 portable only, 1 up to AVX2 + FMA, 2 up to AVX-512 with 64-bit
/// lanes, 3 everything the CPU supports (the default, with AVX-512 IFMA). Process-wide; for tests and
/// benchmarks.
void set_kernel_level(int level);

/// Reverses the low logN bits of x.
std::uint32_t reverseBits(std::uint32_t x, int logN);

} // namespace kestrova::rlwe

#endif
