#ifndef KESTROVA_HEBASE_ABSTRACTBITWISEEVALUATOR_H_
#define KESTROVA_HEBASE_ABSTRACTBITWISEEVALUATOR_H_

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/Verbosity.h"

namespace kestrova {

class AbstractCiphertext;

/// The backend interface of integer arithmetic, logic and comparisons on
/// ciphertexts in bitwise encoding (an integer carried as its bits). A
/// context whose traits report supportsBitwiseOperations supplies one
/// through HeContext::getBitwiseEvaluator; BitwiseEvaluator is its front end.
///
/// Every operation takes the backend ciphertexts behind the front end's
/// tiles and the front end's other arguments unchanged; those that produce a
/// ciphertext return a new one. The per-ciphertext metadata of the encoding
/// (signedness, number of bits, scale) is kept by the backend and read and
/// written only through it. Whether one backend evaluator may serve several
/// threads at once is the backend's matter.
class AbstractBitwiseEvaluator
{
public:
  using CiphertextPtr = std::shared_ptr<AbstractCiphertext>;

  virtual ~AbstractBitwiseEvaluator();

  virtual CiphertextPtr getMSB(const AbstractCiphertext& c) const = 0;
  virtual CiphertextPtr getFlippedMSB(const AbstractCiphertext& c) const = 0;
  virtual CiphertextPtr hamming(const AbstractCiphertext& c,
                                int a,
                                int b) const = 0;
  virtual void setIsSigned(const AbstractCiphertext& c, bool isSigned) = 0;
  virtual bool getIsSigned(const AbstractCiphertext& c) const = 0;
  /// One ciphertext per bit, in the backend's order.
  virtual std::vector<CiphertextPtr> split(
      const AbstractCiphertext& c) const = 0;
  virtual CiphertextPtr combine(const std::vector<CiphertextPtr>& bits,
                                int a,
                                int b,
                                int c) const = 0;
  virtual CiphertextPtr isEqual(const AbstractCiphertext& a,
                                const AbstractCiphertext& b) const = 0;
  virtual CiphertextPtr multiply(const AbstractCiphertext& a,
                                 const AbstractCiphertext& b,
                                 int n) const = 0;
  virtual CiphertextPtr add(const AbstractCiphertext& a,
                            const AbstractCiphertext& b,
                            int n) const = 0;
  virtual CiphertextPtr sub(const AbstractCiphertext& a,
                            const AbstractCiphertext& b,
                            int n) const = 0;
  virtual CiphertextPtr multiplyBit(const AbstractCiphertext& a,
                                    const AbstractCiphertext& b) const = 0;
  virtual CiphertextPtr bitwiseXor(const AbstractCiphertext& a,
                                   const AbstractCiphertext& b) const = 0;
  virtual CiphertextPtr bitwiseXnor(const AbstractCiphertext& a,
                                    const AbstractCiphertext& b) const = 0;
  virtual CiphertextPtr bitwiseOr(const AbstractCiphertext& a,
                                  const AbstractCiphertext& b) const = 0;
  virtual int getNumBits(const AbstractCiphertext& c) const = 0;
  virtual void setNumBits(const AbstractCiphertext& c, int numBits) = 0;
  virtual int getDefaultNumBits() const = 0;
  virtual void debugPrintWithBinary(const AbstractCiphertext& c,
                                    const std::string& title,
                                    Verbosity verbosity,
                                    std::ostream& out) const = 0;
  virtual double getScale(const AbstractCiphertext& c) const = 0;
  virtual CiphertextPtr max(const AbstractCiphertext& a,
                            const AbstractCiphertext& b) const = 0;
  virtual CiphertextPtr min(const AbstractCiphertext& a,
                            const AbstractCiphertext& b) const = 0;
  virtual CiphertextPtr isGreater(const AbstractCiphertext& a,
                                  const AbstractCiphertext& b) const = 0;
  virtual CiphertextPtr isLess(const AbstractCiphertext& a,
                               const AbstractCiphertext& b) const = 0;
  virtual CiphertextPtr isGreaterEqual(const AbstractCiphertext& a,
                                       const AbstractCiphertext& b) const = 0;
  virtual CiphertextPtr isLessEqual(const AbstractCiphertext& a,
                                    const AbstractCiphertext& b) const = 0;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_ABSTRACTBITWISEEVALUATOR_H_
