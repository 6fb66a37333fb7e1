#ifndef KESTROVA_MATH_DOUBLETENSOR_H_
#define KESTROVA_MATH_DOUBLETENSOR_H_

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hebase/utils/Printable.h"
#include "math/TensorImpl.h"

namespace kestrova {

class TensorIterator;
class Padding2d;

/// A plain (unencrypted) multi-dimensional array of doubles.
///
/// Elements are kept in storage order (first-dim-fastest, column-major). Flat
/// lists of values come in two orders chosen by a storageOrder flag: true is
/// storage order, false is row-major order (last-dim-fastest, the order of
/// nested lists and row-major numpy arrays).
///
/// A value type: copies are deep. A default-constructed tensor has the shape
/// [0] (order 1, no element). Not thread-safe, except that the convolution
/// and pooling kernels write disjoint elements of their output in parallel.
class DoubleTensor : public Printable
{
public:
  DoubleTensor();
  explicit DoubleTensor(const std::vector<int>& shape);
  DoubleTensor(std::initializer_list<int> shape);
  /// A tensor of the given shape whose elements writeElements sets: it is
  /// called once with the store (size() doubles in storage order), which is
  /// not zeroed first, and must write every element. For loaders and
  /// reorderings that produce each element exactly once.
  template <typename WriteElements>
  static DoubleTensor fromElementWriter(const std::vector<int>& shape,
                                        WriteElements&& writeElements)
  {
    DoubleTensor t(shape, UninitializedStore());
    writeElements(t.impl.data());
    return t;
  }
  DoubleTensor(const DoubleTensor&) = default;
  DoubleTensor(DoubleTensor&&) = default;
  DoubleTensor& operator=(const DoubleTensor&) = default;
  DoubleTensor& operator=(DoubleTensor&&) = default;
  ~DoubleTensor() override;

  // ---- Store access ----
  int order() const { return impl.getOrder(); }
  int getOrder() const { return impl.getOrder(); }
  int getDimSize(int dim) const { return impl.getDimSize(dim); }
  int size() const { return impl.size(); }
  double& at(int i) { return impl.at(i); }
  const double& at(int i) const { return impl.at(i); }
  template <typename... Is>
  double& at(int i0, int i1, Is... is)
  {
    return impl.at(i0, i1, is...);
  }
  template <typename... Is>
  const double& at(int i0, int i1, Is... is) const
  {
    return impl.at(i0, i1, is...);
  }
  /// The element store.
  const TensorImpl<double>& getImpl() const { return impl; }

  // ---- Construction and initialisation ----
  void init(const std::vector<double>& vals, bool storageOrder);
  void init(const std::vector<int>& shape,
            const std::vector<double>& vals,
            bool storageOrder);
  void init(const std::vector<int>& shape, double value);
  void init(const std::vector<std::vector<double>>& matrix);

  // ---- Shape queries and checks ----
  std::vector<int> getShape() const { return impl.getShape(); }
  std::string getShapeAsString() const;
  void assertSameShape(const DoubleTensor& other,
                       const std::string& title = "",
                       int ignoreDim = -1) const;
  void assertShapeEquals(const std::vector<int>& shape) const;
  static int computeDim(int dim, int order);

  // ---- Flat values and reshaping ----
  std::vector<double> getFlattened(bool storageOrder) const;
  void reshape(const std::vector<int>& shape,
               bool allowSizeChange,
               bool storageOrder);
  void reshape(std::initializer_list<int> shape,
               bool allowSizeChange,
               bool storageOrder);
  void reshapeLastOrder(const std::vector<int>& shape, bool allowSizeChange);
  void flatten(int axis, bool storageOrder);

  // ---- Permutation ----
  void reorderDims(const std::vector<int>& order);
  void transpose(int dim1, int dim2);
  /// Builds a new store of it's shape: walks it (only it is advanced) and
  /// copies this tensor's element at src's position (0 where src is not
  /// valid), src following it through the caller's target chain.
  void reshapeByIterators(TensorIterator& it, TensorIterator& src);

  // ---- Binary form ----
  std::streamoff save(std::ostream& out) const;
  std::streamoff load(std::istream& in);

  // ---- Element-wise operations ----
  void elementAdd(const DoubleTensor& other);
  void elementSub(const DoubleTensor& other);
  void elementMultiply(const DoubleTensor& other);
  void elementInverse();
  void addScalar(double val);
  void subtractScalar(double val);
  void multiplyScalar(double val);
  void elementPolyEval(const std::vector<double>& coefs);
  void sign();
  void castToInt();
  void castToBool();
  void addVector(const DoubleTensor& vector);

  // ---- Reductions ----
  double sumOfElements() const;
  int argmax() const;
  double maxAbs() const;

