#ifndef KESTROVA_HEBASE_MOCKUP_MOCKUPPLAINTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_MOCKUPPLAINTEXT_H_

#include <complex>
#include <memory>
#include <vector>

#include "hebase/mockup/TrackingPlaintext.h"

namespace kestrova {

class MockupContext;

/// The plaintext of the mockup backend: one clear complex long-double value
/// per slot, a scale and the all-zero mark set by encoding. One object is used
/// by one thread at a time.
class MockupPlaintext : public TrackingPlaintext
{
public:
  explicit MockupPlaintext(const MockupContext& context);
  MockupPlaintext(const MockupPlaintext& src);
  MockupPlaintext& operator=(const MockupPlaintext&) = delete;
  ~MockupPlaintext() override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;

  /// Chain index, scale, then the values as an int32 count and two 8-byte
  /// doubles per value.
  std::streamoff save(std::ostream& out) const override;

  /// Reads what save writes (at most the slot count of values). Nothing
  /// changes when the read fails; the all-zero mark follows the loaded
  /// values.
  std::streamoff load(std::istream& in) override;

  /// Adds the other mockup plaintext's values slot by slot.
  void add(const AbstractPlaintext& other) override;

  /// The Tracking plaintext's setChainIndex, then the context's record.
  void setChainIndex(int chainIndex) override;

  void setScale(double scale) override;
  double getScale() const override;

  bool isAllZeroes() const override;

  /// Slot i receives the value of slot (i + n) mod size, for any n.
  void rotate(int n) override;

  const std::vector<std::complex<long double>>& getRawValues() const
  {
    return rawVals;
  }

  const MockupContext& getMockupContext() const { return mockupContext; }

private:
  friend class MockupEncoder;

  std::vector<std::complex<long double>> rawVals;
  double scale = 1.0;
  bool allZeroes = false;
  const MockupContext& mockupContext;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_MOCKUPPLAINTEXT_H_
