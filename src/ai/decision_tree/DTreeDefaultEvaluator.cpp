/*
 * Supplies the arithmetic that a tree walk needs on encrypted values: an approximate comparison,
 * its complement, score accumulation, and the polynomial that turns a leaf's accumulated score
 * into its output. That polynomial equals the leaf value at score 0 and vanishes at scores 1 to
 * depth, so a leaf reached with a nonzero score contributes nothing. The product is built
 * recursively to keep the chain of multiplications short. An evaluator made from the context alone
 * must be loaded before it compares.
 */
#include "ai/decision_tree/DTreeDefaultEvaluator.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/FunctionEvaluator.h"

namespace kestrova {

namespace {

// A repetition count of a loaded record, refused outside [0, MAX_REPETITIONS].
int checkedRepetitions(const char* name, int value)
{
  if (value < 0 || value > DTreeDefaultEvaluator::MAX_REPETITIONS)
    throw std::invalid_argument(
        std::string("DTreeDefaultEvaluator: the loaded ") + name + " (" +
        std::to_string(value) + ") is outside [0, " +
        std::to_string(DTreeDefaultEvaluator::MAX_REPETITIONS) + "]");
  return value;
}

} // namespace

// he is kept by reference, so the context must outlive the evaluator.
DTreeDefaultEvaluator::DTreeDefaultEvaluator(const HeContext& he,
                                             double maxDiff,
                                             int gRep,
                                             int fRep)
    : he(he), maxDiff(maxDiff), gRep(gRep), fRep(fRep)
{
}

DTreeDefaultEvaluator::DTreeDefaultEvaluator(const HeContext& he) : he(he) {}

DTreeDefaultEvaluator::~DTreeDefaultEvaluator() = default;

CTile DTreeDefaultEvaluator::compare(const CTile& a, const Tile& b) const
{
  const FunctionEvaluator fe(he, VERBOSITY_NONE);
  return fe.compare(a, b, gRep, fRep, maxDiff);
}

// Returns 1 - c, built on a copy so that c stays usable: 0 becomes 1 and 1 becomes 0.
CTile DTreeDefaultEvaluator::negateCompRes(const CTile& c) const
{
  CTile res(c);
  res.negate();
  res.addScalar(1);
  return res;
}

void DTreeDefaultEvaluator::addScore(CTile& sum, const CTile& score) const
{
  sum.add(score);
}

CTile DTreeDefaultEvaluator::computeLeafOutput(const CTile& x,
                                               const Tile& leafValue,
                                               int depth) const
{
  // With no comparison on the path there is no score to multiply by, so x is ignored and the leaf
  // value itself is encrypted.
  if (depth == 0) {
    CTile res(he);
    Encoder(he).encryptTile(res, leafValue);
    return res;
  }
  // Scales the product to 1 at x = 0. For depth 2, coef = 0.5, and 0.5 (x - 1)(x - 2) gives 1, 0,
  // 0 at x = 0, 1, 2.
  double coef = 1;
  for (int i = 1; i <= depth; ++i)
    coef *= -1.0 / i;
  return sequenceOfMuls(x, 1, depth, leafValue, true, coef);
}

CTile DTreeDefaultEvaluator::sequenceOfMuls(const CTile& x,
                                            int from,
                                            int to,
                                            const Tile& mask,
                                            bool withMask,
                                            double coef) const
{
  const bool coefIsOne = std::abs(coef - 1) < 1e-6;
  if (from == to) {
    CTile t(x);
    t.addScalar(-from);
    if (withMask)
      t.multiplyTile(mask);
    if (!coefIsOne) {
      if (std::abs(coef + 1) < 1e-6)
        t.negate();
      else
        t.multiplyScalar(coef);
    }
    return t;
  }
  // Counts the multiplications by mask and coef as extra factors, so that the split at the largest
  // power of two balances them too.
  const int count = (to - from) + (withMask ? 1 : 0) + (coefIsOne ? 0 : 1);
  int p = 1;
  while (p * 2 <= count)
    p *= 2;
  int mid = from + p - (coefIsOne ? 0 : 1);
  // p is at most count, so mid passes to by at most one, and a single step back keeps the right
  // part non-empty. With from = 1, to = 3, a mask and a coef, count = 4 and p = 4 give mid = 4,
  // lowered to 3.
  if (mid > to)
    mid = mid - 1;
  CTile left = sequenceOfMuls(x, from, mid - 1, mask, false, coef);
  const CTile right = sequenceOfMuls(x, mid, to, mask, withMask, 1.0);
  left.multiply(right);
  return left;
}

void DTreeDefaultEvaluator::save(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, maxDiff);
  BinIoUtils::writeInt32(out, gRep);
  BinIoUtils::writeInt32(out, fRep);
}

void DTreeDefaultEvaluator::load(std::istream& in)
{
  // Reads into locals and assigns the members after the last check, so a refused record changes
  // nothing.
  const double newMaxDiff = BinIoUtils::readDouble(in);
  const int newGRep = BinIoUtils::readInt32(in);
  const int newFRep = BinIoUtils::readInt32(in);
  if (!std::isfinite(newMaxDiff) || newMaxDiff <= 0)
    throw std::invalid_argument(
        "DTreeDefaultEvaluator: the loaded maxDiff (" +
        std::to_string(newMaxDiff) + ") is not a finite positive number");
  checkedRepetitions("gRep", newGRep);
  checkedRepetitions("fRep", newFRep);
  maxDiff = newMaxDiff;
  gRep = newGRep;
  fRep = newFRep;
}

} // namespace kestrova
