/*
 * Evaluates a ciphertext as a polynomial in the secret key, prime by prime. The constructor checks
 * the key against the key level and precomputes one quotient per key word, so decrypt multiplies
 * by the key without dividing. A lower level uses just the first L rows of the key and quotients.
 * The result is left in NTT form.
 */
#include "rlwe/Decryptor.h"

#include "rlwe/NTTKernels.h"
#include "rlwe/RnsTool.h"
#include "rlwe/Scratch.h"

#include <memory>
#include <stdexcept>

namespace kestrova::rlwe {

Decryptor::Decryptor(const Context& context, const SecretKey& secretKey) : context_(context), secretKey_(secretKey)
{
  auto kd = context.key_context_data();
  if (secretKey.parms_id() != kd->parms_id() ||
      secretKey.data().coeff_count() != kd->coeff_modulus_size() * kd->poly_modulus_degree())
    throw std::invalid_argument("secret key is not valid for encryption parameters");
  const std::size_t n = kd->poly_modulus_degree();
  secretQuotients_.resize(kd->coeff_modulus_size() * n);
  for (std::size_t j = 0; j < kd->coeff_modulus_size(); ++j) {
    const std::uint64_t q = kd->coeff_modulus()[j].value();
    // The quotient floor(w * 2^64 / q) fits in 64 bits only while w < q. A toy case with 8-bit
    // words, q = 17 and w = 5: 1280 / 17 gives 75; to multiply by 9, 675 >> 8 = 2 and 45 - 2 * 17
    // = 11, which is 45 mod 17.
    for (std::size_t i = 0; i < n; ++i)
      secretQuotients_[j * n + i] =
        static_cast<std::uint64_t>((static_cast<u128>(secretKey.data().data()[j * n + i]) << 64) / q);
  }
}

Decryptor::~Decryptor()
{
  std::fill(secretQuotients_.begin(), secretQuotients_.end(), 0);
  // The empty asm counts as a reader of the buffer, so the compiler cannot drop the fill as a dead
  // store.
  __asm__ __volatile__("" : : "r"(secretQuotients_.data()) : "memory");
}

void Decryptor::decrypt(const Ciphertext& encrypted, Plaintext& destination) const
{
  auto cd = context_.get_data_context_data(encrypted.parms_id());
  if (!cd || encrypted.size() < 2 ||
      encrypted.data_size() != encrypted.size() * cd->coeff_modulus_size() * cd->poly_modulus_degree())
    throw std::invalid_argument("encrypted is not valid for encryption parameters");
  if (!encrypted.is_ntt_form())
    throw std::invalid_argument("encrypted must be in NTT form");
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = cd->coeff_modulus_size();
  const std::size_t size = encrypted.size();
  // Horner: acc = (...(c_{k-1} s + c_{k-2}) s + ...) s + c_0, with the key's precomputed Shoup quotients;
  // each step writes c_k + prev * s straight into its target (the last one into the destination, whose
  // words are reused), so a ciphertext of size 2 takes no copy and no scratch.
  destination.resize(L * n);
  std::uint64_t* out = destination.data();
  const std::uint64_t* s = secretKey_.data().data();
  const std::uint64_t* sq = secretQuotients_.data();
  std::unique_ptr<detail::Scratch> accBuf;
  if (size > 2)
    accBuf = std::make_unique<detail::Scratch>(L * n);
  const std::uint64_t* prev = encrypted.data(size - 1);
  const bool vec = n % 8 == 0 && detail::useAvx512();
  // For size 3, k is 1 and then 0: c2 * s + c1 goes to the scratch, then that times s plus c0 goes
  // to out. From size 4 on, prev and dst can be the same buffer, so word i must be read before it
  // is written.
  for (std::size_t k = size - 1; k-- > 0;) {
    std::uint64_t* dst = k == 0 ? out : accBuf->data();
    const std::uint64_t* add = encrypted.data(k);
    for (std::size_t j = 0; j < L; ++j) {
      const std::uint64_t q = cd->coeff_modulus()[j].value();
      const std::size_t off = j * n;
      if (vec) {
        detail::mulAddShoupRowAvx512(prev + off, s + off, sq + off, n, q, add + off, dst + off);
      } else {
        for (std::size_t i = 0; i < n; ++i)
          dst[off + i] = addMod(add[off + i], mulShoup(prev[off + i], MulModOperand(s[off + i], sq[off + i], 0), q), q);
      }
    }
    prev = dst;
  }
  destination.parms_id() = encrypted.parms_id();
  destination.scale() = encrypted.scale();
}

} // namespace kestrova::rlwe
