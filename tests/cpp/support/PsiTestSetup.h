#ifndef KESTROVA_TESTS_SUPPORT_PSITESTSETUP_H_
#define KESTROVA_TESTS_SUPPORT_PSITESTSETUP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hebase/AbstractBitwiseEvaluator.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

namespace kestrova {

class HeContext;

/// The shared secret the parties of the PSI tests agree on.
std::vector<std::uint64_t> psiTestSecret();

/// Data of n rows, row i being (10i, 10i + 1, 10i + 2); no rows is the empty
/// tensor.
DoubleTensor psiRowsOf(int n);

/// The tile tensor saved by one party, loaded by the next on its own context.
CTileTensor loadedOn(const HeContext& he, const std::string& bytes);

/// A small SEAL CKKS context (1024 slots, insecure) of the given depth.
std::shared_ptr<HeContext> psiSealContext(int depth);

/// A bitwise evaluator all of whose operations throw std::logic_error
/// ("unexpected bitwise call"); a test overrides the few it expects.
class UnexpectedBitwiseEvaluator : public AbstractBitwiseEvaluator
{
public:
  [[noreturn]] static void unexpected();

  CiphertextPtr getMSB(const AbstractCiphertext&) const override;
  CiphertextPtr getFlippedMSB(const AbstractCiphertext&) const override;
  CiphertextPtr hamming(const AbstractCiphertext&, int, int) const override;
  void setIsSigned(const AbstractCiphertext&, bool) override;
  bool getIsSigned(const AbstractCiphertext&) const override;
  std::vector<CiphertextPtr> split(const AbstractCiphertext&) const override;
  CiphertextPtr combine(const std::vector<CiphertextPtr>&, int, int, int) const override;
  CiphertextPtr isEqual(const AbstractCiphertext&, const AbstractCiphertext&) const override;
  CiphertextPtr multiply(const AbstractCiphertext&, const AbstractCiphertext&, int) const override;
  CiphertextPtr add(const AbstractCiphertext&, const AbstractCiphertext&, int) const override;
  CiphertextPtr sub(const AbstractCiphertext&, const AbstractCiphertext&, int) const override;
  CiphertextPtr multiplyBit(const AbstractCiphertext&, const AbstractCiphertext&) const override;
  CiphertextPtr bitwiseXor(const AbstractCiphertext&, const AbstractCiphertext&) const override;
  CiphertextPtr bitwiseXnor(const AbstractCiphertext&, const AbstractCiphertext&) const override;
  CiphertextPtr bitwiseOr(const AbstractCiphertext&, const AbstractCiphertext&) const override;
  int getNumBits(const AbstractCiphertext&) const override;
  void setNumBits(const AbstractCiphertext&, int) override;
  int getDefaultNumBits() const override;
  void debugPrintWithBinary(const AbstractCiphertext&, const std::string&, Verbosity,
                            std::ostream&) const override;
  double getScale(const AbstractCiphertext&) const override;
  CiphertextPtr max(const AbstractCiphertext&, const AbstractCiphertext&) const override;
  CiphertextPtr min(const AbstractCiphertext&, const AbstractCiphertext&) const override;
  CiphertextPtr isGreater(const AbstractCiphertext&, const AbstractCiphertext&) const override;
  CiphertextPtr isLess(const AbstractCiphertext&, const AbstractCiphertext&) const override;
  CiphertextPtr isGreaterEqual(const AbstractCiphertext&, const AbstractCiphertext&) const override;
  CiphertextPtr isLessEqual(const AbstractCiphertext&, const AbstractCiphertext&) const override;
};

/// A mockup context that reports bitwise support (after enableBitwise) and
/// supplies an evaluator of type E, kept in backend for the test to inspect.
template <class E>
class BitwiseMockupContext : public MockupContext
{
public:
  std::shared_ptr<E> backend = std::make_shared<E>();

  void enableBitwise() { traits.supportsBitwiseOperations(true); }

  std::shared_ptr<AbstractBitwiseEvaluator> getBitwiseEvaluator() const override
  {
    return backend;
  }
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_PSITESTSETUP_H_
