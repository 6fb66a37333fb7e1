/*
 * Multiplies and transposes encrypted matrices that are split into square d x d blocks held in
 * tiles, using slot rotations and 0/1 masks. The constructor prepares the masks as diagonals, each
 * pairing a rotation with the slots that take their value from it. A tensor product first permutes
 * every tile of both operands (sigma for the left, tau for the right), then sums block products
 * over the inner dimension; each block product adds d slotwise products of shifted copies. Encoded
 * masks are cached for one chain index at a time, so mult and transpose change the evaluator's
 * state.
 */
#include "math/MatrixEvaluator.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace kestrova {

namespace {

/// A diagonal of d*d entries that are 1.0 where pred(l) holds.
template <typename Pred>
MatrixEvaluator::Diagonal makeDiagonal(int index, int d, Pred pred)
{
  // index is the left rotation, in matrix slots, that brings the wanted values into place, and
  // each 1.0 marks a slot that receives its value from that rotation. Slot l stands for row l / d
  // and column l % d.
  MatrixEvaluator::Diagonal diag;
  diag.index = index;
  diag.values.assign(d * d, 0.0);
  for (int l = 0; l < d * d; ++l)
    if (pred(l))
      diag.values[l] = 1.0;
  return diag;
}

/// The list entry whose index is diagIndex; an internal error when missing.
const MatrixEvaluator::Diagonal& findDiagonal(
    const std::vector<MatrixEvaluator::Diagonal>& diags,
    int diagIndex)
{
  for (const MatrixEvaluator::Diagonal& diag : diags)
    if (diag.index == diagIndex)
      return diag;
  always_assert_msg(false, "no diagonal of index " + std::to_string(diagIndex));
}

/// values rotated cyclically right by shift: new[l] = old[(l - shift) mod n].
std::vector<double> rotateRight(const std::vector<double>& values, int shift)
{
  const int n = static_cast<int>(values.size());
  std::vector<double> res(n);
  for (int l = 0; l < n; ++l)
    res[l] = values[MathUtils::mod(l - shift, n)];
  return res;
}

/// Adds term to acc, or assigns it when acc is still empty.
void accumulate(CTile& acc, bool& empty, const CTile& term)
{
  // Assigning the first term means the sum never depends on what a newly constructed CTile holds.
  // The flag belongs to the caller and must start as true for each new sum.
  if (empty) {
    acc = term;
    empty = false;
  } else {
    acc.add(term);
  }
}

} // namespace

void MatrixEvaluator::Diagonal::debugPrint() const
{
  std::cout << "index=" << index << " : ";
  for (double v : values)
    std::cout << v << ",";
  std::cout << std::endl;
}

// ----- Construction -----

MatrixEvaluator::MatrixEvaluator(const HeContext& he,
                                 const std::vector<int>& tileShape,
                                 bool withTranspose)
    : he(he), tileShape(tileShape)
{
  TimerSectionGuard timer("MatrixEvaluator::init");
  // The same test as applicableTtShape, on the sizes themselves: the masks
  // of any block size can be built, while only power-of-two sizes can be
  // laid out in tiles.
  if (!(tileShape.size() == 3 && tileShape[0] == tileShape[1] &&
        tileShape[0] >= 1 && tileShape[2] >= 1))
    throw std::invalid_argument(
        "MatrixEvaluator currently supports tile shapes [x,x,y] only, "
        "received " +
        PrintUtils::toString(tileShape, false, true));
  matrixSize = tileShape[0];
  const int d = matrixSize;
  // One matrix slot occupies this many neighbouring ciphertext slots, so every rotation counted in
  // matrix slots has to be multiplied by it.
  numDuplicates = 1;
  for (size_t i = 2; i < tileShape.size(); ++i)
    numDuplicates *= tileShape[i];
  // diagShape describes one tile of d*d flat matrix slots, each repeated along the third
  // dimension. For other sizes it stays without dimensions, which encodeMask detects.
  if (MathUtils::isPowerOf2(d)) {
    diagShape.addDim(TTDim(d * d, d * d, 1));
    for (size_t i = 2; i < tileShape.size(); ++i)
      diagShape.addDim(TTDim(1, tileShape[i], tileShape[i]));
  }
  phiPowerDiags = buildPhiPowerDiags();
  sigmaDiags = buildSigmaDiags();
  tauDiags = buildTauDiags();
  // transpose asserts that this family exists; a caller that only multiplies can leave it out.
  if (withTranspose)
    transposeDiags = buildTransposeDiags();
}

