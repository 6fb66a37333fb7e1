#include "rlwe/Decryptor.h"

#include "rlwe/RnsTool.h"

#include <stdexcept>

namespace kestrova::rlwe {

Decryptor::Decryptor(const Context& context, const SecretKey& secretKey) : context_(context), secretKey_(secretKey)
{
  auto kd = context.key_context_data();
  if (secretKey.parms_id() != kd->parms_id() ||
      secretKey.data().coeff_count() != kd->coeff_modulus_size() * kd->poly_modulus_degree())
    throw std::invalid_argument("secret key is not valid for encryption parameters");
}

void Decryptor::decrypt(const Ciphertext& encrypted, Plaintext& destination) const
{
  auto cd = context_.get_context_data(encrypted.parms_id());
  if (!cd || encrypted.size() < 2 ||
      encrypted.data_size() != encrypted.size() * cd->coeff_modulus_size() * cd->poly_modulus_degree())
    throw std::invalid_argument("encrypted is not valid for encryption parameters");
  if (!encrypted.is_ntt_form())
    throw std::invalid_argument("encrypted must be in NTT form");
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = cd->coeff_modulus_size();
  const std::size_t size = encrypted.size();
  std::vector<std::uint64_t> acc(encrypted.data(size - 1), encrypted.data(size - 1) + L * n);
  const std::uint64_t* s = secretKey_.data().data();
  // Horner: acc = (...(c_{k-1} s + c_{k-2}) s + ...) s + c_0.
  for (std::size_t k = size - 1; k-- > 0;) {
    for (std::size_t j = 0; j < L; ++j) {
      const Modulus& q = cd->coeff_modulus()[j];
      std::uint64_t* row = acc.data() + j * n;
      detail::mulRow(row, s + j * n, n, q, row);
      detail::addRow(row, encrypted.data(k) + j * n, n, q.value());
    }
  }
  Plaintext p;
  p.resize(L * n);
  std::copy(acc.begin(), acc.end(), p.data());
  p.parms_id() = encrypted.parms_id();
  p.scale() = encrypted.scale();
  destination = std::move(p);
}

} // namespace kestrova::rlwe
