// Tests of one FFT layer on the mockup backend: diagonal access, the product
// of two layers against dense matrices, encoding, the layer record, the
// rotation plan and the evaluation on a ciphertext against the layer formula.

#include <gtest/gtest.h>

#include <omp.h>

#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/bootstrap/seal/FFTLayer.h"
#include "support/BootstrapLinearSupport.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

// A layer with the given diagonals, each filled by the seed.
FFTLayer randomLayer(const SealBootstrapUtils& u, const std::vector<int>& rots, unsigned seed)
{
  FFTLayer l(u);
  // The rotation is added to the seed so that the diagonals differ from each other: with seed 7,
  // rotation 3 is filled from seed 10.
  for (int r : rots)
    l.getCoefsForRot(r) = randomComplex(u.numSlots, seed + static_cast<unsigned>(r));
  return l;
}

// The dense n x n matrix of a layer: element (i, (i + r) mod n) += c_r[i].
std::vector<std::vector<cplx>> denseOf(const FFTLayer& l, int n)
{
  std::vector<std::vector<cplx>> m(n, std::vector<cplx>(n));
  // Columns wrap, so rotation n - 1 is the diagonal just below the main one: for n = 16, r = 15, i
  // = 3 the element lands in column 2.
  for (const auto& [r, c] : l.coefs)
    for (int i = 0; i < n; ++i)
      m[i][(i + r) % n] += c[i];
  return m;
}

// A layer whose encoded diagonals are given, plan not built.
FFTLayer encodedLayer(const SealBootstrapUtils& u, const std::vector<int>& rots)
{
  FFTLayer l = randomLayer(u, rots, 7);
  l.encodeLayer(-1, u.he.getDefaultScale());
  return l;
}

// The plan is printed to std::cout, so it is captured and compared as text, one line for each
// target in ascending order.
std::string planOf(FFTLayer& l)
{
  CoutCapture out;
  l.printDependencyDAG();
  return out.str();
}

} // namespace

TEST(FFTLayerTest, DiagonalsAreTakenModuloTheSlotCount)
{
  MockupBootstrap mb(16, uncachedConfig());
  FFTLayer l(*mb.utils);
  EXPECT_EQ(l.numSlots, 16);
  // Negative rotations wrap as well: -1 modulo 16 is 15, so both names must give the same vector
  // and not two diagonals.
  std::vector<cplx>& minusOne = l.getCoefsForRot(-1);
  minusOne[3] = 5.0;
  EXPECT_EQ(&l.getCoefsForRot(15), &minusOne);
  EXPECT_EQ(l.getCoefsForRot(15)[3], cplx(5.0));
  EXPECT_EQ(&l.getCoefsForRot(16), &l.getCoefsForRot(0));
  // Four different arguments were used so far, but they stand for two diagonals, 15 and 0.
  EXPECT_EQ(l.coefs.size(), 2u);
  // A new diagonal is n zeros; earlier references stay valid.
  for (int r = 1; r < 15; ++r)
    EXPECT_EQ(l.getCoefsForRot(r), std::vector<cplx>(16));
  EXPECT_EQ(minusOne[3], cplx(5.0));
}

TEST(FFTLayerTest, MergeOfOnesWithItself)
{
  struct Case
  {
    int n;
    std::map<int, double> expected;
  };
  // Rotations of the two layers add up modulo n, and products that meet on one rotation are
  // summed. {0, 1} with itself gives 0, 1, 1, 2, hence the 2 at rotation 1. For n = 2 the last sum
  // wraps to 0, so both rotations hold 2.
  for (const Case& c : {Case{2, {{0, 2}, {1, 2}}}, Case{4, {{0, 1}, {1, 2}, {2, 1}}},
                        Case{16, {{0, 1}, {1, 2}, {2, 1}}}}) {
    MockupBootstrap mb(c.n, uncachedConfig(false, false));
    FFTLayer l(*mb.utils);
    l.getCoefsForRot(0).assign(c.n, 1.0);
    l.getCoefsForRot(1).assign(c.n, 1.0);
    FFTLayer res(*mb.utils);
    // The layer is both operands here and must still have its two diagonals afterwards.
    l.mergeWith(l, res);
    ASSERT_EQ(res.coefs.size(), c.expected.size()) << c.n;
    for (const auto& [r, v] : c.expected)
      EXPECT_EQ(res.coefs.at(r), std::vector<cplx>(c.n, v)) << c.n << " rotation " << r;
    EXPECT_EQ(l.coefs.size(), 2u);
  }
}