MatrixEvaluator::MatrixEvaluator(const HeContext& he, int x)
    : MatrixEvaluator(he, std::vector<int>{x, x, 1}, true)
{
}

MatrixEvaluator::~MatrixEvaluator() = default;

bool MatrixEvaluator::applicableTtShape(const TTShape& shape)
{
  return shape.getNumDims() == 3 &&
         shape.getDim(0).getTileSize() == shape.getDim(1).getTileSize();
}

// ----- Diagonal families -----

std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildSigmaDiags() const
{
  const int d = matrixSize;
  std::vector<Diagonal> res;
  // Sigma turns row i left by i columns. A row other than the first needs two rotations: i for the
  // columns that do not wrap and i - d for those that do. With d = 3, index 2 marks slot 6, which
  // reads slot 8, and index -1 marks slots 7 and 8, which read 6 and 7. The ascending, even
  // spacing is required by linearTransformBsgs.
  for (int k = 1 - d; k <= d - 1; ++k) {
    if (k >= 0)
      res.push_back(makeDiagonal(
          k, d, [=](int l) { return d * k <= l && l < d * k + d - k; }));
    else
      res.push_back(makeDiagonal(k, d, [=](int l) {
        return (d + k) * d - k <= l && l < (d + k) * d + d;
      }));
  }
  return res;
}

std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildTauDiags() const
{
  const int d = matrixSize;
  std::vector<Diagonal> res;
  // Tau moves column i up by i rows, a rotation by d * i slots. The wrap needs no second diagonal,
  // because rotating past the last row returns to the first: with d = 3, slot 7 under index 3
  // reads slot 10 mod 9 = 1.
  for (int i = 0; i < d; ++i)
    res.push_back(makeDiagonal(d * i, d, [=](int l) { return l % d == i; }));
  return res;
}

std::vector<MatrixEvaluator::Diagonal> MatrixEvaluator::buildTransposeDiags()
    const
{
  const int d = matrixSize;
  std::vector<Diagonal> res;
  // An entry whose column minus row is k has its mirror (d - 1) * k slots away: with d = 3 and k =
  // 1, slots 1 and 5 read slots 3 and 7.
  for (int k = 1 - d; k <= d - 1; ++k)
    res.push_back(makeDiagonal(
        (d - 1) * k, d, [=](int l) { return l % d - l / d == k; }));
  return res;
}

std::vector<std::vector<MatrixEvaluator::Diagonal>>
MatrixEvaluator::buildPhiPowerDiags() const
{
  const int d = matrixSize;
  // res[0] stays empty: power 0 is the identity, and linearTransformPhi requires k of at least 1.
  std::vector<std::vector<Diagonal>> res(d);
  for (int k = 1; k < d; ++k) {
    // Power k turns every row left by k columns. Columns below d - k read k slots ahead; the
    // others read d - k slots back, written as the non-negative rotation d*d - d + k. For d = 4
    // and k = 1 that is 13, so slot 3 reads slot 16 mod 16 = 0.
    res[k].push_back(makeDiagonal(k, d, [=](int l) { return l % d < d - k; }));
    res[k].push_back(makeDiagonal(d * d - d + k, d, [=](int l) {
      return l % d >= d - k;
    }));
  }
  return res;
}

// ----- Transforms -----

std::shared_ptr<PTile> MatrixEvaluator::encodeMask(
    const std::vector<double>& values,
    int chainIndex) const
{
  if (diagShape.getNumDims() == 0)
    TTShape checked(tileShape); // reports a block size that fits no tile
  // Every dimension after the first has original size 1, so the flat index
  // of a matrix slot is the same in any element order.
  DoubleTensor vals(diagShape.getOriginalSizes(false));
  for (size_t l = 0; l < values.size(); ++l)
    vals.at(static_cast<int>(l)) = values[l];
  TTEncoder encoder(he, NONE);
  PTileTensor encoded(he);
  encoder.encode(encoded, diagShape, vals, chainIndex);
  // diagShape spans exactly one tile, so tile 0 is the whole mask. Callers pass the chain index of
  // the ciphertext it will multiply.
  return std::make_shared<PTile>(encoded.getTileByFlatIndex(0));
}

