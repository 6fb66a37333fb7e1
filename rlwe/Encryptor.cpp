/*
 * Encrypts by making a fresh encryption of zero from the public key and adding the plaintext to
 * its first polynomial. The constructor validates the key and precomputes a quotient per key word,
 * which encryptZero uses to multiply the key by a random ternary polynomial. encrypt and
 * encrypt_zero check the requested level before they call encryptZero, which does not check it
 * itself. Results are built in local ciphertexts and moved out at the end, so a failure leaves the
 * destination as it was.
 */
#include "rlwe/Encryptor.h"

#include "rlwe/NTTKernels.h"
#include "rlwe/RandomGenerator.h"
#include "rlwe/RnsTool.h"
#include "rlwe/Scratch.h"
#include "rlwe/Sampler.h"

#include <stdexcept>

namespace kestrova::rlwe {

Encryptor::Encryptor(const Context& context, const PublicKey& publicKey) : context_(context), publicKey_(publicKey)
{
  const Ciphertext& pk = publicKey.data();
  auto kd = context.key_context_data();
  if (pk.parms_id() != kd->parms_id() || pk.size() != 2 ||
      pk.data_size() != 2 * kd->coeff_modulus_size() * kd->poly_modulus_degree())
    throw std::invalid_argument("public key is not valid for encryption parameters");
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  // Rows follow the key's layout: polynomial k, prime j sits at row k * K + j. With K = 4, prime 1
  // of polynomial 1 is row 5.
  publicKeyQuotients_.resize(2 * K * n);
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t j = 0; j < K; ++j) {
      const std::uint64_t q = kd->coeff_modulus()[j].value();
      const std::uint64_t* w = pk.data(k) + j * n;
      std::uint64_t* wq = publicKeyQuotients_.data() + (k * K + j) * n;
      for (std::size_t i = 0; i < n; ++i)
        wq[i] = static_cast<std::uint64_t>((static_cast<u128>(w[i]) << 64) / q);
    }
  }
}