TEST(FFTLayerTest, MergeIsTheMatrixProduct)
{
  MockupBootstrap mb(16, uncachedConfig());
  const int n = 16;
  struct Case
  {
    std::vector<int> a, b;
  };
  for (const Case& c : {Case{{0}, {0}}, Case{{0, 1, 15}, {0, 2, 14}}, Case{{3, 8}, {5, 9, 13}},
                        Case{{0, 4, 8, 12}, {0, 1, 2, 3, 13, 14, 15}}, Case{{1}, {}}}) {
    FFTLayer a = randomLayer(*mb.utils, c.a, 1);
    FFTLayer b = randomLayer(*mb.utils, c.b, 100);
    FFTLayer res(*mb.utils);
    res.getCoefsForRot(5)[0] = 9.0; // replaced by the merge
    a.mergeWith(b, res);
    // With no diagonals in b the product is empty, so even the entry placed at rotation 5 has to
    // be gone.
    if (c.b.empty()) {
      EXPECT_TRUE(res.coefs.empty());
      continue;
    }
    // Applying a first and b second is the matrix B * A.
    auto A = denseOf(a, n), B = denseOf(b, n), R = denseOf(res, n);
    double worst = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        // For rotations p of a and q of b, slot i of the product diagonal (p + q) mod n gets
        // b_q[i] * a_p[(i + q) mod n]. With p = 15 and q = 2 this is rotation 1, and a is read two
        // slots further on. Swapping the operands would shift the wrong factor.
        cplx s = 0;
        for (int k = 0; k < n; ++k)
          s += B[i][k] * A[k][j];
        worst = std::max(worst, std::abs(s - R[i][j]));
      }
    EXPECT_LT(worst, 1e-12);
    // Merging into one of the operands gives the same diagonals.
    FFTLayer inPlace(a);
    // The left operand is also the target, so mergeWith must finish reading its diagonals before
    // it replaces them.
    inPlace.mergeWith(b, inPlace);
    EXPECT_EQ(inPlace.coefs, res.coefs);
  }
  // Two rotation-0 layers multiply element by element.
  FFTLayer a = randomLayer(*mb.utils, {0}, 3), b = randomLayer(*mb.utils, {0}, 4), r(*mb.utils);
  a.mergeWith(b, r);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(r.coefs.at(0)[i], b.coefs.at(0)[i] * a.coefs.at(0)[i]);
}

TEST(FFTLayerTest, EncodesEveryDiagonalAndKeepsThem)
{
  MockupBootstrap mb(16, uncachedConfig());
  FFTLayer l = randomLayer(*mb.utils, {0, 3, 11}, 5);
  double scale = 1 << 20;
  l.encodeLayer(7, scale);
  ASSERT_EQ(l.encodedCoefs.size(), 3u);
  // Encoding fills encodedCoefs beside the plain diagonals and does not consume them, so the plain
  // values stay available for comparison.
  EXPECT_EQ(l.coefs.size(), 3u);
  Encoder enc(*mb.he);
  for (const auto& [r, p] : l.encodedCoefs) {
    EXPECT_EQ(p.getChainIndex(), 7);
    EXPECT_EQ(p.getScale(), scale);
    EXPECT_LT(maxDiff(enc.decodeComplex(p), l.coefs.at(r)), 1e-12) << r;
  }
  // Without diagonals, nothing is encoded.
  FFTLayer empty(*mb.utils);
  empty.encodeLayer(7, scale);
  EXPECT_TRUE(empty.encodedCoefs.empty());
}