void MatrixEvaluator::linearTransform(const CTile& in,
                                      const std::vector<Diagonal>& diags,
                                      CTile& out) const
{
  validateOwnContext(he, in, out);
  // The sum is built apart from out, which may be the input itself.
  CTile res(he);
  bool empty = true;
  // Costs one rotation and one newly encoded mask per diagonal; linearTransformBsgs forms the same
  // sum from grouped rotations and cached masks.
  for (const Diagonal& diag : diags) {
    CTile term = in;
    term.rotate(diag.index * numDuplicates);
    term.multiplyPlain(*encodeMask(diag.values, in.getChainIndex()));
    accumulate(res, empty, term);
  }
  always_assert_msg(!empty, "no diagonals given");
  out = std::move(res);
}

void MatrixEvaluator::linearTransformBsgs(const CTile& in,
                                          const std::vector<Diagonal>& diags,
                                          int& cacheChainIndex,
                                          PtileCache& cache,
                                          CTile& out) const
{
  validateOwnContext(he, in, out);
  always_assert(diags.size() != 0);
  // A single diagonal is a list of spacing 1 with one member.
  const int rangeScale =
      diags.size() == 1 ? 1 : diags[1].index - diags[0].index;
  // The grouping below derives every rotation from first and rangeScale, so an unevenly spaced
  // list would be rotated by wrong amounts.
  for (size_t i = 0; i + 1 < diags.size(); ++i)
    always_assert(diags[i + 1].index - diags[i].index == rangeScale);
  // Diagonal i of the list has index first + i*rangeScale.
  const int first = diags[0].index;
  const int n = static_cast<int>(diags.size());
  // Writing i as j * bs + p replaces n rotations by about 2 * sqrt(n). Transposing with d = 4 has
  // 7 diagonals, from -9 to 9 in steps of 3: bs and gs are 3, the baby steps are -9, -6 and -3,
  // and the giant steps are 0, 9 and 18. Index 6 is i = 5, reached as -3 + 9.
  const int bs = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  const int gs = MathUtils::integerDivisionCeil(n, bs);
  const int dd = matrixSize * matrixSize;

  // The baby steps are rotations of one ciphertext: one backend call.
  std::vector<int> babySteps;
  for (int p = 0; p < bs; ++p)
    babySteps.push_back((first + p * rangeScale) * numDuplicates);
  std::vector<CTile> baby = in.rotatedCopies(babySteps);

  const int chainIndex = in.getChainIndex();
  CTile res(he);
  bool resEmpty = true;
  for (int j = 0; j < gs; ++j) {
    const int g = j * bs * rangeScale;
    CTile acc(he);
    bool accEmpty = true;
    for (int p = 0; p < bs; ++p) {
      const int i = j * bs + p;
      // The last group may be short: 7 diagonals in groups of 3 leave one for it.
      if (i >= n)
        break;
      // acc is rotated left by g after the masking, which would carry the mask along, so the mask
      // is turned right by g beforehand to cancel that. With d = 4, giant step 18 becomes a mask
      // shift of 2.
      std::shared_ptr<PTile> mask =
          rotateDiagonal(first + i * rangeScale, MathUtils::mod(g, dd), diags,
                         chainIndex, cacheChainIndex, cache);
      CTile term = baby[p];
      term.multiplyPlain(*mask);
      accumulate(acc, accEmpty, term);
    }
    if (!accEmpty) {
      acc.rotate(g * numDuplicates);
      accumulate(res, resEmpty, acc);
    }
  }
  out = std::move(res);
}

// The cache key leaves out shift. This holds because a diagonal's shift follows from its position
// in the list, so each family needs its own cache and chain index variable, and its list must not
// change once masks are cached.
std::shared_ptr<PTile> MatrixEvaluator::rotateDiagonal(
    int diagIndex,
    int shift,
    const std::vector<Diagonal>& diags,
    int chainIndex,
    int& cacheChainIndex,
    PtileCache& cache) const
{
  if (cacheChainIndex == chainIndex) {
    auto it = cache.find(diagIndex);
    if (it != cache.end())
      return it->second;
  } else {
    // Only one chain index is kept, so operands that alternate between two levels have their masks
    // encoded again at each switch.
    cache.clear();
    cacheChainIndex = chainIndex;
  }
  std::shared_ptr<PTile> mask = encodeMask(
      rotateRight(findDiagonal(diags, diagIndex).values, shift), chainIndex);
  cache[diagIndex] = mask;
  return mask;
}

