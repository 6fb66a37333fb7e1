#ifndef KESTROVA_MATH_TENSORITERATORTARGET_H_
#define KESTROVA_MATH_TENSORITERATORTARGET_H_

#include <optional>
#include <vector>

namespace kestrova {

class TensorIterator;

/// Receiver of the per-dim index changes of a TensorIterator.
class TensorIteratorTarget
{
public:
  virtual ~TensorIteratorTarget();

  /// Called whenever the index of one dim of the driving iterator changes.
  virtual void set(int dim, int index) = 0;

  /// Calls set(i, indexes[i]) for every i in increasing order.
  void setIndexes(const std::vector<int>& indexes);
};

/// Base of the targets that forward (transformed) index changes to one wrapped
/// TensorIterator. The wrapped iterator is not owned and must outlive the
/// target.
class WrappingTensorIteratorTarget : public TensorIteratorTarget
{
public:
  explicit WrappingTensorIteratorTarget(TensorIterator& it) : it(it) {}

protected:
  TensorIterator& it;
};

/// Forwards a change only for dims where the wrapped iterator's size is above
/// 1, so its size-1 dims stay at index 0 (broadcasting).
class ProjectingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  explicit ProjectingTensorIteratorTarget(TensorIterator& it)
      : WrappingTensorIteratorTarget(it)
  {
  }
  void set(int dim, int index) override;
};

/// Adds an offset to the index of one dim; with modulo, every forwarded index
/// is reduced modulo the wrapped iterator's size in its dim.
class OffsettingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  OffsettingTensorIteratorTarget(TensorIterator& it,
                                 int dim,
                                 int offset,
                                 bool modulo = false)
      : WrappingTensorIteratorTarget(it), dim(dim), offset(offset),
        modulo(modulo)
  {
  }
  void set(int dim, int index) override;

private:
  int dim;
  int offset;
  bool modulo;
};

/// Adds a per-dim offset to several dims.
class MultiDimOffsettingTensorIteratorTarget
    : public WrappingTensorIteratorTarget
{
public:
  MultiDimOffsettingTensorIteratorTarget(TensorIterator& it,
                                         const std::vector<int>& offsettedDims,
                                         const std::vector<int>& _offsets,
                                         bool modulo);
  void set(int dim, int index) override;

private:
  std::vector<std::optional<int>> offsets;
  bool modulo;
};

/// Forwards a change of source dim d to wrapped dim dimMap[d].
class ReorderingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  explicit ReorderingTensorIteratorTarget(TensorIterator& it)
      : WrappingTensorIteratorTarget(it)
  {
  }

  /// Wrapped dim i follows source dim order[i] (the axis list of a transpose);
  /// the map is the inverse permutation.
  void setDimOrder(const std::vector<int>& order);

  /// Copies the map as given: source dim d drives wrapped dim map[d].
  void setDimMap(const std::vector<int>& map) { dimMap = map; }

  void set(int dim, int index) override;

private:
  std::vector<int> dimMap;
};

/// Spreads every source dim over a list of wrapped dims: the index is split
/// into mixed-radix digits, the last listed dim receiving the least
/// significant digit.
class GeneralRemapIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  GeneralRemapIteratorTarget(TensorIterator& it,
                             const std::vector<std::vector<int>>& dimMap);

  /// Checks that a source of this shape maps exactly onto the wrapped shape.
  void validate(const std::vector<int>& srcShape) const;

  void set(int dim, int index) override;

private:
  std::vector<std::vector<int>> dimMap;
};

/// Forwards every change to several targets, in the order they were added.
/// The targets are not owned.
class MultipleTensorIteratorTarget : public TensorIteratorTarget
{
public:
  MultipleTensorIteratorTarget() = default;
  void addTarget(TensorIteratorTarget& target) { targets.push_back(&target); }
  void set(int dim, int index) override;

private:
  std::vector<TensorIteratorTarget*> targets;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TENSORITERATORTARGET_H_
