// Encoding one constant: the words must be those of the constant's polynomial (a at X^0, b at X^(N/2) for
// a + b i, scaled and rounded) transformed per prime, whichever way the encoder takes.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/NTT.h"

#include "CkksTestParams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

using namespace kestrova::rlwe;
using kestrova::rlwe::testsupport::ckksParms;

namespace {

using i128 = __int128;

std::uint64_t residueOf(i128 x, std::uint64_t q)
{
  i128 r = x % static_cast<i128>(q);
  return static_cast<std::uint64_t>(r < 0 ? r + q : r);
}

// The NTT words of the polynomial a X^0 + b X^(N/2) at the level of parmsId, from the engine's transform.
std::vector<std::uint64_t> polynomialWords(const Context& ctx, const parms_id_type& parmsId, i128 a, i128 b)
{
  auto cd = ctx.get_context_data(parmsId);
  const std::size_t n = cd->poly_modulus_degree();
  std::vector<std::uint64_t> words(cd->coeff_modulus_size() * n, 0);
  for (std::size_t j = 0; j < cd->coeff_modulus_size(); ++j) {
    std::uint64_t* row = words.data() + j * n;
    const std::uint64_t q = cd->coeff_modulus()[j].value();
    row[0] = residueOf(a, q);
    row[n / 2] = residueOf(b, q);
    ntt_negacyclic_harvey(row, cd->small_ntt_tables()[j]);
  }
  return words;
}

} // namespace

TEST(ConstantEncodingTest, ConstantsGiveTheWordsOfTheirPolynomial)
{
  Context ctx(ckksParms(4096, {60, 50, 50, 60}), true, sec_level_type::none);
  CKKSEncoder encoder(ctx);
  struct Case
  {
    std::complex<double> value;
    double scale;
  };
  const Case cases[] = {
      {{0.0, 0.0}, 0x1p40},        {{1.0, 0.0}, 0x1p40},     {{-1.0, 0.0}, 0x1p40},
      {{0.3, 0.0}, 0x1p50},        {{-2.75e-3, 0.0}, 0x1p55}, {{-123456.789, 0.0}, 0x1p40},
      {{0.5, 1e-20}, 0x1p40},      // an imaginary part that rounds to nothing
      {{0.5, -0.25}, 0x1p40},      // a complex constant
      {{-1.0, 0.0}, 0x1p70},       // beyond one word: exact multiples of a power of two
      {{1.0, 0.0}, 0x1p62},        // at the bound of one word
  };
  for (const parms_id_type& id : {ctx.first_parms_id(), ctx.last_parms_id()}) {
    for (const Case& c : cases) {
      if (std::log2(c.scale) + std::log2(std::max(1.0, std::abs(c.value))) + 1 >=
          ctx.get_context_data(id)->total_coeff_modulus_bit_count())
        continue;
      Plaintext p;
      encoder.encode(c.value, id, c.scale, p);
      const i128 a = static_cast<i128>(std::nearbyint(static_cast<long double>(c.value.real()) * c.scale));
      const i128 b = static_cast<i128>(std::nearbyint(static_cast<long double>(c.value.imag()) * c.scale));
      EXPECT_EQ(std::vector<std::uint64_t>(p.data(), p.data() + p.coeff_count()), polynomialWords(ctx, id, a, b))
          << c.value << " at scale 2^" << std::log2(c.scale);
      EXPECT_EQ(p.parms_id(), id);
      EXPECT_EQ(p.scale(), c.scale);
      if (c.value.imag() == 0) {
        Plaintext q;
        encoder.encode(c.value.real(), id, c.scale, q);
        EXPECT_TRUE(p == q);
      }
    }
  }
  // Too large for the level: refused, the destination left as it was.
  Plaintext p;
  encoder.encode(1.0, ctx.first_parms_id(), 0x1p40, p);
  const Plaintext before = p;
  EXPECT_THROW(encoder.encode(1e30, ctx.last_parms_id(), 0x1p40, p), std::invalid_argument);
  EXPECT_TRUE(p == before);
}