// Turns every row of a left by k columns with one mask multiplication, where the two diagonals of
// phiPowerDiags[k] would need two. aLower must be the same ciphertext one chain index lower, as
// multOneTile prepares it, because the masked part is subtracted from it.
void MatrixEvaluator::linearTransformPhi(const CTile& a,
                                         const CTile& aLower,
                                         int k,
                                         CTile& out)
{
  validateOwnContext(he, a, aLower, out);
  always_assert(k >= 1 && k < matrixSize);
  const int d = matrixSize;
  const int c = a.getChainIndex();
  // The stored chain index is updated only on a miss below, which is enough: after this clear the
  // lookup must miss.
  if (phiCacheChainIndex != c)
    phiPtileCache.clear();
  PtileCache& inner = phiPtileCache[k];
  auto it = inner.find(k);
  std::shared_ptr<PTile> mask;
  if (it != inner.end()) {
    mask = it->second;
  } else {
    // Turned right by k, the mask selects columns k to d - 1 in their places before the shift, so
    // it applies to a directly.
    mask = encodeMask(rotateRight(phiPowerDiags[k][0].values, k), c);
    inner[k] = mask;
    phiCacheChainIndex = c;
  }
  CTile p = a;
  p.multiplyPlain(*mask);
  CTile q = p;
  q.rotate(k * numDuplicates);
  // Subtracting p leaves columns 0 to k - 1, the ones that wrap. For d = 4 and k = 1, column 0
  // rotates left by 13 slots, the same as right by 3, and lands in column 3, while q supplies
  // columns 0 to 2.
  CTile res = aLower;
  res.sub(p);
  res.rotate((d * d + k - d) * numDuplicates);
  res.add(q);
  out = std::move(res);
}

// ----- Matrix operations -----

void MatrixEvaluator::validateMatrices(const CTileTensor& m1,
                                       const CTileTensor& m2) const
{
  TTShape shape1 = m1.getShape();
  TTShape shape2 = m2.getShape();
  shape1.clearUnknowns();
  shape2.clearUnknowns();
  // tileShape has three entries, so passing these two checks already makes the getDim calls that
  // follow valid.
  always_assert(shape1.getTileSizes() == tileShape);
  always_assert(shape2.getTileSizes() == tileShape);
  always_assert(shape1.getDim(1) == shape2.getDim(0));
  always_assert(shape1.getNumDims() == 3);
  always_assert(shape2.getNumDims() == 3);
}

void MatrixEvaluator::mult(const CTileTensor& m1,
                           const CTileTensor& m2,
                           CTileTensor& result)
{
  TimerSectionGuard timer("MatrixEvaluator::mult");
  validateMatrices(m1, m2);
  validateOwnContext(he, m1, m2, result);
  const TTShape& s1 = m1.getShape();
  const TTShape& s2 = m2.getShape();
  const int nb1 = s1.getDim(2).getExternalSize();
  const int nb2 = s2.getDim(2).getExternalSize();
  // A single batch tile on the left is reused for every batch tile on the right. The reverse is
  // refused, since the result takes its batch dimension from the second operand.
  if (nb1 != 1 && nb1 != nb2)
    throw std::invalid_argument(
        "MatrixEvaluator::mult: the first operand must have 1 batch tile or "
        "as many as the second");

  TTShape resShape;
  resShape.addDim(s1.getDim(0));
  resShape.addDim(s2.getDim(1));
  resShape.addDim(s2.getDim(2));
  CTileTensor res(he, resShape);

  // Blocks of size 1 need no permutation: the transforms are identities.
  const bool permute = matrixSize > 1;
  std::vector<CTile> sigmaA;
  std::vector<CTile> tauB;
  {
    // Each tile is permuted once here and then reused: a left tile enters one product per block
    // column of the result, a right tile one per block row.
    TimerSectionGuard step("MatrixEvaluator::mult-step 1");
    const int n1 = s1.getNumUsedTiles();
    const int n2 = s2.getNumUsedTiles();
    sigmaA.reserve(n1);
    tauB.reserve(n2);
    for (int i = 0; i < n1; ++i) {
      sigmaA.emplace_back(he);
      if (permute)
        linearTransformBsgs(m1.getTileByFlatIndex(i), sigmaDiags,
                            sigmaCacheChainIndex, sigmaPtileCache,
                            sigmaA.back());
      else
        sigmaA.back() = m1.getTileByFlatIndex(i);
    }
    for (int i = 0; i < n2; ++i) {
      tauB.emplace_back(he);
      if (permute)
        linearTransformBsgs(m2.getTileByFlatIndex(i), tauDiags,
                            tauCacheChainIndex, tauPtileCache, tauB.back());
      else
        tauB.back() = m2.getTileByFlatIndex(i);
    }
  }

  const int rows = s1.getDim(0).getExternalSize();
  const int inner = s1.getDim(1).getExternalSize();
  const int cols = s2.getDim(1).getExternalSize();
  const int nb = std::max(nb1, nb2);
  for (int b = 0; b < nb; ++b) {
    const int b1 = nb1 < 2 ? 0 : b;
    const int b2 = nb2 < 2 ? 0 : b;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        CTile& target = res.getTileAt({r, c, b});
        bool empty = true;
        for (int t = 0; t < inner; ++t) {
          CTile prod(he);
          mult(sigmaA[m1.tileIndsToFlatInd({r, t, b1})],
               tauB[m2.tileIndsToFlatInd({t, c, b2})], prod);
          accumulate(target, empty, prod);
        }
      }
    }
  }
  res.internalSetPacked();
  // Assigned last, because s1 and s2 refer to the operands' own shapes and result may be one of
  // those operands.
  result = std::move(res);
}

