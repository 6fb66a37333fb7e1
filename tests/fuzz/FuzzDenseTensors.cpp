// Dense tensors, shapes and mappings, loaded into a copy of a small non-trivial object of each class.

#include "FuzzSupport.h"

#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/HeTensorMetadata.h"
#include "math/PlainShape.h"
#include "math/TTDim.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::savedBytes;

namespace {

// Both lists run in parallel, one entry per dimension: the tile sizes fix the number of dimensions
// first, then the original sizes are filled in. An original size may be -1, as metadata() passes.
TTShape completeShape(const std::vector<int>& orig, const std::vector<int>& tiles)
{
  TTShape s(tiles);
  s.setOriginalSizes(orig);
  return s;
}

// The six values fill the 2 by 3 shape, so the two lists must change together. 6e300 fits a double
// but would overflow a float.
DoubleTensor matrix()
{
  DoubleTensor t;
  t.init({2, 3}, {1, -2, 3.5, 4, 5, 6e300}, true);
  return t;
}

// The ranks agree across the fields: a plain shape of two dimensions, a tile shape of three, and a
// mapping from 2 to 3. Both shapes carry -1 as their first size.
HeTensorMetadata metadata()
{
  HeTensorMetadata m;
  m.plainShape = PlainShape({-1, 3}, 0);
  m.mapping = TensorDimensionMapping::createTrivial(2, 3);
  m.ttShape = completeShape({-1, 3, 1}, {16, 4, 2});
  m.chainIndex = 3;
  m.scaleFactor = 0.5;
  return m;
}

/// A case loading into a copy of the first of the objects; every object's save is a seed.
template <class T>
FuzzCase tensorCase(const char* name, const std::vector<T>& objects)
{
  return {name,
          [objects] {
            std::vector<std::string> out;
            for (const T& obj : objects)
              out.push_back(savedBytes([&](std::ostream& o) { obj.save(o); }));
            return out;
          },
          [name, objects](const std::string& body) {
            // A fresh copy for each input, so one that loads cannot affect the next. The list must
            // not be empty, as front() would then be undefined.
            T target = objects.front();
            keepsTargetOnRefusal(
                name, body, [&](std::ostream& o) { target.save(o); }, [&](std::istream& in) { target.load(in); });
          }};
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all = [] {
    TTShape diagonal = completeShape({16, 6}, {4, 4});
    diagonal.setDiagonalized(true);
    // Built dimension by dimension, since completeShape takes only sizes and cannot pass the flags
    // of a single TTDim.
    TTShape interleaved;
    interleaved.addDim(TTDim(16, 4, 1, false, true));
    interleaved.addDim(TTDim(6, 4));
    // Order matters within each list: "double" loads into the 2 by 3 matrix, while the default
    // tensor serves only as a seed.
    return std::vector<FuzzCase>{
        tensorCase<DoubleTensor>("double", {matrix(), DoubleTensor()}),
        tensorCase<ComplexTensor>("complex", {ComplexTensor::createPacked(matrix(), 1, 1), ComplexTensor({2})}),
        tensorCase<PlainShape>("plainshape", {PlainShape({-1, 28, 28, 1}, 0), PlainShape({2, 3}, std::nullopt)}),
        tensorCase<TensorDimensionMapping>("mapping", {TensorDimensionMapping::createTrivial(2, 3),
                                                       TensorDimensionMapping::createOriginalToPackedGeneral(
                                                           {{0, 1}, {2}}, 3)}),
        tensorCase<TTDim>("ttdim", {TTDim(10, 4), TTDim(1, 8, 8), TTDim(5, 8, 1, true, true)}),
        tensorCase<TTShape>("ttshape", {completeShape({10, 3}, {4, 2}), diagonal, interleaved}),
        tensorCase<HeTensorMetadata>("metadata", {metadata()}),
    };
  }();
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
