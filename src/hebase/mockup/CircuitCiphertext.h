#ifndef KESTROVA_HEBASE_MOCKUP_CIRCUITCIPHERTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_CIRCUITCIPHERTEXT_H_

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "hebase/mockup/TrackingCiphertext.h"

namespace kestrova {

class CircuitContext;

/// The ciphertext of the circuit-recording context. It holds no encrypted
/// data: the id of the circuit node whose output it stands for, the values
/// it was encrypted from (which operations leave unchanged), and the chain
/// index and device bookkeeping of the Tracking ciphertext.
///
/// Every operation records one node with a fresh id whose inputs are the
/// operands' ids, and moves the ciphertext to that id; but for a
/// relinearization of 2 polynomials (see TrackingCiphertext), which the
/// backends skip: it records nothing and keeps the id. The relinearizations
/// a backend makes inside an operation (TrackingCiphertext) are recorded by
/// nothing but that operation's node, which the backend runs. A copy keeps the id
/// and stands for the same node. Before its first id (encryption, loading or
/// an operation result) a ciphertext has id 0, which names no node.
class CircuitCiphertext : public TrackingCiphertext
{
public:
  explicit CircuitCiphertext(const CircuitContext& context);
  CircuitCiphertext(const CircuitCiphertext& src);
  CircuitCiphertext& operator=(const CircuitCiphertext&) = delete;
  ~CircuitCiphertext() override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// The chain index, then the values (int32 count, complex doubles). The id
  /// is not written, nor the polynomial count: the values are those of the
  /// input this ciphertext descends from.
  std::streamoff save(std::ostream& out) const override;

  /// Reads what save writes (at most 100000 values); the ciphertext then
  /// takes a new id and is recorded as a new input, which a run encrypts from
  /// its values (2 polynomials). Nothing changes when the read fails.
  std::streamoff load(std::istream& in) override;

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlain(const AbstractPlaintext& plain) override;
  void addPlainRaw(const AbstractPlaintext& plain) override;
  void subPlain(const AbstractPlaintext& plain) override;
  void subPlainRaw(const AbstractPlaintext& plain) override;
  void multiplyPlain(const AbstractPlaintext& plain) override;
  void multiplyPlainRaw(const AbstractPlaintext& plain) override;
  void square() override;
  void squareRaw() override;
  using AbstractCiphertext::addScalar;
  void addScalar(int value) override;
  void addScalar(double value) override;
  using AbstractCiphertext::multiplyScalar;
  void multiplyScalar(long value) override;
  void multiplyScalar(double value) override;
  void multiplyImaginaryUnit() override;
  void nullifyImaginaryPart() override;
  /// Records a RELIN node only for more than 2 polynomials (a raw product,
  /// or a sum with one); otherwise does nothing.
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  /// Ignored: the scale is always 1.
  void setScale(double scale) override;
  double getScale() const override { return 1.0; }
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  /// Stores the device and records a TO_DEVICE node.
  void toDevice(DeviceType type, int id) override;
  /// The Tracking ciphertext's setChainIndex, then a SET_CI node.
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;
  /// True when the ciphertext holds no values.
  bool isEmpty() const override { return rawVals.empty(); }

  /// Takes the next id of the circuit's counter.
  void setNewId();

  uint64_t getId() const { return id; }
  const std::vector<std::complex<double>>& getRawValues() const
  {
    return rawVals;
  }
  const CircuitContext& getCircuitContext() const { return circuitContext; }

protected:
  /// Counts nothing: see the class comment.
  void countInnerRelinearization() const override;

private:
  friend class CircuitEncoder;

  /// Records an operation with another ciphertext as a node of type N.
  template <class N>
  void recordBinary(const char* section,
                    const AbstractCiphertext& other,
                    bool lowers);
  /// Records an operation with a plaintext as a node of type N.
  template <class N>
  void recordPlain(const char* section,
                   const AbstractPlaintext& plain,
                   bool lowers);
  /// Records a one-operand operation (with its parameters) as a node of
  /// type N.
  template <class N, class... P>
  void recordUnary(const char* section, bool lowers, const P&... parameter);

  std::vector<std::complex<double>> rawVals;
  uint64_t id = 0;
  const CircuitContext& circuitContext;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_CIRCUITCIPHERTEXT_H_