// Expects sa already permuted by sigma and tb by tau; neither permutation is applied here, so
// plain blocks would give a wrong product.
void MatrixEvaluator::mult(const CTile& sa, const CTile& tb, CTile& out)
{
  validateOwnContext(he, sa, tb, out);
  multOneTile(sa, tb, out);
}

void MatrixEvaluator::multOneTile(const CTile& sa, const CTile& tb, CTile& out)
{
  TimerSectionGuard timer("MatrixEvaluator::multOneTile");
  const int d = matrixSize;
  CTile res = sa;
  // A block of size 1 is a plain slotwise product, and returning here avoids asking for a lower
  // chain index.
  if (d == 1) {
    res.multiply(tb);
    out = std::move(res);
    return;
  }
  CTile saLower = sa;
  saLower.setChainIndex(sa.getChainIndex() - 1);
  TimerSectionGuard steps("MatrixEvaluator::mult-steps 2-3");
  // This is the term for k = 0. For [a b; c d] times [e f; g h], sa is [a b; d c] and tb is [e h;
  // g f], so the slots start as ae, bh, dg, cf; k = 1 adds bg, af, ce, dh and completes the
  // product.
  res.multiply(tb);
  for (int k = 1; k < d; ++k) {
    CTile tmp(he);
    linearTransformPhi(sa, saLower, k, tmp);
    CTile tbk = tb;
    // Moves the rows of tb up by k with wrap-around. Whole rows wrap with the rotation itself, so
    // no mask is needed, unlike the column shift of sa.
    tbk.rotate(k * d * numDuplicates);
    tmp.multiply(tbk);
    res.add(tmp);
  }
  out = std::move(res);
}

void MatrixEvaluator::transpose(const CTile& in, CTile& out)
{
  validateOwnContext(he, in, out);
  TimerSectionGuard timer("MatrixEvaluator::transposeOneTile");
  // Checked before the shortcut for size 1, so an evaluator built without the transpose masks
  // fails for every block size.
  always_assert(transposeDiags.size() != 0);
  if (matrixSize == 1) {
    out = in;
    return;
  }
  linearTransformBsgs(in, transposeDiags, transposeCacheChainIndex,
                      transposePtileCache, out);
}

void MatrixEvaluator::transpose(const CTileTensor& m, CTileTensor& result)
{
  const TTShape& shape = m.getShape();
  always_assert(shape.getNumDims() == 3);
  validateOwnContext(he, m, result);
  TTShape resShape;
  resShape.addDim(shape.getDim(1));
  resShape.addDim(shape.getDim(0));
  resShape.addDim(shape.getDim(2));
  CTileTensor res(he, resShape);
  const int rows = shape.getDim(0).getExternalSize();
  const int cols = shape.getDim(1).getExternalSize();
  const int nb = shape.getDim(2).getExternalSize();
  // Transposing the whole matrix takes two moves: each tile is transposed inside, and it is stored
  // at the mirrored block position, so tile (0, 2) ends up at (2, 0). The batch index is
  // unchanged.
  for (int b = 0; b < nb; ++b)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        transpose(m.getTileByFlatIndex(m.tileIndsToFlatInd({r, c, b})),
                  res.getTileAt({c, r, b}));
  res.internalSetPacked();
  result = std::move(res);
}

} // namespace kestrova