TEST(FFTLayerTest, RecordsRoundTripAndBadRecordsAreRefused)
{
  MockupBootstrap mb(16, uncachedConfig());
  // A second context with the same slot count receives the record, so loading cannot depend on the
  // objects that wrote it.
  MockupBootstrap other(16, uncachedConfig());
  FFTLayer l = encodedLayer(*mb.utils, {0, 1, 2, 3, 13, 14, 15});
  std::stringstream s;
  l.storeEncodedLayerToFile(s);
  FFTLayer fresh(*other.utils);
  fresh.loadEncodedLayerFromFile(s);
  // Loading must consume exactly the bytes that were stored, because another record may follow in
  // the same stream.
  EXPECT_EQ(s.peek(), EOF);
  Encoder enc(*mb.he), enc2(*other.he);
  ASSERT_EQ(fresh.encodedCoefs.size(), l.encodedCoefs.size());
  // The two maps are walked in step, which works because both hold the same rotations in the same
  // order.
  auto it = fresh.encodedCoefs.begin();
  for (const auto& [r, p] : l.encodedCoefs) {
    EXPECT_EQ(it->first, r);
    EXPECT_EQ(maxDiff(enc2.decodeComplex(it->second), enc.decodeComplex(p)), 0) << r;
    ++it;
  }
  EXPECT_TRUE(fresh.coefs.empty());

  // A count of 0 is an empty layer of exactly four bytes.
  std::stringstream zero;
  BinIoUtils::writeInt32(zero, 0);
  zero << "rest";
  // This layer still holds the seven rotations loaded above, so an empty record has to clear them
  // and leave the following bytes unread.
  fresh.loadEncodedLayerFromFile(zero);
  EXPECT_TRUE(fresh.encodedCoefs.empty());
  std::string rest;
  zero >> rest;
  EXPECT_EQ(rest, "rest");

  // Counts above n and rotations outside [0, n) are refused; the layer keeps
  // what it held.
  FFTLayer keep = encodedLayer(*mb.utils, {0, 5});
  // Builds a record of a count, a rotation and one real encoded diagonal. The body is valid, so a
  // refusal comes from the header values: with n = 16, the count 17 and the rotations 16 and -1
  // are just out of range.
  auto record = [&](int count, int rotation) {
    std::stringstream r;
    BinIoUtils::writeInt32(r, count);
    BinIoUtils::writeInt32(r, rotation);
    l.encodedCoefs.begin()->second.save(r);
    return r.str();
  };
  for (auto [count, rotation] : {std::pair{17, 0}, std::pair{1, 16}, std::pair{1, -1}}) {
    std::istringstream in(record(count, rotation));
    EXPECT_THROW(keep.loadEncodedLayerFromFile(in), std::runtime_error) << count << " " << rotation;
    EXPECT_EQ(keep.encodedCoefs.size(), 2u);
  }
  // A truncated record fails and keeps the layer too.
  std::string whole = record(1, 3);
  // The header is valid and the cut falls inside the encoded diagonal, so the failure comes late
  // in the load. The old layer must survive, which means new data may replace it only after a
  // complete read.
  std::istringstream cut(whole.substr(0, whole.size() - 10));
  // Without these flags a short read would just set the stream's state; with them it throws.
  cut.exceptions(std::ios_base::failbit | std::ios_base::badbit);
  EXPECT_ANY_THROW(keep.loadEncodedLayerFromFile(cut));
  EXPECT_EQ(keep.encodedCoefs.count(5), 1u);
}

TEST(FFTLayerTest, DebugPrint)
{
  MockupBootstrap mb(4, uncachedConfig());
  FFTLayer l(*mb.utils);
  l.getCoefsForRot(1) = {1.0, cplx(0, 2), 0.0, -1.0};
  std::ostringstream none;
  // The header counts encoded diagonals, so it says 0 although rotation 1 already has plain
  // values. Level 1 adds the rotation names and level 2 the decoded values.
  l.debugPrint("x", 0, none);
  EXPECT_EQ(none.str(), "Layer x with 0 rotations\n");
  l.encodeLayer(-1, 1 << 20);
  std::ostringstream names, values;
  l.debugPrint("x", 1, names);
  EXPECT_EQ(names.str(), "Layer x with 1 rotations\nrotation 1\n");
  l.debugPrint("y", 2, values);
  EXPECT_EQ(values.str(),
            "Layer y with 1 rotations\nrotation 1 coefs = (1,0), (0,2), (0,0), (-1,0)\n");
}