void Encryptor::encryptZero(const ContextData& cd, Ciphertext& destination) const
{
  auto kd = context_.key_context_data();
  const std::size_t n = cd.poly_modulus_degree();
  const std::size_t L = cd.coeff_modulus_size();
  const std::size_t K = kd->coeff_modulus_size();
  const bool special = context_.using_keyswitching();
  // Work over the level's primes plus the special prime P, then divide by P: the division shrinks the
  // noise u*e of the public key.
  const std::size_t R = special ? L + 1 : L;
  std::vector<Modulus> mods(cd.coeff_modulus().begin(), cd.coeff_modulus().end());
  std::vector<const NTTTables*> tables;
  // Maps each working row to its row in the key, since a lower level skips the primes between its
  // own and P. With K = 4 and L = 2 the rows are 0, 1 and 3.
  std::vector<std::size_t> keyRow;
  for (std::size_t j = 0; j < L; ++j) {
    tables.push_back(&context_.ntt_tables()[j]);
    keyRow.push_back(j);
  }
  if (special) {
    mods.push_back(kd->coeff_modulus()[K - 1]);
    tables.push_back(&context_.ntt_tables()[K - 1]);
    keyRow.push_back(K - 1);
  }
  // Each call seeds its own generator, so concurrent calls on a const Encryptor share no random
  // state here.
  Blake2xbPRNG prng(randomSeed());
  detail::Scratch buf(3 * R * n);
  std::uint64_t* u = buf.data();
  // The buffer holds u, c0 and c1, each R rows of n words. The Gaussian errors are sampled
  // straight into c0 and c1, so accumulating u * pk on top of them gives the masked sums without
  // another buffer.
  std::uint64_t* c0 = u + R * n;
  std::uint64_t* c1 = c0 + R * n;
  sampleTernaryPoly(prng, mods, R, n, u);
  sampleGaussianPoly(prng, mods, R, n, c0);
  sampleGaussianPoly(prng, mods, R, n, c1);
  const Ciphertext& pk = publicKey_.data();
  for (std::size_t j = 0; j < R; ++j) {
    const std::size_t off = j * n;
    // Multiplying word by word is a ring product only in NTT form, so u and both errors are
    // transformed before the key is applied.
    ntt_negacyclic_harvey(u + off, *tables[j]);
    ntt_negacyclic_harvey(c0 + off, *tables[j]);
    ntt_negacyclic_harvey(c1 + off, *tables[j]);
    // c += u * pk with the key's precomputed Shoup quotients.
    const std::uint64_t q = mods[j].value();
    for (std::size_t k = 0; k < 2; ++k) {
      const std::uint64_t* w = pk.data(k) + keyRow[j] * n;
      const std::uint64_t* wq = publicKeyQuotients_.data() + (k * K + keyRow[j]) * n;
      std::uint64_t* c = (k == 0 ? c0 : c1) + off;
      if (n % 8 == 0 && detail::useAvx512()) {
        detail::mulAddShoupRowAvx512(u + off, w, wq, n, q, c);
      } else {
        for (std::size_t i = 0; i < n; ++i)
          c[i] = addMod(c[i], mulShoup(u[off + i], MulModOperand(w[i], wq[i], 0), q), q);
      }
    }
  }
  // Here R = L + 1, so row L of c0 and c1 holds the residues modulo P, and tables[L] is P's table
  // because it was pushed last. With L = 2 and n = 4096 that row starts at word 8192. The division
  // folds it into the first L rows, the only ones copied out below.
  if (special) {
    const MulModOperand* inv = context_.inv_special_prime().data();
    detail::divideRoundByLastNtt(c0, L, n, cd.small_ntt_tables(), c0 + L * n, *tables[L], inv);
    detail::divideRoundByLastNtt(c1, L, n, cd.small_ntt_tables(), c1 + L * n, *tables[L], inv);
  }
  Ciphertext out(context_, cd.parms_id(), 2);
  std::copy(c0, c0 + L * n, out.data(0));
  std::copy(c1, c1 + L * n, out.data(1));
  out.is_ntt_form() = true;
  out.scale() = 1.0;
  destination = std::move(out);
}

void Encryptor::encrypt(const Plaintext& plain, Ciphertext& destination) const
{
  if (!plain.is_ntt_form())
    throw std::invalid_argument("plain is not in NTT form");
  auto cd = context_.get_context_data(plain.parms_id());
  // get_context_data is also used for levels that are not data levels, so the chain index is
  // compared with the first data level; a higher one, such as the key level, is refused.
  if (!cd || plain.coeff_count() != cd->coeff_modulus_size() * cd->poly_modulus_degree() ||
      cd->chain_index() > context_.first_context_data()->chain_index())
    throw std::invalid_argument("plain is not valid for encryption parameters");
  Ciphertext c;
  encryptZero(*cd, c);
  const std::size_t n = cd->poly_modulus_degree();
  // Decryption computes c0 + c1 * s, so adding the plaintext to c0 alone shifts the result by
  // exactly the plaintext.
  for (std::size_t j = 0; j < cd->coeff_modulus_size(); ++j)
    detail::addRow(c.data(0) + j * n, plain.data() + j * n, n, cd->coeff_modulus()[j].value());
  // Replaces the scale of 1 that encryptZero set, so that decryption hands back the plaintext's
  // own scale.
  c.scale() = plain.scale();
  destination = std::move(c);
}

void Encryptor::encrypt_zero(const parms_id_type& parmsId, Ciphertext& destination) const
{
  auto cd = context_.get_context_data(parmsId);
  if (!cd || cd->chain_index() > context_.first_context_data()->chain_index())
    throw std::invalid_argument("parms_id is not valid for encryption parameters");
  encryptZero(*cd, destination);
}

} // namespace kestrova::rlwe
