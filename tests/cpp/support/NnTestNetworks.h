// The neural networks of the network tests, built in code, with the weights,
// sample inputs and numpy outputs that tests/fixtures/ml/nn/make_nn_fixtures.py
// writes (its header lists the files and their conventions).

#ifndef KESTROVA_TESTS_SUPPORT_NNTESTNETWORKS_H_
#define KESTROVA_TESTS_SUPPORT_NNTESTNETWORKS_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/PlainModelHyperParams.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "math/DoubleTensor.h"

namespace kestrova {
namespace nntest {

/// The tensor <name>.txt of the generated nn fixtures; std::runtime_error
/// naming the file when it is missing or malformed.
DoubleTensor readNnFixture(const std::string& name);

/// Architectures without weights. Image networks are channels first.
/// "dense":       input [-1, 8] -> fc0 (6) -> poly -> fc1 (3)
/// "conv28":      input [-1, 1, 28, 28] -> conv0 3x3 (2) -> square0 ->
///                conv1 3x3 (2) -> flatten -> fc0 (16) -> square1 -> fc1 (10)
/// "im2col":      input [-1, 1, 28, 28] -> conv0 5x5 stride 2 (8) -> square0
///                -> flatten -> fc0 (10)
/// "transformer": input [-1, 16, 64] -> mm0 (x @ W0) -> poly -> mm1 (@ W1)
///                -> add (+ x)
/// "densebn" and "conv28bn" are "dense" and "conv28" with a batch
/// normalisation over dim 1 after fc0 ("bn") and conv0 ("bn0"); they take the
/// fixture weights and inputs of their networks, the batch normalisations
/// keep their random weights (variances 1).
/// channelsLast builds the image networks for [-1, 28, 28, 1] inputs.
std::shared_ptr<TensorCircuit> buildArch(const std::string& net, bool channelsLast = false);

/// A plain network initialised from buildArch(net) with random weights
/// ("initRandomWeights" is set on a copy of params), which are then replaced
/// by the fixture weights of net (the *_nhwc ones for channelsLast).
std::shared_ptr<NeuralNetPlain> makePlainNetwork(const std::string& net,
                                                 PlainModelHyperParams params = PlainModelHyperParams(),
                                                 bool channelsLast = false);

/// The fixture input <net>_x (or <net>_x_nhwc) and output <net>_y.
DoubleTensor sampleInput(const std::string& net, bool channelsLast = false);
DoubleTensor expectedOutput(const std::string& net);

} // namespace nntest
} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_NNTESTNETWORKS_H_
