/*
 * Converts between numbers and OpenFHE plaintexts, and between plaintexts and ciphertexts, for one
 * context. The scheme name picks the path: CKKS values go through encodeValues as complex numbers
 * at the scale of their level, while other schemes pack whole numbers through encodeInts. With
 * CKKS, the overloads taking long defer to the base class. Encrypting needs the public key and
 * decrypting the secret key, both held in the context's fields. Targets are overwritten in the
 * last step, so an exception on the way leaves their previous content in place.
 */
#include "hebase/openfhe/OpenFheDcrtEncoder.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeBackendNames.h"
#include "hebase/HeUtils.h"
#include "hebase/impl/BackendCast.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/openfhe/OpenFheBgvContext.h"
#include "hebase/openfhe/OpenFheContext.h"
#include "hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "hebase/openfhe/OpenFheDcrtPlaintext.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "rlwe/CryptoContext.h"

namespace kestrova {

OpenFheDcrtEncoder::OpenFheDcrtEncoder(const OpenFheContext& he) : he(he) {}

OpenFheDcrtEncoder::~OpenFheDcrtEncoder() = default;

const HeContext& OpenFheDcrtEncoder::getHeContext() const
{
  return he;
}

void OpenFheDcrtEncoder::encodeValues(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals,
                                      int chainIndex) const
{
  auto& target = backendCast<OpenFheDcrtPlaintext>(p, he, "a plaintext");
  he.validateChainIndex(chainIndex, -1);
  // Levels count down from the top of the chain: with a top chain index of 5, chain index 3 is
  // level 2. The engine calls below take the level, not the chain index.
  const uint32_t level = he.chainIndexToOpenFheLevel(chainIndex);
  const auto& cc = he.getFields().cryptoContext;
  // The level also selects the scaling factor the magnitudes are checked against, so the check
  // runs only for a level below the number of primes in Q. It comes before setPlaintext, so
  // refused values leave p as it was.
  if (level < cc->GetModuliQ().size())
    HeUtils::checkEncodableMagnitudes(vals, he.placeAt(chainIndex, cc->GetScalingFactorReal(level)));
  target.setPlaintext(cc->MakeCKKSPackedPlaintext(vals, 1, level));
}

// Packs the integers as given: reduction modulo t happens earlier, in the overload for doubles,
// not here.
void OpenFheDcrtEncoder::encodeInts(AbstractPlaintext& p, const std::vector<int64_t>& ints, int chainIndex) const
{
  auto& target = backendCast<OpenFheDcrtPlaintext>(p, he, "a plaintext");
  he.validateChainIndex(chainIndex, -1);
  const uint32_t level = he.chainIndexToOpenFheLevel(chainIndex);
  target.setPlaintext(he.getFields().cryptoContext->MakePackedPlaintext(ints, 1, level));
}

void OpenFheDcrtEncoder::encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const
{
  TimerSectionGuard section("OpenFheDcrtEncoder::encode(double)");
  if (he.getSchemeName() != CKKS_SCHEME_NAME) {
    // Integer packing: each value a whole number, taken modulo t.
    const uint64_t t = he.getFields().cryptoContext->GetPlaintextModulus();
    const std::string operation = "OpenFheDcrtEncoder::encode"; // made once, not once a value
    std::vector<int64_t> ints;
    ints.reserve(vals.size());
    // With t = 65537, 65539.0 becomes 2, while 0.5 is refused with std::invalid_argument. The
    // index goes along so that the refusal can point at the element.
    for (size_t i = 0; i < vals.size(); ++i)
      ints.push_back(OpenFheBgvContext::wholeResidue(vals[i], t, operation, "value", static_cast<int64_t>(i)));
    encodeInts(p, ints, chainIndex);
    return;
  }
  std::vector<std::complex<double>> c(vals.begin(), vals.end());
  encodeValues(p, c, chainIndex);
}

void OpenFheDcrtEncoder::encode(AbstractPlaintext& p, long value, int chainIndex) const
{
  if (he.getSchemeName() == CKKS_SCHEME_NAME) {
    // The qualified call matters: an unqualified encode with these arguments would select this
    // same overload and recurse without end.
    AbstractEncoder::encode(p, value, chainIndex);
    return;
  }
  // Every slot holds the integer itself: as a double, one beyond 2^53 would lose its last bits.
  TimerSectionGuard section("OpenFheDcrtEncoder::encode(int64)");
  // The value is repeated once per slot, because a vector of one element would set only the first
  // slot.
  encodeInts(p, std::vector<int64_t>(static_cast<size_t>(p.slotCount()), value), chainIndex);
}

void OpenFheDcrtEncoder::encode(AbstractPlaintext& p, const std::vector<long>& vals, int chainIndex) const
{
  if (he.getSchemeName() == CKKS_SCHEME_NAME) {
    AbstractEncoder::encode(p, vals, chainIndex);
    return;
  }
  TimerSectionGuard section("OpenFheDcrtEncoder::encode(int64)");
  // Copied element by element because long and int64_t can be distinct types, whose vectors do not
  // convert into each other.
  encodeInts(p, std::vector<int64_t>(vals.begin(), vals.end()), chainIndex);
}

void OpenFheDcrtEncoder::encodeEncrypt(AbstractCiphertext& c, const std::vector<long>& vals, int chainIndex) const
{
  if (he.getSchemeName() == CKKS_SCHEME_NAME) {
    AbstractEncoder::encodeEncrypt(c, vals, chainIndex);
    return;
  }
  // The integers themselves, not their doubles.
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  // Encoding into a temporary plaintext first means that values refused here leave c untouched.
  encode(*p, vals, chainIndex);
  encrypt(c, *p);
}

void OpenFheDcrtEncoder::encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals,
                                int chainIndex) const
{
  if (he.getSchemeName() != CKKS_SCHEME_NAME) {
    // Integer packing takes real numbers only: a number with an imaginary part has no value modulo t.
    std::vector<double> reals;
    reals.reserve(vals.size());
    for (size_t i = 0; i < vals.size(); ++i) {
      // A negative zero passes as real, but a nan imaginary part compares unequal to 0 and is
      // refused.
      if (vals[i].imag() != 0) {
        std::ostringstream number;
        number.precision(17);
        // The sign flag is set after the real part, so it serves as the joining plus: 3 and 1
        // print as (3+1j), 3 and -1 as (3-1j). Seventeen digits identify a double exactly.
        number << "(" << vals[i].real() << std::showpos << vals[i].imag() << "j)";
        throw std::invalid_argument(OpenFheBgvContext::notWholeText(
            "OpenFheDcrtEncoder::encode", "value", number.str(), static_cast<int64_t>(i),
            he.getFields().cryptoContext->GetPlaintextModulus()));
      }
      reals.push_back(vals[i].real());
    }
    // Continues in the overload for doubles, which refuses fractions, reduces modulo t and opens
    // the timer section.
    encode(p, reals, chainIndex);
    return;
  }
  TimerSectionGuard section("OpenFheDcrtEncoder::encode(complex)");
  encodeValues(p, vals, chainIndex);
}

