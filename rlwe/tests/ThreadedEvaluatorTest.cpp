// The evaluator's operations on one ciphertext split their rows over threads outside a parallel region:
// the words they produce must not depend on the thread count, nor on being called inside a parallel region.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/Encryptor.h"
#include "rlwe/GaloisTool.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/Parallel.h"

#include "CkksTestParams.h"
#include "FakeMachine.h"
#include "SecondThread.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kestrova::rlwe;
using kestrova::rlwe::testsupport::ckksParms;
using kestrova::rlwe::testsupport::SecondThread;

namespace {

// Every word of every result of one run, with the operation's name.
using Words = std::vector<std::pair<std::string, std::vector<std::uint64_t>>>;

std::vector<std::uint64_t> wordsOf(const Ciphertext& c)
{
  return std::vector<std::uint64_t>(c.data(), c.data() + c.data_size());
}

struct RingSetup
{
  const char* name;
  std::size_t n;
  std::vector<int> bits;
  std::size_t special; // 0: the classic context (one special prime, digits of one prime, no hybrid)
  std::size_t digits;
  std::uint64_t plainModulus; // for the evaluator's t-corrected key switch (hybrid only)
};

// The keys and inputs of one setup, made once (the words compared come from the same keys and inputs).
struct Fixture
{
  explicit Fixture(const RingSetup& s)
    : ctx(s.special == 0 ? Context(ckksParms(s.n, s.bits), true, sec_level_type::none)
                         : Context(ckksParms(s.n, s.bits), sec_level_type::none, s.special, s.digits)),
      keygen(ctx)
  {
    keygen.create_relin_keys(rk);
    keygen.create_galois_keys_from_steps({1, -5, 0}, gk);
    PublicKey pk;
    keygen.create_public_key(pk);
    CKKSEncoder encoder(ctx);
    Encryptor encryptor(ctx, pk);
    std::mt19937_64 rng(s.n + s.digits);
    std::uniform_real_distribution<double> dist(-1, 1);
    std::vector<double> x(s.n / 2), y(s.n / 2);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = dist(rng);
      y[i] = dist(rng);
    }
    Plaintext p;
    encoder.encode(x, ctx.first_parms_id(), std::pow(2.0, 40), p);
    encryptor.encrypt(p, cx);
    encoder.encode(y, ctx.first_parms_id(), std::pow(2.0, 40), p);
    encryptor.encrypt(p, cy);
  }

  Context ctx;
  KeyGenerator keygen;
  RelinKeys rk;
  GaloisKeys gk;
  Ciphertext cx, cy;
};

// Every operation that splits its rows, at the first data level and one below, with their words.
Words runAll(const Fixture& f, const RingSetup& s)
{
  Evaluator evaluator = s.plainModulus != 0 ? Evaluator(f.ctx, s.plainModulus) : Evaluator(f.ctx);
  Words out;
  Ciphertext x = f.cx, y = f.cy;
  for (int level = 0; level < 2; ++level) {
    const std::string at = " at level " + std::to_string(level);
    Ciphertext product, relinearized, t;
    evaluator.multiply(x, y, product);
    out.emplace_back("product" + at, wordsOf(product));
    Ciphertext unitScale = y; // the words of y at scale 1, so that the scale of a product of three stays in bounds
    unitScale.scale() = 1.0;
    evaluator.multiply(product, unitScale, t);
    out.emplace_back("product of sizes 3 and 2" + at, wordsOf(t));
    evaluator.add(x, f.cx.parms_id() == x.parms_id() ? f.cx : x, t);
    out.emplace_back("add" + at, wordsOf(t));
    evaluator.negate(x, t);
    out.emplace_back("negate" + at, wordsOf(t));
    // A plaintext whose words are those of y's first polynomial.
    Plaintext plain;
    plain.resize(y.poly_words());
    std::copy(y.data(0), y.data(0) + y.poly_words(), plain.data());
    plain.parms_id() = y.parms_id();
    plain.scale() = 1.0;
    evaluator.multiply_plain(x, plain, t);
    out.emplace_back("multiply_plain" + at, wordsOf(t));
    plain.scale() = x.scale();
    evaluator.add_plain(x, plain, t);
    out.emplace_back("add_plain" + at, wordsOf(t));
    evaluator.relinearize(product, f.rk, relinearized);
    out.emplace_back("relinearize" + at, wordsOf(relinearized));
    evaluator.sub(product, relinearized, t);
    out.emplace_back("sub of sizes 3 and 2" + at, wordsOf(t));
    evaluator.rotate_vector(x, 1, f.gk, t);
    out.emplace_back("rotate by 1" + at, wordsOf(t));
    evaluator.rotate_vector(x, -5, f.gk, t);
    out.emplace_back("rotate by -5" + at, wordsOf(t));
    evaluator.complex_conjugate(x, f.gk, t);
    out.emplace_back("conjugate" + at, wordsOf(t));
    // Rescales of three and of two polynomials.
    evaluator.rescale_to_next(product, t);
    out.emplace_back("rescale of size 3" + at, wordsOf(t));
    evaluator.rescale_to_next(relinearized, t);
    out.emplace_back("rescale" + at, wordsOf(t));
    t = x;
    evaluator.transform_from_ntt_inplace(t);
    out.emplace_back("inverse NTT" + at, wordsOf(t));
    evaluator.transform_to_ntt_inplace(t);
    out.emplace_back("NTT" + at, wordsOf(t));
    x = relinearized;
    evaluator.rescale_to_next_inplace(x);
    evaluator.mod_switch_to_next_inplace(y);
  }
  for (bool centred : {false, true}) {
    Ciphertext low = f.cx;
    evaluator.mod_switch_to_inplace(low, f.ctx.last_parms_id());
    evaluator.mod_raise_inplace(low, f.ctx.first_parms_id(), centred);
    out.emplace_back(centred ? "centred mod raise" : "mod raise", wordsOf(low));
  }
  return out;
}

