#ifndef KESTROVA_HEBASE_SEAL_SEALCKKSPLAINTEXT_H_
#define KESTROVA_HEBASE_SEAL_SEALCKKSPLAINTEXT_H_

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "hebase/impl/AbstractPlaintext.h"

namespace kestrova {

namespace rlwe {
class Plaintext;
class Context;
class CKKSEncoder;
} // namespace rlwe

class SealCkksContext;

/// The backend plaintext of SealCkksContext: one encoded engine plaintext in
/// NTT form at one level of the modulus chain. Unlike a ciphertext it can
/// move up the chain (by decoding and encoding again). The context must
/// outlive it.
class SealCkksPlaintext : public AbstractPlaintext
{
public:
  explicit SealCkksPlaintext(const SealCkksContext& he);
  SealCkksPlaintext(const SealCkksPlaintext& src);
  SealCkksPlaintext& operator=(const SealCkksPlaintext&) = delete;
  ~SealCkksPlaintext() override;

  /// Below VERBOSITY_DETAILED the base summary; otherwise the decoded values,
  /// the polynomial in the NTT and coefficient domains, the two-prime check
  /// (extra detailed) and the coefficients reconstructed by CRT.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// The engine's serialisation of the plaintext, zstd-compressed.
  std::streamoff save(std::ostream& stream) const override;
  /// Validated against the context; the plaintext is unchanged on failure.
  std::streamoff load(std::istream& stream) override;

  /// Re-encodes when moving up, or when lowering an accurately scaled
  /// plaintext in accurate mode; otherwise switches the modulus down.
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;
  bool isAllZeroes() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;

  using AbstractPlaintext::setChainIndex;

  rlwe::Plaintext& getPlaintext() { return *plain; }
  const rlwe::Plaintext& getPlaintext() const { return *plain; }

  /// Whether the scale equals the accurate scale of the chain index (up to
  /// rounding). Accurate mode only.
  bool followsAccurateScaling() const;

  // ----- Printing and coefficient reconstruction -----

  void debugPrintPlaintext(const rlwe::CKKSEncoder& encoder,
                           const SealCkksContext& context,
                           rlwe::Plaintext plain,
                           const std::string& title,
                           Verbosity verbosity,
                           std::ostream& out) const;

  static void debugPrintArray(std::shared_ptr<uint64_t[]> words,
                              size_t n,
                              size_t l,
                              std::ostream& out);

  /// For printing rows 0 .. n-1 of which only the first `shown` and the last
  /// are printed (all for shown == -1): writes ":" where the gap begins and
  /// returns whether row i is left out.
  static bool skipPrintedRow(size_t i, size_t n, int shown, std::ostream& out);

  /// True when, for every prime, every coefficient word equals that prime's
  /// coefficient 0.
  static bool equalCoefs(const std::shared_ptr<uint64_t[]>& words,
                         size_t n,
                         size_t l);

  /// True when every word of coefficients 1 .. n-1 is 0, for every prime.
  static bool constCoefs(const std::shared_ptr<uint64_t[]>& words,
                         size_t n,
                         size_t l);

  /// A new array with the first count words of source.
  static std::shared_ptr<uint64_t[]> getLongArray(const uint64_t* source,
                                                  int count);

  /// For each coefficient, its residues modulo every prime of the level, in
  /// the coefficient domain.
  static std::vector<std::vector<uint64_t>> getCoefsCRT(
      const SealCkksContext& context,
      const rlwe::Plaintext& plain);

  /// The centred integer with the given residues modulo the first moduli.
  static boost::multiprecision::cpp_int crt(std::vector<uint64_t>& residues,
                                            std::vector<uint64_t>& moduli);

  /// Extended Euclid: g = gcd(a, b) and x*a + y*b = g.
  static void gcd_extended(const boost::multiprecision::cpp_int& a,
                           const boost::multiprecision::cpp_int& b,
                           boost::multiprecision::cpp_int& g,
                           boost::multiprecision::cpp_int& x,
                           boost::multiprecision::cpp_int& y);

  /// Prints the coefficients reconstructed from all residues (count < 0:
  /// all of them).
  void printLongCoefs(int count, std::ostream& out) const;

private:
  /// The plaintext's words brought to the coefficient domain, prime by prime.
  static std::vector<uint64_t> coefficientWords(const SealCkksContext& context,
                                                const rlwe::Plaintext& plain);

  const SealCkksContext& heContext;
  std::unique_ptr<rlwe::Plaintext> plain;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_SEAL_SEALCKKSPLAINTEXT_H_
