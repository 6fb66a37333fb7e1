// The network an ONNX model file gives, for the ONNX reader's tests: read by the reader on a fresh circuit
// and run plainly, or read through the plain neural network (NeuralNetPlain::initFromFiles) and run by its
// predict. Also the reader of the input/output files the fixture scripts write beside their models.
#ifndef KESTROVA_TESTS_SUPPORT_ONNXNETWORK_H_
#define KESTROVA_TESTS_SUPPORT_ONNXNETWORK_H_

#include <istream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/PlainModelHyperParams.h"
#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "math/DoubleTensor.h"

namespace kestrova::onnxtest {

/// A tensor of the shape and row-major values on two lines of in.
inline DoubleTensor onnxReadTensor(std::istream& in)
{
  std::string line;
  std::getline(in, line);
  std::istringstream shapeText(line);
  std::vector<int> shape{std::istream_iterator<int>(shapeText), std::istream_iterator<int>()};
  std::getline(in, line);
  std::istringstream valueText(line);
  std::vector<double> values{std::istream_iterator<double>(valueText), std::istream_iterator<double>()};
  DoubleTensor t;
  t.init(shape, values, false);
  return t;
}

/// The network a model file gives, built on a fresh circuit by the reader (the default) or by a plain
/// neural network initialised from the file. Every test that reads a model goes through here.
struct OnnxNetwork
{
  TensorCircuit tc{TensorCircuitConfig()};
  /// Set when the network was read through the plain neural network; tc is then unused.
  std::shared_ptr<NeuralNetPlain> plain;

  /// The circuit's batch mode is the reader's, as the plain neural network sets it.
  explicit OnnxNetwork(const std::string& path, bool fixedBatchSize = false, bool randomWeights = false)
  {
    tc.getConfig().fixedBatchSize = fixedBatchSize;
    NeuralNetOnnxParser(path, fixedBatchSize, tc, randomWeights, VERBOSITY_NONE);
  }
  OnnxNetwork(std::istream& in, bool fixedBatchSize = false, bool randomWeights = false)
  {
    tc.getConfig().fixedBatchSize = fixedBatchSize;
    NeuralNetOnnxParser(in, fixedBatchSize, tc, randomWeights, VERBOSITY_NONE);
  }

  /// The network of the file read by NeuralNetPlain::initFromFiles with the two flags.
  static OnnxNetwork throughPlainNetwork(const std::string& path, bool fixedBatchSize = false)
  {
    OnnxNetwork net;
    PlainModelHyperParams params;
    params.setModelSpecifiedFixedBatchSize(fixedBatchSize);
    net.plain = std::make_shared<NeuralNetPlain>();
    net.plain->initFromFiles(params, {path});
    return net;
  }

  const TensorCircuit& circuit() const { return plain ? plain->getTensorCircuit() : tc; }

  /// The output of the last node (the network's output) on x.
  DoubleTensor predict(const DoubleTensor& x)
  {
    if (plain) {
      const PlainModel::Outputs out = plain->predict({std::make_shared<const DoubleTensor>(x)});
      return *out.at(0);
    }
    StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    std::vector<DoubleTensor> results(tc.getNumNodes());
    TcComputeForwardPlain(results).apply(tc, {std::make_shared<const DoubleTensor>(x)});
    return results.back();
  }

  std::vector<std::string> nodeTypes() const
  {
    std::vector<std::string> types;
    for (int i = 0; i < circuit().getNumNodes(); ++i)
      types.push_back(circuit().getNode(i).getTypeAsString());
    return types;
  }

private:
  OnnxNetwork() = default;
};

} // namespace kestrova::onnxtest

#endif // KESTROVA_TESTS_SUPPORT_ONNXNETWORK_H_
