// Runs a tensor circuit under HE for node tests, the way the network does
// node by node: an initialised test model and network options attached, the
// input encrypted with its metadata, the scales initialised on every node,
// then in topological order each node's HE initialisation, its forward step
// and the recording of its output's tile shape and chain index.

#ifndef KESTROVA_TESTS_SUPPORT_TCTESTRUN_H_
#define KESTROVA_TESTS_SUPPORT_TCTESTRUN_H_

#include <functional>
#include <memory>

#include "ai/HeProfile.h"
#include "ai/nn/NeuralNetConfig.h"
#include "hebase/mockup/MockupContext.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "support/ToyHe.h"

namespace kestrova {

class HeContext;
class TcNode;
class TensorCircuit;

class TcTestRun
{
public:
  /// The test model is initialised on a mockup of its own; it provides the
  /// profile (lazy mode NONE unless a profile is given).
  TcTestRun();
  explicit TcTestRun(const HeProfile& profile);

  /// Links tc to the test model and the options and sets its context.
  void attach(TensorCircuit& tc, const HeContext& he);

  /// Attaches, sets the input node's output metadata (a trivial mapping, the
  /// tile layout built by TensorDimensionMapping::buildSimpleTtShape, the
  /// chain index and the scale), encrypts input (times scale) with
  /// packLogicalTensor, runs every node and returns the decrypted logical
  /// output of the last node. The circuit's plain information must be
  /// initialised.
  DoubleTensor run(TensorCircuit& tc,
                   const HeContext& he,
                   const DoubleTensor& input,
                   const TTShape& tileLayout,
                   int chainIndex,
                   double scale);

  NeuralNetConfig options;
  /// When set, called with every node after its producers ran and before
  /// its HE initialisation (where the packing step would configure it).
  std::function<void(TcNode&)> beforeInitHe;

private:
  std::shared_ptr<MockupContext> modelHe;
  std::unique_ptr<ToyHe> model;
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_TCTESTRUN_H_