void expectSameWords(const Words& expected, const Words& got, const std::string& where)
{
  ASSERT_EQ(expected.size(), got.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(expected[i].first, got[i].first);
    EXPECT_TRUE(expected[i].second == got[i].second) << expected[i].first << ", " << where;
  }
}

} // namespace

TEST(ThreadedEvaluatorTest, ParallelRowsRunsEveryItemAndRethrowsTheFirstFailure)
{
  const int saved = omp_get_max_threads();
  for (int threads : {1, 2, 5}) {
    omp_set_num_threads(threads);
    // Every item once, on one thread per item.
    std::vector<int> seen(37, 0);
    detail::parallelRows(seen.size(), [&](std::size_t i) { seen[i] += 1; });
    EXPECT_EQ(seen, std::vector<int>(37, 1)) << threads << " threads";
    // A failure leaves the loop as the body's own exception, after the loop (no terminate).
    try {
      detail::parallelRows(64, [&](std::size_t i) {
        if (i == 17)
          throw std::invalid_argument("row 17 failed");
      });
      ADD_FAILURE() << "no exception at " << threads << " threads";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "row 17 failed");
    }
  }
  // Inside a parallel region the loop runs on the calling thread alone, in order.
  omp_set_num_threads(4);
  std::vector<int> order[2];
  std::vector<int> teamThreads(2, 0);
#pragma omp parallel for num_threads(2)
  for (int part = 0; part < 2; ++part) {
    EXPECT_EQ(detail::rowThreads(100), 1);
    const int me = omp_get_thread_num();
    detail::parallelRows(20, [&](std::size_t i) {
      order[part].push_back(static_cast<int>(i));
      if (omp_get_thread_num() != me)
        teamThreads[static_cast<std::size_t>(part)] = 1;
    });
  }
  for (int part = 0; part < 2; ++part) {
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
      expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order[part], expected);
    EXPECT_EQ(teamThreads[static_cast<std::size_t>(part)], 0);
  }
  omp_set_num_threads(saved);
}

