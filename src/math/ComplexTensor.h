#ifndef KESTROVA_MATH_COMPLEXTENSOR_H_
#define KESTROVA_MATH_COMPLEXTENSOR_H_

#include <complex>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

#include "math/TensorImpl.h"

namespace kestrova {

class DoubleTensor;

/// A dense plain tensor of complex numbers, with the shape handling of
/// DoubleTensor (storage order first-dim-fastest) and the complex packing of
/// a real tensor along one dim. A value type: copies are deep.
class ComplexTensor
{
public:
  ComplexTensor();
  explicit ComplexTensor(const std::vector<int>& shape);
  ComplexTensor(std::initializer_list<int> shape);

  int order() const { return impl.getOrder(); }
  int getOrder() const { return impl.getOrder(); }
  int getDimSize(int dim) const { return impl.getDimSize(dim); }
  int size() const { return impl.size(); }
  std::vector<int> getShape() const { return impl.getShape(); }
  std::complex<double>& at(int i) { return impl.at(i); }
  const std::complex<double>& at(int i) const { return impl.at(i); }
  template <typename... Is>
  std::complex<double>& at(int i0, int i1, Is... is)
  {
    return impl.at(i0, i1, is...);
  }
  template <typename... Is>
  const std::complex<double>& at(int i0, int i1, Is... is) const
  {
    return impl.at(i0, i1, is...);
  }

  void init(const std::vector<std::complex<double>>& vals, bool storageOrder);
  void init(const std::vector<int>& shape,
            const std::vector<std::complex<double>>& vals,
            bool storageOrder);
  std::vector<std::complex<double>> getFlattened(bool storageOrder) const;
  void reshape(const std::vector<int>& shape,
               bool allowSizeChange,
               bool storageOrder);
  void reshape(std::initializer_list<int> shape,
               bool allowSizeChange,
               bool storageOrder);
  void reshapeLastOrder(const std::vector<int>& shape, bool allowSizeChange);

  /// Folds tensor along packedDim: runs of 2k real values give k complex
  /// values (the first k the real parts, the next k the imaginary parts).
  static ComplexTensor createPacked(const DoubleTensor& tensor,
                                    int packedDim,
                                    int k);

  /// The inverse of createPacked: a real tensor whose packedDim has origSize.
  DoubleTensor unpack(int packedDim, int k, int origSize) const;

  std::streamoff save(std::ostream& out) const;
  std::streamoff load(std::istream& in);

  void debugPrint(const std::string& title, int verbose, std::ostream& out) const;

private:
  TensorImpl<std::complex<double>> impl;
};

std::ostream& operator<<(std::ostream& out, const ComplexTensor& t);

} // namespace kestrova

#endif // KESTROVA_MATH_COMPLEXTENSOR_H_