TEST(FFTLayerTest, RotationPlans)
{
  struct Case
  {
    int n;
    std::vector<int> rots;
    std::string plan;
  };
  // Each target is reached from a rotation already in the plan by plus or minus a power of two,
  // modulo n. In the second case 3 comes from 4 by -1, and 4 from 0 by 4. Rotation 15 of 16 is one
  // step of -1, not a chain of 1, 2, 4 and 8.
  std::vector<Case> cases = {
      {16, {0, 1, 2, 3, 6},
       "[0]: from 0 by 0\n[1]: from 0 by 1\n[2]: from 0 by 2\n[3]: from 2 by 1\n[6]: from 2 by 4\n"},
      {16, {0, 1, 3, 4, 6},
       "[0]: from 0 by 0\n[1]: from 0 by 1\n[3]: from 4 by -1\n[4]: from 0 by 4\n[6]: from 4 by 2\n"},
      {16, {0, 15}, "[0]: from 0 by 0\n[15]: from 0 by -1\n"},
      {8, {0, 1, 2, 3, 7},
       "[0]: from 0 by 0\n[1]: from 0 by 1\n[2]: from 0 by 2\n[3]: from 1 by 2\n[7]: from 0 by -1\n"},
      {16, {0}, "[0]: from 0 by 0\n"},
      // On an equal step the plus candidate, found first, stays.
      {16, {0, 8}, "[0]: from 0 by 0\n[8]: from 0 by 8\n"},
      // A plan always starts at rotation 0, encoded or not.
      {16, {4, 5}, "[0]: from 0 by 0\n[4]: from 0 by 4\n[5]: from 4 by 1\n"},
  };
  for (const Case& c : cases) {
    MockupBootstrap mb(c.n, uncachedConfig());
    FFTLayer l = encodedLayer(*mb.utils, c.rots);
    l.createRotationDependencyMap();
    EXPECT_EQ(planOf(l), c.plan) << c.n;
    // Levels count the steps from rotation 0, which is alone at level 0.
    for (const auto& [t, level] : l.rotationLevel)
      EXPECT_EQ(level == 0, t == 0);
    // A second build changes nothing.
    l.encodedCoefs.erase(l.encodedCoefs.begin());
    l.createRotationDependencyMap();
    EXPECT_EQ(planOf(l), c.plan) << c.n;
  }
}

TEST(FFTLayerTest, UnreachableAndNegativeRotations)
{
  MockupBootstrap mb(16, uncachedConfig());
  FFTLayer l = encodedLayer(*mb.utils, {0, 3});
  // 3 = 1 + 2 needs a step through a rotation that is not in the layer.
  CoutCapture out;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { l.createRotationDependencyMap(); }),
            "unreachable rotations");
  // The total of 2 includes rotation 0, which is reachable without any step.
  EXPECT_EQ(out.str(), "1 unreachable rotations in layer out of 2\n");

  FFTLayer neg = encodedLayer(*mb.utils, {0});
  // The entry is put straight into the map because getCoefsForRot would wrap -2 to 14 and hide the
  // negative key.
  neg.encodedCoefs.emplace(-2, neg.encodedCoefs.at(0));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { neg.createRotationDependencyMap(); }),
            "expecting positive rotations and got -2");
}

TEST(FFTLayerTest, EvaluationAppliesTheLayerWithAnyThreadCount)
{
  const int n = 64;
  MockupBootstrap mb(n, uncachedConfig());
  Encoder enc(*mb.he);
  std::vector<cplx> x = randomComplex(n, 11);
  struct Case
  {
    std::vector<int> rots;
  };
  // The layers cover rotation 0 alone, neighbours on both sides of 0, a regular stride of 8, and
  // an irregular set that needs two steps, such as 17 = 16 + 1.
  for (const Case& c : {Case{{0}}, Case{{0, 1, 2, 3, 61, 62, 63}}, Case{{0, 8, 16, 24, 32, 40, 48, 56}},
                        Case{{0, 1, 4, 5, 16, 17, 32, 33, 63}}}) {
    FFTLayer l = randomLayer(*mb.utils, c.rots, 21);
    l.encodeLayer(-1, mb.he->getDefaultScale());
    l.createRotationDependencyMap();
    // The reference result comes from the plain diagonals, so it uses neither the encoded ones nor
    // the rotation plan.
    std::vector<cplx> expected = applyLayer(l, x);
    std::vector<std::vector<cplx>> results;
    int maxThreads = omp_get_max_threads();
    for (int threads : {1, maxThreads, 5}) {
      omp_set_num_threads(threads);
      CTile ct(*mb.he);
      enc.encodeEncrypt(ct, x, -1);
      int ci = ct.getChainIndex();
      l.processCiphertextByLayer(ct);
      // The layer multiplies by plaintexts but must leave the chain index alone; a rescale inside
      // it would change the index.
      EXPECT_EQ(ct.getChainIndex(), ci);
      results.push_back(enc.decryptDecodeComplex(ct));
    }
    omp_set_num_threads(maxThreads);
    EXPECT_LT(maxDiff(results[0], expected), 1e-9);
    // Exact equality is intended: floating-point sums depend on the order of addition, so the
    // terms must be added in an order that does not vary with the thread count.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
  }
}

