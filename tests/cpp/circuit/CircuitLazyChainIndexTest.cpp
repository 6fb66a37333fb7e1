// Lazily encoded plaintext tile tensors whose chain index differs from the
// ciphertext's: recorded under a circuit context and run by the runner, the
// result equals x + w and x * w computed on doubles, whichever way the
// plaintext is recorded (repository tiles or SET nodes) and whichever side
// holds the higher chain index.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/Node.h"
#include "circuit/Runner.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/InternalFlags.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/ScopedInternalFlag.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {


DoubleTensor grid(int rows, int cols, double scale, double offset)
{
  DoubleTensor t;
  t.init(std::vector<int>{rows, cols}, 0.0);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = scale * i - offset;
  return t;
}

int countGate(const Circuit& c, const std::string& gate)
{
  int n = 0;
  for (const auto& node : c.getNodes())
    n += node->getGateListName() == gate ? 1 : 0;
  return n;
}

} // namespace

TEST(CircuitLazyChainIndexTest, LazyPlaintextAtAnyChainIndexRunsToTheClearResult)
{
  const DoubleTensor xv = grid(8, 6, 0.25, 3);
  const DoubleTensor wv = grid(8, 6, -0.125, -2);
  for (bool mtileNodes : {true, false}) {
    for (bool multiply : {false, true}) {
      // The plaintext's chain index relative to the ciphertext's.
      for (int delta : {-1, 0, 1}) {
        const std::string name = std::string(mtileNodes ? "repository tiles" : "SET nodes") +
                                 (multiply ? ", multiply" : ", add") +
                                 ", plaintext chain index " + std::to_string(delta);
        SCOPED_TRACE(name);
        ScopedInternalFlag flag("useCircuitMTileNodes", mtileNodes);
        MockupContext he;
        he.init(HeConfigRequirement::insecure(8, 4, 40, 20));
        const int xCi = he.getTopChainIndex() - 1;
        const int wCi = xCi + delta;
        const TTShape shape(std::vector<int>{4, 2});

        CircuitContext rec;
        rec.imitate(he);
        CTileTensor x(rec);
        TTEncoder(rec).encodeEncrypt(x, shape, xv, xCi);
        rec.labelCtxt(x, "input");
        PTileTensor w(rec);
        TTEncoder(rec, LAZY_ENCODING).encode(w, shape, wv, wCi);
        ASSERT_TRUE(w.isSleeping());
        if (multiply)
          x.multiplyPlain(w);
        else
          x.addPlain(w);
        rec.labelCtxt(x, "output");
        rec.flush();
        const int tiles = x.getShape().getNumUsedTiles();
        EXPECT_EQ(countGate(rec.circuit, multiply ? "PMUL" : "PADD"), tiles);
        if (mtileNodes) {
          // Every plaintext tile comes from the repository, never from values
          // copied into the circuit.
          EXPECT_EQ(countGate(rec.circuit, "SET"), 0);
          EXPECT_EQ(countGate(rec.circuit, "EXTRACT_MTILE"), tiles);
          // Each operation reads an ENCODE of a repository tile at the chain
          // index it needs (raised when the plaintext was lower).
          for (const auto& node : rec.circuit.getNodes()) {
            if (node->getGateListName() != std::string(multiply ? "PMUL" : "PADD"))
              continue;
            ASSERT_EQ(node->getInputIds().size(), 2u);
            const auto encode = rec.circuit.getNodeById(node->getInputIds()[1]);
            EXPECT_STREQ(encode->getGateListName(), "ENCODE");
            EXPECT_EQ(encode->getChainIndex(), std::max(xCi, wCi));
            ASSERT_EQ(encode->getInputIds().size(), 1u);
            EXPECT_STREQ(rec.circuit.getNodeById(encode->getInputIds()[0])->getGateListName(),
                         "EXTRACT_MTILE");
          }
        }

        CTileTensor input(he);
        TTEncoder(he).encodeEncrypt(input, shape, xv, xCi);
        Runner runner(he, rec.circuit);
        runner.setByLabelCopy("input", input, std::nullopt);
        runner.run();
        CTileTensor result(he);
        runner.getCTileTensorByLabel("output", result);
        const DoubleTensor got = TTEncoder(he).decryptDecodeDouble(result);
        ASSERT_EQ(got.size(), xv.size());
        for (int i = 0; i < xv.size(); ++i) {
          const double want = multiply ? xv.at(i) * wv.at(i) : xv.at(i) + wv.at(i);
          EXPECT_NEAR(got.at(i), want, 1e-9) << i;
        }
      }
    }
  }
}