  // ---- Comparison with a reference ----
  void calculateError(const DoubleTensor& other,
                      double& mse,
                      double& maxAbsError,
                      int& maxAbsErrorIndex,
                      double& maxRelError,
                      int& maxRelErrorIndex) const;
  double testMse(const DoubleTensor& other,
                 const std::string& title,
                 double maxAllowed) const;
  double assertEquals(const DoubleTensor& other,
                      const std::string& title = "",
                      double eps = 1e-5,
                      bool relative = false) const;

  // ---- Slices and per-dimension operations ----
  DoubleTensor getSlice(int dim, int startIndex, int sliceDepth) const;
  DoubleTensor getMultiDimSlice(const std::vector<int>& starts,
                                const std::vector<int>& ends,
                                const std::vector<int>& axes) const;
  std::vector<std::shared_ptr<DoubleTensor>> getSlices(int dim,
                                                       int sliceDepth) const;
  static std::shared_ptr<DoubleTensor> joinSlices(
      const std::vector<std::shared_ptr<const DoubleTensor>>& slices,
      int dim);
  void putSlice(int dim, int startIndex, const DoubleTensor& slice);
  void fillSlice(int dim, int index, double value);
  void removeSlice(int dim, int startIndex, int sliceDepth);
  void resizeDim(int dim, int newSize);
  void addDim(int dim, int dimSize);
  void removeDim(int dim);
  void changeOrder(int numDims);
  void duplicateOverDim(int dim);
  void reduceDim(int dim, double (*reducer)(const std::vector<double>&));
  void sumOverDim(int dim);
  void argMinOverDim(int dim);
  void rotateAlongDim(int dim);
  void multiplyScalarsDimWise(int dim, const std::vector<double>& vals);
  static std::vector<int> getNonTrivialDims(const std::vector<int>& shape);
  std::vector<int> getNonTrivialDims() const;

  // ---- Kernels (image layout: rows, columns, channels, batch) ----
  void calcConvolution(DoubleTensor& out,
                       const DoubleTensor& filters,
                       const std::optional<DoubleTensor>& biases,
                       int strideRows,
                       int strideCols,
                       const Padding2d& padding,
                       bool sumOverChannels) const;
  void calcPooling(DoubleTensor& out,
                   bool average,
                   int windowRows,
                   int windowCols,
                   int strideRows,
                   int strideCols,
                   const Padding2d& padding) const;
  void calcSumPooling(DoubleTensor& out,
                      int windowRows,
                      int windowCols,
                      int strideRows,
                      int strideCols,
                      const Padding2d& padding) const;
  void calcAveragePooling(DoubleTensor& out,
                          int windowRows,
                          int windowCols,
                          int strideRows,
                          int strideCols,
                          const Padding2d& padding) const;
  double calcConvolutionForPixel(const DoubleTensor& filters,
                                 int rowStart,
                                 int colStart,
                                 int batchIndex,
                                 int filterIndex,
                                 int padLeft,
                                 int padUp,
                                 bool sumOverChannels) const;
  double calcPoolingForPixel(bool average,
                             int windowRows,
                             int windowCols,
                             int rowStart,
                             int colStart,
                             int channel,
                             int batchIndex) const;
  void batchNorm(int dim,
                 const std::vector<double>& means,
                 const std::vector<double>& vars,
                 const std::vector<double>& scales,
                 const std::vector<double>& biases,
                 double epsilon);
  void getMatrixMultiply(const DoubleTensor& other, DoubleTensor& out) const;
  void getMatrixMultiplyBatch(const DoubleTensor& other,
                              DoubleTensor& out) const;
  void matrixMultiply(const DoubleTensor& other);
  void matrixMultiplyLeft(const DoubleTensor& other);

  // ---- Printing ----
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  void printDoubleTable(std::ostream& out, bool printShape) const;
  void nicePrint(std::ostream& out, bool printShape) const;
  static std::vector<int> getDimsFor2dArrayPrint(const std::vector<int>& shape);

private:
  DoubleTensor(const std::vector<int>& shape, UninitializedStore)
      : impl(shape, UninitializedStore())
  {
  }

  /// Writes into target, in its storage order, the elements of source of a
  /// permutation whose dims (sizes above 1 only, in target order) have the
  /// given sizes and strides in source.
  static void permuteElements(const double* source,
                              double* target,
                              const std::vector<int64_t>& sizes,
                              const std::vector<int64_t>& sourceStrides);

  TensorImpl<double> impl;
};

std::ostream& operator<<(std::ostream& out, const DoubleTensor& t);

} // namespace kestrova

#endif // KESTROVA_MATH_DOUBLETENSOR_H_
