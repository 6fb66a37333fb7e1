// Rotary position tables and the causal attention mask.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "ai/nn/EmbeddingMatrixGenerator.h"
#include "math/DoubleTensor.h"

using namespace kestrova;

namespace {

struct RotaryCase
{
  int length;
  int dim;
  int base;
  int columns; // 2 * ceil(dim / 2)
};

} // namespace

TEST(EmbeddingMatrixGeneratorTest, RotaryTablesHoldCosAndSinOfPositionTimesInverseFrequency)
{
  const std::vector<RotaryCase> cases = {
      {3, 4, 10000, 4}, {5, 5, 10000, 6}, {4, 6, 100, 6}, {1, 2, 10, 2}};
  for (const RotaryCase& c : cases) {
    SCOPED_TRACE("L=" + std::to_string(c.length) + " D=" + std::to_string(c.dim));
    DoubleTensor cosT, sinT;
    EmbeddingMatrixGenerator(c.length, c.base, c.dim).generateWeights(cosT, sinT);
    const std::vector<int> shape = {c.length, 1, c.columns};
    ASSERT_EQ(cosT.getShape(), shape);
    ASSERT_EQ(sinT.getShape(), shape);
    const int half = c.columns / 2;
    for (int p = 0; p < c.length; ++p)
      for (int col = 0; col < c.columns; ++col) {
        const int k = col % half;
        const double angle =
            p / std::pow(static_cast<double>(c.base), 2.0 * k / c.dim);
        EXPECT_NEAR(cosT.at(p, 0, col), std::cos(angle), 1e-12);
        EXPECT_NEAR(sinT.at(p, 0, col), std::sin(angle), 1e-12);
      }
  }
}

TEST(EmbeddingMatrixGeneratorTest, RotaryTablesOfTheWorkedExample)
{
  DoubleTensor cosT, sinT;
  EmbeddingMatrixGenerator(3, 10000, 4).generateWeights(cosT, sinT);
  EXPECT_DOUBLE_EQ(cosT.at(1, 0, 0), std::cos(1.0));
  EXPECT_NEAR(sinT.at(2, 0, 3), std::sin(0.02), 1e-15);
  EXPECT_NEAR(sinT.at(2, 0, 1), std::sin(0.02), 1e-15);
  EXPECT_DOUBLE_EQ(cosT.at(0, 0, 2), 1.0);
  EXPECT_DOUBLE_EQ(sinT.at(0, 0, 2), 0.0);
}

TEST(EmbeddingMatrixGeneratorTest, ArangeStepsBelowStopAndIsEmptyOtherwise)
{
  EXPECT_EQ(EmbeddingMatrixGenerator::arange(0, 5, 2),
            (std::vector<double>{0, 2, 4}));
  EXPECT_EQ(EmbeddingMatrixGenerator::arange(0, 4, 2),
            (std::vector<double>{0, 2}));
  EXPECT_EQ(EmbeddingMatrixGenerator::arange(1, 2, 0.25f),
            (std::vector<double>{1, 1.25, 1.5, 1.75}));
  EXPECT_TRUE(EmbeddingMatrixGenerator::arange(3, 3, 1).empty());
  EXPECT_TRUE(EmbeddingMatrixGenerator::arange(3, -1, 1).empty());
  // An empty range needs no step at all.
  EXPECT_TRUE(EmbeddingMatrixGenerator::arange(3, 3, 0).empty());
}

TEST(EmbeddingMatrixGeneratorTest, ArangeRefusesAStepThatNeverReachesStop)
{
  for (float step : {0.0f, -1.0f, std::nanf("")})
    EXPECT_THROW(EmbeddingMatrixGenerator::arange(0, 3, step),
                 std::invalid_argument);
}

TEST(EmbeddingMatrixGeneratorTest, PowerInverseAndOuterProduct)
{
  const std::vector<double> inv =
      EmbeddingMatrixGenerator::powerInverse({0, 2, 4}, 10000, 4);
  ASSERT_EQ(inv.size(), 3u);
  EXPECT_DOUBLE_EQ(inv[0], 1);
  EXPECT_DOUBLE_EQ(inv[1], 0.01);
  EXPECT_NEAR(inv[2], 1e-4, 1e-18);
  const DoubleTensor outer =
      EmbeddingMatrixGenerator::outerProduct({1, 2}, {3, 4, 5});
  ASSERT_EQ(outer.getShape(), (std::vector<int>{2, 1, 3}));
  EXPECT_DOUBLE_EQ(outer.at(1, 0, 2), 10);
  EXPECT_DOUBLE_EQ(outer.at(0, 0, 1), 4);
}

TEST(EmbeddingMatrixGeneratorTest, CausalMaskIsLowerTriangularOnesAndIgnoresBaseAndDim)
{
  DoubleTensor mask;
  EmbeddingMatrixGenerator(3, 10000, 4).generateMaskMatrix(mask);
  ASSERT_EQ(mask.getShape(), (std::vector<int>{1, 3, 3}));
  const double expected[3][3] = {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}};
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(mask.at(0, j, i), expected[j][i]) << j << "," << i;
  DoubleTensor other;
  EmbeddingMatrixGenerator(3, 7, 11).generateMaskMatrix(other);
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(other.at(i), mask.at(i));
}

TEST(EmbeddingMatrixGeneratorTest, NegativeSizesAreRefusedAndLeaveTheOutputsUnchanged)
{
  DoubleTensor cosT({1}), sinT({2}), mask({3});
  EXPECT_THROW(EmbeddingMatrixGenerator(-1, 10, 4).generateWeights(cosT, sinT),
               std::invalid_argument);
  EXPECT_THROW(EmbeddingMatrixGenerator(2, 10, -4).generateWeights(cosT, sinT),
               std::invalid_argument);
  EXPECT_THROW(EmbeddingMatrixGenerator(-2, 10, 4).generateMaskMatrix(mask),
               std::invalid_argument);
  EXPECT_EQ(cosT.getShape(), std::vector<int>{1});
  EXPECT_EQ(sinT.getShape(), std::vector<int>{2});
  EXPECT_EQ(mask.getShape(), std::vector<int>{3});
}
