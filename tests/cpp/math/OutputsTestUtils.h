// What the arguments of a call hold, to tell whether the call changed them:
// shared by the tests of calls that write to their arguments.

#ifndef KESTROVA_TESTS_MATH_OUTPUTSTESTUTILS_H_
#define KESTROVA_TESTS_MATH_OUTPUTSTESTUTILS_H_

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace kestrova {
namespace outputstest {

/// What a set of arguments holds: the shape of every tensor, the size of
/// every list and the context id of every tile as text, and every tile's
/// slots followed by its chain index (nothing for an empty tile).
struct Snapshot
{
  std::vector<std::string> layout;
  std::vector<std::vector<double>> tiles;

  Snapshot& add(const CTile& t)
  {
    layout.push_back("tile of context " + std::to_string(t.getContextId()));
    std::vector<double> v;
    if (!t.isEmpty()) {
      v = Encoder(t.getHeContext()).decryptDecodeDouble(t);
      v.push_back(t.getChainIndex());
    }
    tiles.push_back(std::move(v));
    return *this;
  }
  Snapshot& add(const CTileTensor& t)
  {
    layout.push_back(t.getShape().toString() + " of context " + std::to_string(t.getContextId()));
    for (int i = 0; i < t.getShape().getNumUsedTiles(); ++i)
      add(t.getTileByFlatIndex(i));
    return *this;
  }
  template <typename T>
  Snapshot& add(const std::vector<T>& list)
  {
    layout.push_back("list of " + std::to_string(list.size()));
    for (const T& x : list)
      add(x);
    return *this;
  }
};

inline void expectSame(const Snapshot& got, const Snapshot& want, const std::string& what)
{
  EXPECT_EQ(got.layout, want.layout) << what;
  ASSERT_EQ(got.tiles.size(), want.tiles.size()) << what;
  for (std::size_t t = 0; t < want.tiles.size(); ++t) {
    ASSERT_EQ(got.tiles[t].size(), want.tiles[t].size()) << what << ", tile " << t;
    for (std::size_t s = 0; s < want.tiles[t].size(); ++s)
      EXPECT_NEAR(got.tiles[t][s], want.tiles[t][s], 1e-12)
          << what << ", tile " << t << ", slot " << s;
  }
}

/// Runs call, which must throw std::invalid_argument whose message check
/// accepts, and expects arguments() to hold afterwards what it held before.
template <class Check>
void expectRefusedUnchanged(const std::string& name,
                            const std::function<Snapshot()>& arguments,
                            const std::function<void()>& call,
                            Check check)
{
  SCOPED_TRACE(name);
  const Snapshot before = arguments();
  try {
    call();
    ADD_FAILURE() << name << ": not refused";
  } catch (const std::invalid_argument& e) {
    check(std::string(e.what()));
  } catch (const std::exception& e) {
    ADD_FAILURE() << name << ": " << e.what();
  }
  expectSame(arguments(), before, name + " (arguments after the refusal)");
}

/// A vector of 0/1 indicators of context he interleaved over one tile of 16
/// slots.
inline CTileTensor indicatorVector(const HeContext& he)
{
  TTShape shape({16, 1});
  shape.setOriginalSizes({4, 1});
  shape.getDim(0).setInterleaved(true);
  DoubleTensor values(std::vector<int>{4, 1});
  const std::vector<double> v = {1, 0, 1, 1};
  for (int k = 0; k < 4; ++k)
    values.at(k, 0) = v[k];
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, values);
  return res;
}

} // namespace outputstest
} // namespace kestrova

#endif // KESTROVA_TESTS_MATH_OUTPUTSTESTUTILS_H_