TEST(ThreadedEvaluatorTest, SameWordsAtEveryThreadCount)
{
  const std::vector<RingSetup> setups = {
      {"classic, 4096", 4096, {50, 40, 40, 40, 40, 60}, 0, 0, 0},
      {"digits of one prime, one special prime, 2048", 2048, {50, 40, 40, 40, 60}, 1, 4, 0},
      {"3 digits, 2 special primes, 4096", 4096, {50, 40, 40, 40, 40, 40, 60, 60}, 2, 3, 0},
      {"2 digits, 3 special primes, mixed prime sizes, 8192", 8192, {55, 40, 45, 52, 40, 60, 60, 60}, 3, 2, 0},
      {"one digit, 2 special primes, 2048", 2048, {50, 40, 40, 60, 60}, 2, 1, 0},
      {"t-corrected, 2 digits, 2 special primes, 2048", 2048, {50, 40, 40, 40, 60, 60}, 2, 2, 65537},
  };
  const int saved = omp_get_max_threads();
  // Eight CPUs whatever the machine, and every row loop on as many threads as it may take.
  const testsupport::FakeMachine machine(8);
  for (const RingSetup& s : setups) {
    SCOPED_TRACE(s.name);
    const Fixture f(s);
    omp_set_num_threads(1);
    const Words one = runAll(f, s);
    omp_set_num_threads(8);
    for (int threads : {2, 3, 7, 8}) {
      setThreadCount(threads);
      expectSameWords(one, runAll(f, s), std::to_string(threads) + " threads");
    }
    setThreadCount(0);
    const std::uint64_t teams = detail::teamsStarted();
    runAll(f, s);
    EXPECT_GT(detail::teamsStarted(), teams) << "the operations ran on one thread";
    // Called side by side from a parallel region: each call on its own thread.
    omp_set_num_threads(4);
    Words inside[2];
    std::string failures[2];
#pragma omp parallel for num_threads(2)
    for (int part = 0; part < 2; ++part) {
      try {
        inside[part] = runAll(f, s);
      } catch (const std::exception& e) {
        failures[part] = e.what();
      }
    }
    ASSERT_EQ(failures[0] + failures[1], "");
    expectSameWords(one, inside[0], "inside a parallel region");
    expectSameWords(one, inside[1], "inside a parallel region");
  }
  omp_set_num_threads(saved);
}

TEST(ThreadedEvaluatorTest, PlainProductIntoAnotherCiphertextGivesTheInPlaceWords)
{
  const RingSetup s{"3 digits, 2 special primes, 4096", 4096, {50, 40, 40, 40, 40, 40, 60, 60}, 2, 3, 0};
  const Fixture f(s);
  Evaluator evaluator(f.ctx);
  Plaintext plain;
  plain.resize(f.cy.poly_words());
  std::copy(f.cy.data(1), f.cy.data(1) + f.cy.poly_words(), plain.data());
  plain.parms_id() = f.cy.parms_id();
  plain.scale() = 1.0;
  Ciphertext expected = f.cx;
  evaluator.multiply_plain_inplace(expected, plain);
  Ciphertext lower = f.cy;
  evaluator.mod_switch_to_next_inplace(lower);
  Ciphertext product;
  evaluator.multiply(f.cx, f.cy, product);
  // Destinations: empty, of the same shape (storage reused), at another level, of another size, the operand.
  for (const Ciphertext& start : {Ciphertext(), f.cy, lower, product, f.cx}) {
    Ciphertext d = start;
    if (&start == &f.cx)
      evaluator.multiply_plain(d, plain, d);
    else
      evaluator.multiply_plain(f.cx, plain, d);
    EXPECT_EQ(wordsOf(d), wordsOf(expected));
    EXPECT_EQ(d.parms_id(), expected.parms_id());
    EXPECT_EQ(d.size(), 2u);
    EXPECT_TRUE(d.is_ntt_form());
    EXPECT_EQ(d.scale(), expected.scale());
  }
  // A refused product leaves the destination as it was.
  Ciphertext d = lower;
  plain.scale() = std::pow(2.0, 400);
  EXPECT_THROW(evaluator.multiply_plain(f.cx, plain, d), std::invalid_argument);
  plain.scale() = 1.0;
  EXPECT_THROW(evaluator.multiply_plain(lower, plain, d), std::invalid_argument);
  EXPECT_EQ(wordsOf(d), wordsOf(lower));
  EXPECT_EQ(d.parms_id(), lower.parms_id());
}

