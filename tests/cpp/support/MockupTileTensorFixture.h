// A test fixture for tile-tensor operations on the mockup: a context and an
// encoder, two threads for the per-tile loops, and a check of a tensor's
// content against a reference computed by the test.

#ifndef KESTROVA_TESTS_SUPPORT_MOCKUPTILETENSORFIXTURE_H_
#define KESTROVA_TESTS_SUPPORT_MOCKUPTILETENSORFIXTURE_H_

#include <gtest/gtest.h>

#include <omp.h>

#include <memory>
#include <string>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "../hebase/mockup/MockupTestUtils.h"

namespace kestrova {

class MockupTileTensorFixture : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(16, 6);
  std::unique_ptr<TTEncoder> encoder = std::make_unique<TTEncoder>(*he);
  int savedThreads = 1;

  // Two threads: the per-tile loops run split, at a small cost.
  void SetUp() override
  {
    savedThreads = omp_get_max_threads();
    omp_set_num_threads(2);
  }

  void TearDown() override { omp_set_num_threads(savedThreads); }

  // A new context (and encoder) of the given slot count and depth.
  void useContext(int slots, int depth)
  {
    he = mockuptest::makeMockup(slots, depth);
    encoder = std::make_unique<TTEncoder>(*he);
  }

  CTileTensor encrypt(const TTShape& shape, const DoubleTensor& vals)
  {
    CTileTensor res(*he);
    encoder->encodeEncrypt(res, shape, vals);
    return res;
  }

  PTileTensor encode(const TTShape& shape, const DoubleTensor& vals)
  {
    PTileTensor res(*he);
    encoder->encode(res, shape, vals);
    return res;
  }

  // The decoded content equals expected, and every slot (duplicates and
  // the unused slots the shape declares known) agrees with the shape.
  void expectContent(const CTileTensor& c,
                     const DoubleTensor& expected,
                     const std::string& what)
  {
    const DoubleTensor actual = encoder->decryptDecodeDouble(c);
    ASSERT_EQ(actual.getShape(), expected.getShape()) << what;
    for (int i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(actual.at(i), expected.at(i), 1e-6) << what << " at " << i;
    EXPECT_LE(c.assertIntegrity(1e-6), 1e-6) << what;
  }

  // The slots of tile i of c, decrypted.
  std::vector<double> slotsOf(const CTileTensor& c, int i) const
  {
    return encoder->getEncoder().decryptDecodeDouble(c.getTileByFlatIndex(i));
  }

  // The count of one operation type since the last start of tracking.
  int count(RunStats::OperationType type) const
  {
    return mockuptest::countOf(*he, type);
  }
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_MOCKUPTILETENSORFIXTURE_H_