TEST(FFTLayerTest, AllRotationsFollowThePlan)
{
  const int n = 16;
  MockupBootstrap mb(n, uncachedConfig());
  FFTLayer l = encodedLayer(*mb.utils, {0, 1, 2, 3, 6, 15});
  l.createRotationDependencyMap();
  Encoder enc(*mb.he);
  std::vector<cplx> x = randomComplex(n, 2);
  CTile ct(*mb.he);
  enc.encodeEncrypt(ct, x, -1);
  // Results are indexed by rotation, so the vector needs n entries, and those outside the plan
  // stay null.
  std::vector<std::shared_ptr<CTile>> results(n);
  l.getAllRotationsOf(ct, results);
  for (int t = 0; t < n; ++t) {
    if (!l.rotationSource.count(t)) {
      EXPECT_EQ(results[t], nullptr) << t;
      continue;
    }
    ASSERT_NE(results[t], nullptr) << t;
    // Rotation t brings slot (i + t) mod n to slot i: for t = 6, slot 12 receives x[2]. The
    // comparison is exact even for 6, which takes two steps, 0 to 2 to 6.
    std::vector<cplx> out = enc.decryptDecodeComplex(*results[t]);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(out[i], x[(i + t) % n]) << t << " " << i;
  }
}

TEST(FFTLayerTest, EmptyLayerAndVerboseProgress)
{
  MockupBootstrap mb(16, uncachedConfig());
  FFTLayer empty(*mb.utils);
  CTile ct(*mb.he);
  Encoder(*mb.he).encodeEncrypt(ct, 1.0, -1);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { empty.processCiphertextByLayer(ct); }),
            "empty layer");

  // 600 rotations count down by 256 while verbose.
  BootstrapConfig config = uncachedConfig();
  config.verbose = VERBOSITY_LOW;
  std::unique_ptr<MockupBootstrap> big;
  {
    // The verbose set-up prints messages of its own, which are kept out of the text examined
    // later.
    CoutCapture quiet;
    big = std::make_unique<MockupBootstrap>(1024, config);
  }
  FFTLayer l(*big->utils);
  // All of 0 to 599 are reachable, since clearing one set bit of a rotation gives a smaller one
  // that is also in the layer. A single nonzero slot is enough because only the progress text is
  // checked.
  for (int r = 0; r < 600; ++r)
    l.getCoefsForRot(r)[0] = 1.0;
  l.encodeLayer(-1, big->he->getDefaultScale());
  CTile x(*big->he);
  Encoder(*big->he).encodeEncrypt(x, 1.0, -1);
  CoutCapture out;
  l.createRotationDependencyMap();
  l.processCiphertextByLayer(x);
  std::string text = out.str();
  EXPECT_TRUE(HasSubstr(text, "creating dependency DAG\ndone creating dependency DAG\n"));
  EXPECT_TRUE(HasSubstr(text, "getAllRotationsOf:\nmax number of threads = "));
  // Of the counts below 600, the multiples of 256 are 512, 256 and 0, and they must appear in
  // falling order with nothing printed between them.
  EXPECT_TRUE(HasSubstr(text, "512 256 0 "));
  EXPECT_TRUE(HasSubstr(text, "done creating rotations\n"));
}
