// The failure texts of the dense tensors and their records are part of their
// interface: internal assertions name their condition exactly as written in
// the source (without casts), and the binary forms have a fixed byte layout.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "math/ComplexTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/HeTensorMetadata.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "math/TensorIterator.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using TDM = TensorDimensionMapping;

std::string assertionText(const std::function<void()>& f)
{
  try {
    f();
  } catch (const assert_error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not an assertion: ") + e.what();
  }
  return "no error";
}

template <typename T>
std::vector<unsigned char> bytesOf(const T& value)
{
  std::stringstream ss;
  value.save(ss);
  const std::string s = ss.str();
  return std::vector<unsigned char>(s.begin(), s.end());
}

// Little-endian helpers for the expected records.
void i32(std::vector<unsigned char>& v, int x)
{
  for (int i = 0; i < 4; ++i)
    v.push_back(
        static_cast<unsigned char>((static_cast<unsigned>(x) >> (8 * i)) & 0xff));
}

void u64(std::vector<unsigned char>& v, unsigned long x)
{
  for (int i = 0; i < 8; ++i)
    v.push_back(static_cast<unsigned char>((x >> (8 * i)) & 0xff));
}

void f64(std::vector<unsigned char>& v, double d)
{
  unsigned long x;
  std::memcpy(&x, &d, sizeof(x));
  u64(v, x);
}

} // namespace

TEST(DenseTensorMessagesTest, AssertionsNameTheirConditionWithoutCasts)
{
  struct Case
  {
    std::string condition;
    std::function<void()> fail;
  };
  const std::vector<Case> cases = {
      {"size() == vals.size()",
       [] { DoubleTensor({2, 3}).init(std::vector<double>{1, 2}, true); }},
      {"getDimSize(0) == matrix.size()",
       [] {
         DoubleTensor({2, 2}).init(std::vector<std::vector<double>>{{1, 2}});
       }},
      {"getDimSize(1) == matrix.at(row).size()",
       [] {
         DoubleTensor({2, 2}).init(
             std::vector<std::vector<double>>{{1, 2}, {3}});
       }},
      {"starts.size() <= order()",
       [] { DoubleTensor({4}).getMultiDimSlice({0, 0}, {1, 1}, {0, 0}); }},
      {"vals.size() == getDimSize(dim)",
       [] { DoubleTensor({2, 3}).multiplyScalarsDimWise(1, {1, 2}); }},
      {"size() == vals.size()",
       [] {
         ComplexTensor({3}).init(std::vector<std::complex<double>>{1}, true);
       }},
      {"dim < extents.size()",
       [] {
         TensorIterator it({2, 2}, true);
         MultiDimOffsettingTensorIteratorTarget t(it, {2}, {0}, false);
       }},
      {"dims.size() <= getOrigOrder()",
       [] { TDM::createTrivial(1).selectOriginalDims({0, -1}); }},
      {"newOrder.size() == getOrigOrder()",
       [] { TDM::createTrivial(2).reorderOriginalDims({0}); }},
      {"tileShape.size() == getOrder()",
       [] { TDM::createTrivial(2).defaultSplitSizes({2, 3}, {4}); }},
      {"originalShape.size() == getOrigOrder()",
       [] { TDM::createTrivial(2).defaultSplitSizes({2}, {4, 4}); }},
      {"packedToOrigTensorMapping.size() == shape.getNumOriginalSlots()",
       [] {
         TensorPacking p;
         p.shape.addDim(TTDim(2, 2));
         p.packedToOrigTensorMapping = {0, 1, 2};
         p.validate();
       }},
  };
  for (const Case& c : cases) {
    const std::string msg = assertionText(c.fail);
    EXPECT_TRUE(endsWith(msg, "Assertion failed: " + c.condition))
        << c.condition << " -> " << msg;
  }
}

TEST(DenseTensorMessagesTest, BinaryFormsAreLaidOutByteByByte)
{
  std::vector<unsigned char> e;
  // DoubleTensor: dim count, sizes, doubles in storage order.
  DoubleTensor dt;
  dt.init({2, 1}, {1.5, -2}, true);
  i32(e, 2), i32(e, 2), i32(e, 1), f64(e, 1.5), f64(e, -2);
  EXPECT_EQ(bytesOf(dt), e);

  // ComplexTensor: the same with (real, imaginary) pairs.
  e.clear();
  ComplexTensor ct({1});
  ct.init(std::vector<std::complex<double>>{{3, 4}}, true);
  i32(e, 1), i32(e, 1), f64(e, 3), f64(e, 4);
  EXPECT_EQ(bytesOf(ct), e);

  // PlainShape: sizes, then a present flag and the batch dim.
  e.clear();
  i32(e, 2), i32(e, -1), i32(e, 3), e.push_back(1), i32(e, 0);
  EXPECT_EQ(bytesOf(PlainShape({-1, 3}, 0)), e);

  // TensorDimensionMapping: general flag, lists, packed order, entries.
  e.clear();
  e.push_back(1), u64(e, 2);
  i32(e, 2), i32(e, 0), i32(e, 2);
  i32(e, 0);
  i32(e, 3), u64(e, 3);
  e.push_back(1), i32(e, 0), e.push_back(0), e.push_back(1), i32(e, 0);
  EXPECT_EQ(bytesOf(TDM::createOriginalToPackedGeneral({{0, 2}, {}}, 3)), e);

  // TTShape with an interleaved TTDim: the external size follows the flags.
  e.clear();
  TTShape s;
  s.addDim(TTDim(10, 4, 1, false, true));
  i32(e, 1), e.push_back(0);
  i32(e, 10), i32(e, 4), i32(e, 1), e.push_back(0), e.push_back(0),
      e.push_back(1), i32(e, 3), e.push_back(0);
  EXPECT_EQ(bytesOf(s), e);

  // HeTensorMetadata: the three records, chain index and scale factor.
  HeTensorMetadata m;
  m.chainIndex = 7;
  m.scaleFactor = 2;
  e.clear();
  i32(e, 0), e.push_back(0);                            // plain shape
  e.push_back(0), u64(e, 0), i32(e, 0), u64(e, 0);      // mapping
  i32(e, 0), e.push_back(0);                            // TT shape
  i32(e, 7), f64(e, 2);
  EXPECT_EQ(bytesOf(m), e);
}
