/*
 * Checks that a seeded generator yields a reproducible byte stream, that copies of it advance one
 * shared position, and that threads drawing through copies split the stream among them. The
 * expected bytes come from a second generator built with the same seed, so the tests hold no
 * literal output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hebase/utils/PseudoRandomGenerator.h"

using namespace kestrova;

namespace {

// Takes the next n bytes of g and so moves its stream on: a second call returns the bytes that
// follow, not the same ones.
std::vector<std::uint8_t> draw(PseudoRandomGenerator& g, std::size_t n)
{
  std::vector<std::uint8_t> v(n);
  g.generate(v.data(), v.size());
  return v;
}

} // namespace

TEST(PseudoRandomGeneratorTest, SeedsDetermineStreams)
{
  PseudoRandomGenerator a({1, 2, 3, 4, 5, 6, 7, 8}), b({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(draw(a, 10000), draw(b, 10000));

  PseudoRandomGenerator five({5}), fiveZero({5, 0}), six({6});
  const auto s5 = draw(five, 256);
  EXPECT_EQ(s5, draw(fiveZero, 256)); // missing words are 0
  EXPECT_NE(s5, draw(six, 256));

  try {
    PseudoRandomGenerator tooLong({1, 2, 3, 4, 5, 6, 7, 8, 9});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "seed must be at most 8 elements long");
  }

  // Without a seed the two streams must differ.
  PseudoRandomGenerator sys1, sys2;
  EXPECT_NE(draw(sys1, 64), draw(sys2, 64));
}

TEST(PseudoRandomGeneratorTest, CopiesShareOneStream)
{
  PseudoRandomGenerator ref({9});
  const auto expected = draw(ref, 16);

  PseudoRandomGenerator g({9});
  PseudoRandomGenerator copy = g;
  std::vector<std::uint8_t> first(8);
  g.generate(first.data(), first.size());
  const std::uint64_t next = copy.generate(); // continues, does not repeat
  EXPECT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));
  std::uint64_t fromRef = 0;
  std::memcpy(&fromRef, expected.data() + 8, 8); // machine byte order
  EXPECT_EQ(next, fromRef);
}

TEST(PseudoRandomGeneratorTest, ConcurrentDrawsPartitionTheStream)
{
  PseudoRandomGenerator ref({42});
  // Four threads times 1000 words times 8 bytes: the 32000 bytes that the threads below use up
  // between them.
  const auto whole = draw(ref, 4 * 1000 * 8);
  // Thread scheduling decides who gets which word, so order is ignored; a multiset still counts
  // repeated values.
  std::multiset<std::uint64_t> expected;
  for (std::size_t i = 0; i < whole.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, whole.data() + i, 8);
    expected.insert(w);
  }

  PseudoRandomGenerator shared({42});
  // Sized before the threads start, so each thread appends only to its own inner vector and needs
  // no lock.
  std::vector<std::vector<std::uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      PseudoRandomGenerator mine = shared; // a copy draws from the same stream
      for (int i = 0; i < 1000; ++i)
        got[t].push_back(mine.generate());
    });
  for (auto& th : threads)
    th.join();
  std::multiset<std::uint64_t> actual;
  for (const auto& v : got)
    actual.insert(v.begin(), v.end());
  EXPECT_EQ(actual, expected); // every word drawn exactly once, none lost or repeated
}