std::vector<double> OpenFheDcrtEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  TimerSectionGuard section("OpenFheDcrtEncoder::decode");
  const auto& src = backendCast<OpenFheDcrtPlaintext>(p, he, "a plaintext");
  return src.getPlaintext()->GetRealPackedValue();
}

std::vector<std::complex<double>> OpenFheDcrtEncoder::decodeComplex(const AbstractPlaintext& p) const
{
  TimerSectionGuard section("OpenFheDcrtEncoder::decode");
  const auto& src = backendCast<OpenFheDcrtPlaintext>(p, he, "a plaintext");
  if (he.getSchemeName() != CKKS_SCHEME_NAME) {
    const std::vector<int64_t>& ints = src.getPlaintext()->GetPackedValue();
    // Each integer becomes the real part of a complex number with imaginary part 0, so 7 is
    // returned as (7, 0).
    return std::vector<std::complex<double>>(ints.begin(), ints.end());
  }
  return src.getPlaintext()->GetCKKSPackedValue();
}

void OpenFheDcrtEncoder::encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const
{
  TimerSectionGuard section("OpenFheDcrtEncoder::encrypt");
  auto& target = backendCast<OpenFheDcrtCiphertext>(c, he, "a ciphertext");
  const auto& src = backendCast<OpenFheDcrtPlaintext>(p, he, "a plaintext");
  // For CKKS, the plaintext's own chain index and scale are checked before the engine encrypts it.
  // The old content of c is never read, so c may be empty.
  if (he.getSchemeName() == CKKS_SCHEME_NAME)
    HeUtils::checkEncryptable(he.placeAt(src.getChainIndex(), src.getScale()), "OpenFheDcrtEncoder::encrypt");
  const OpenFheFields& f = he.getFields();
  target.setCiphertext(f.cryptoContext->Encrypt(f.keys.publicKey, src.getPlaintext()));
}

void OpenFheDcrtEncoder::decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const
{
  TimerSectionGuard section("OpenFheDcrtEncoder::decrypt");
  const auto& src = backendCast<OpenFheDcrtCiphertext>(c, he, "a ciphertext");
  auto& target = backendCast<OpenFheDcrtPlaintext>(p, he, "a plaintext");
  const OpenFheFields& f = he.getFields();
  // Tested before the ciphertext is read, so a context without the secret key reports that even
  // when c is empty.
  if (!f.keys.secretKey)
    throw std::runtime_error("this OpenFheContext does not have a secret key");
  // Decrypts into a local plaintext, so p changes only once the engine has returned.
  rlwe::fhe::Plaintext out;
  f.cryptoContext->Decrypt(src.getCiphertext(), f.keys.secretKey, &out);
  target.setPlaintext(out);
}

} // namespace kestrova