TEST(ThreadedEvaluatorTest, ALoopWhileAnotherThreadsTeamRunsTakesOnlyWhatItLeaves)
{
  // Three threads in all. Thread a holds a team of two (its first item waits); meanwhile thread b's loop
  // has one helper left to take.
  const testsupport::FakeMachine machine(3);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(8);
  // The threads that ran a loop's items; with waitForASecond each item waits for a second thread, so that a
  // loop that took a helper shows it however loaded the machine is (see SecondThread).
  auto threadsOf = [](std::size_t count, bool waitForASecond) {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    SecondThread second;
    detail::LoopCost cost{1000000};
    detail::runLoop(count, cost, [&](std::size_t) {
      if (waitForASecond)
        second.arrive();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(mutex);
      ids.insert(std::this_thread::get_id());
    });
    return ids.size();
  };
  std::promise<void> aInside, bDone;
  std::shared_future<void> bDoneFuture = bDone.get_future().share();
  std::size_t aTeam = 0;
  std::thread a([&] {
    detail::LoopCost cost{1000000};
    detail::Team team(2, cost);
    aTeam = static_cast<std::size_t>(team.threads());
    aInside.set_value();
    team.run(2, [&](std::size_t) { bDoneFuture.wait(); });
  });
  aInside.get_future().wait();
  std::size_t bTeam = 0, cTeam = 0;
  std::thread b([&] {
    bTeam = threadsOf(24, false);
    bDone.set_value();
  });
  b.join();
  a.join();
  EXPECT_EQ(aTeam, 2u);
  EXPECT_LE(bTeam, 2u);
  // With a's team released, the next loop may take every thread.
  std::thread c([&] { cTeam = threadsOf(24, true); });
  c.join();
  EXPECT_LE(cTeam, 3u);
  EXPECT_GT(cTeam, 1u);
  omp_set_num_threads(saved);
}

TEST(ThreadedEvaluatorTest, RotationIntoAnotherCiphertextGivesTheInPlaceWords)
{
  const RingSetup s{"3 digits, 2 special primes, 4096", 4096, {50, 40, 40, 40, 40, 40, 60, 60}, 2, 3, 0};
  const Fixture f(s);
  Evaluator evaluator(f.ctx);
  Ciphertext lower = f.cy;
  evaluator.mod_switch_to_next_inplace(lower);
  Ciphertext product;
  evaluator.multiply(f.cx, f.cy, product);
  const std::uint32_t conj = static_cast<std::uint32_t>(2 * s.n - 1);
  for (int steps : {1, -5}) {
    Ciphertext expected = f.cx;
    evaluator.rotate_vector_inplace(expected, steps, f.gk);
    Ciphertext expectedConj = f.cx;
    evaluator.complex_conjugate_inplace(expectedConj, f.gk);
    // Destinations: empty, of the same shape (storage reused), at another level, of another size, the operand.
    for (const Ciphertext& start : {Ciphertext(), f.cy, lower, product, f.cx}) {
      Ciphertext d = start, e = start;
      if (&start == &f.cx) {
        evaluator.rotate_vector(d, steps, f.gk, d);
        evaluator.apply_galois(e, conj, f.gk, e);
      } else {
        evaluator.rotate_vector(f.cx, steps, f.gk, d);
        evaluator.apply_galois(f.cx, conj, f.gk, e);
      }
      EXPECT_EQ(wordsOf(d), wordsOf(expected)) << steps;
      EXPECT_EQ(wordsOf(e), wordsOf(expectedConj));
      for (const Ciphertext* c : {&d, &e}) {
        EXPECT_EQ(c->parms_id(), f.cx.parms_id());
        EXPECT_EQ(c->size(), 2u);
        EXPECT_TRUE(c->is_ntt_form());
        EXPECT_EQ(c->scale(), f.cx.scale());
      }
    }
  }
  // A refused rotation leaves the destination as it was: no key, a product of size 3, an element that is
  // not a Galois element, keys of another context.
  GaloisKeys none;
  Context other(ckksParms(4096, {50, 40, 40, 40, 40, 40, 60, 60}), sec_level_type::none, 2, 2);
  KeyGenerator otherKeys(other);
  GaloisKeys otherGk;
  otherKeys.create_galois_keys_from_steps({1}, otherGk);
  const std::uint32_t one = GaloisTool::get_elt_from_step(1, s.n);
  Ciphertext d = lower;
  EXPECT_THROW(evaluator.apply_galois(f.cx, GaloisTool::get_elt_from_step(3, s.n), f.gk, d), std::invalid_argument);
  EXPECT_THROW(evaluator.apply_galois(product, one, f.gk, d), std::invalid_argument);
  EXPECT_THROW(evaluator.apply_galois(f.cx, 2, f.gk, d), std::invalid_argument);
  EXPECT_ANY_THROW(evaluator.apply_galois(f.cx, one, otherGk, d));
  EXPECT_ANY_THROW(evaluator.rotate_vector(f.cx, 1, none, d));
  EXPECT_EQ(wordsOf(d), wordsOf(lower));
  EXPECT_EQ(d.parms_id(), lower.parms_id());
}
