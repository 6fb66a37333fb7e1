#ifndef KESTROVA_MATH_TENSORITERATOR_H_
#define KESTROVA_MATH_TENSORITERATOR_H_

#include <iosfwd>
#include <vector>

#include "math/TensorIteratorTarget.h"

namespace kestrova {

/// Walks every index tuple of a shape and keeps the flat position of the
/// current element.
///
/// With firstDimFastest true, dim 0 has step 1 and dim i the product of the
/// sizes of dims 0..i-1 (the storage order of the dense tensors); with false,
/// the last dim has step 1 (row-major order). The same flag decides which dim
/// next() advances first. Every index change is reported to the attached
/// target, so one loop can drive other iterators in lockstep.
class TensorIterator : public TensorIteratorTarget
{
public:
  TensorIterator(const std::vector<int>& shape, bool firstDimFastest);
  TensorIterator(const TensorIterator&) = default;
  TensorIterator& operator=(const TensorIterator&) = default;
  ~TensorIterator() override;

  /// Moves to the next position; false when it wrapped back to the first one.
  bool next();

  /// Advances one dim only; false when it wrapped or cannot move (clamped or
  /// of size 1).
  bool nextDim(int dim);

  /// Advances dim and, carrying, the slower dims after it; the faster dims
  /// keep their indexes. False when all of them wrapped.
  bool nextFromDim(int dim);

  /// Sets the index of one dim (not range-checked).
  void set(int dim, int index) override;

  /// Moves to a flat position; refused while clamp flags exist.
  void setPos(int pos);

  /// Fixes one dim at an index for the rest of the iteration.
  void clamp(int dim, int index);

  /// Drops all clamps and returns to index 0 in every dim.
  void reset();

  /// Attaches the target (not owned) and brings it in sync.
  void setTarget(TensorIteratorTarget& target);

  virtual bool isValid() const { return true; }
  virtual void debugPrint(std::ostream& out) const;

  const std::vector<int>& getShape() const { return shape; }
  int getNumDims() const { return static_cast<int>(shape.size()); }
  int getPos() const { return pos; }
  int getIndex(int dim) const { return indexes.at(dim); }
  const std::vector<int>& getIndexes() const { return indexes; }
  int getTotalSize() const { return totalSize; }
  int size() const { return totalSize; }
  int getDimStep(int dim) const { return dimSteps.at(dim); }
  const std::vector<int>& getDimSteps() const { return dimSteps; }
  bool isFirstDimFastest() const { return firstDimFastest; }

protected:
  bool isClamped(int dim) const
  {
    return !clampFlags.empty() && clampFlags.at(dim);
  }
  bool hasClampFlags() const { return !clampFlags.empty(); }

private:
  void calcDimSteps();
  void calcScanDims();
  bool nextDimImpl(int dim);
  void updateTarget(int dim)
  {
    if (target != nullptr)
      target->set(dim, indexes[dim]);
  }

  std::vector<int> shape;
  bool firstDimFastest;
  int pos = 0;
  std::vector<int> indexes;
  std::vector<int> dimSteps;
  std::vector<int> wrapOffsets;
  std::vector<int> scanDims;
  std::vector<bool> clampFlags;
  int totalSize = 1;
  TensorIteratorTarget* target = nullptr;
};

/// A TensorIterator that accepts indexes outside its shape: such a dim is
/// marked invalid (isValid() false) and keeps its previous index and position,
/// so a follower can be driven past the edges of its shape.
class PermissiveTensorIterator : public TensorIterator
{
public:
  PermissiveTensorIterator(const std::vector<int>& shape, bool firstDimFastest);

  void set(int dim, int index) override;
  bool isValid() const override { return invalidCount == 0; }
  void debugPrint(std::ostream& out) const override;

private:
  std::vector<bool> validFlags;
  int invalidCount = 0;
};

std::ostream& operator<<(std::ostream& out, const TensorIterator& it);

} // namespace kestrova

#endif // KESTROVA_MATH_TENSORITERATOR_H_
