#ifndef KESTROVA_TESTS_SUPPORT_CLEARTESTPLAINTEXT_H_
#define KESTROVA_TESTS_SUPPORT_CLEARTESTPLAINTEXT_H_

#include <complex>
#include <vector>

#include "hebase/impl/AbstractPlaintext.h"

namespace kestrova {

class ClearTestContext;

/// A cleartext plaintext implementing only the pure operations of
/// AbstractPlaintext. It holds the encoded values (value times scale).
class ClearTestPlaintext : public AbstractPlaintext
{
public:
  std::vector<std::complex<double>> encoded;
  double scale = 1.0;
  int chainIndex = -1;

  explicit ClearTestPlaintext(const ClearTestContext& he);
  ClearTestPlaintext(const ClearTestPlaintext& src) = default;
  ~ClearTestPlaintext() override;

  const ClearTestContext& ctx() const;

  std::vector<std::complex<double>> values() const;

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;

  using AbstractPlaintext::setChainIndex;
};

/// The extended variant: also keeps a device and implements add,
/// multiplyPlain, rotate and isAllZeroes.
class ClearTestPlaintextExt : public ClearTestPlaintext
{
public:
  Device device;

  explicit ClearTestPlaintextExt(const ClearTestContext& he);
  ClearTestPlaintextExt(const ClearTestPlaintextExt& src) = default;

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  void toDevice(DeviceType type, int id) override;
  Device getCurrentDevice() const override;
  void add(const AbstractPlaintext& other) override;
  void multiplyPlain(const AbstractPlaintext& other) override;
  void rotate(int n) override;
  bool isAllZeroes() const override;
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_CLEARTESTPLAINTEXT_H_
