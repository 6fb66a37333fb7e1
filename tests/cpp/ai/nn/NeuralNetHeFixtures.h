#ifndef KESTROVA_TESTS_AI_NN_NEURALNETHEFIXTURES_H_
#define KESTROVA_TESTS_AI_NN_NEURALNETHEFIXTURES_H_

// What the encrypted-network tests share: the test networks built in code (dense, two convolutions on
// 28 x 28, image-to-column, a transformer block) with their numpy weights (tests/fixtures/ml/nn), mockup
// contexts and profiles, and a round trip of samples through a model's encoder.

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "environment/TestEnvironment.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova::nnhe {

/// The tensor of the "nn" fixture file name (a shape line, then row-major values).
inline DoubleTensor tensor(const std::string& name)
{
  const std::string path = testenv::fixturesDir() + "/ml/nn/" + name + ".txt";
  std::ifstream in(path);
  std::string shapeLine, valuesLine;
  if (!in || !std::getline(in, shapeLine) || !std::getline(in, valuesLine))
    throw std::runtime_error("Cannot read fixture " + path);
  std::vector<int> shape;
  std::istringstream ss(shapeLine);
  for (int d; ss >> d;)
    shape.push_back(d);
  std::vector<double> values;
  std::istringstream vs(valuesLine);
  for (double v; vs >> v;)
    values.push_back(v);
  DoubleTensor t(shape);
  t.init(values, false);
  return t;
}

inline std::shared_ptr<DoubleTensor> input(const std::string& name)
{
  return std::make_shared<DoubleTensor>(tensor(name));
}

inline PlainModelHyperParams randomWeights()
{
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  return hp;
}

inline std::shared_ptr<TcNode> dense(int units)
{
  auto n = std::make_shared<FcNode>();
  n->units = units;
  return n;
}

inline std::shared_ptr<TcNode> poly(const std::vector<double>& coefs)
{
  auto n = std::make_shared<PolyNode>();
  n->activationType = PolyNode::polyActivation;
  n->coefs = coefs;
  return n;
}

inline std::shared_ptr<TcNode> square()
{
  auto n = std::make_shared<PolyNode>();
  n->activationType = PolyNode::squareActivation;
  return n;
}

inline std::shared_ptr<TcNode> conv(int size, int stride, int filters)
{
  auto n = std::make_shared<ConvolutionNode>();
  n->filterRows = size;
  n->filterCols = size;
  n->strideRows = stride;
  n->strideCols = stride;
  n->numFilters = filters;
  return n;
}

/// An architecture: an input node of the given shape feeding a chain of nodes.
inline TensorCircuit chain(const std::vector<int>& inputShape,
                           const std::vector<std::shared_ptr<TcNode>>& nodes)
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> prev = tc.addNode(INPUT_NODE, {});
  prev->setInputShapes({PlainShape(inputShape, 0)});
  for (const auto& n : nodes) {
    tc.addNode(n, {prev});
    prev = n;
  }
  return tc;
}

/// Sets the weight of that name of node index of the plain network.
inline void setWeight(NeuralNetPlain& plain, int index, const std::string& weight, const DoubleTensor& t)
{
  TcNode& node = plain.getTensorCircuit().getNode(index);
  node.setPlainWeight(node.getWeightIndexByName(weight), t);
}

/// input [-1, 8] -> dense 6 -> polynomial -> dense 3, with the fixture's weights.
inline std::shared_ptr<NeuralNetPlain> denseNet(const PlainModelHyperParams& hp = randomWeights())
{
  const DoubleTensor pc = tensor("dense_poly");
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromArch(hp, chain({-1, 8}, {dense(6), poly({pc.at(0), pc.at(1), pc.at(2)}), dense(3)}));
  setWeight(*plain, 1, "weights", tensor("dense_w0"));
  setWeight(*plain, 1, "bias", tensor("dense_b0"));
  setWeight(*plain, 3, "weights", tensor("dense_w1"));
  setWeight(*plain, 3, "bias", tensor("dense_b1"));
  return plain;
}

/// input [-1, 1, 28, 28] -> conv 3x3 (2) -> square -> conv 3x3 (2) -> flatten -> dense 16 -> square
/// -> dense 10, with the fixture's weights.
inline std::shared_ptr<NeuralNetPlain> conv28Net(const PlainModelHyperParams& hp = randomWeights())
{
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromArch(hp, chain({-1, 1, 28, 28}, {conv(3, 1, 2), square(), conv(3, 1, 2),
                                                  std::make_shared<FlattenNode>(), dense(16),
                                                  square(), dense(10)}));
  setWeight(*plain, 1, "filters", tensor("conv28_f0"));
  setWeight(*plain, 1, "bias", tensor("conv28_c0"));
  setWeight(*plain, 3, "filters", tensor("conv28_f1"));
  setWeight(*plain, 3, "bias", tensor("conv28_c1"));
  setWeight(*plain, 5, "weights", tensor("conv28_w0"));
  setWeight(*plain, 5, "bias", tensor("conv28_b0"));
  setWeight(*plain, 7, "weights", tensor("conv28_w1"));
  setWeight(*plain, 7, "bias", tensor("conv28_b1"));
  return plain;
}

/// input [-1, 1, 28, 28] -> conv 5x5 stride 2 (8) -> square -> flatten -> dense 10.
inline std::shared_ptr<NeuralNetPlain> im2colNet(const PlainModelHyperParams& hp = randomWeights())
{
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromArch(hp, chain({-1, 1, 28, 28},
                                {conv(5, 2, 8), square(), std::make_shared<FlattenNode>(), dense(10)}));
  setWeight(*plain, 1, "filters", tensor("im2col_f0"));
  setWeight(*plain, 1, "bias", tensor("im2col_c0"));
  setWeight(*plain, 4, "weights", tensor("im2col_w0"));
  setWeight(*plain, 4, "bias", tensor("im2col_b0"));
  return plain;
}

/// A mockup context of the given slots.
inline std::shared_ptr<MockupContext> mockup(int slots, int depth = 40)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 20));
  return he;
}

inline HeProfile profile(const HeContext& he,
                         const TTShape& layout,
                         const std::string& mode,
                         int batchDim,
                         LazyMode lazy = NONE,
                         bool encrypted = true)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), layout, mode, batchDim, encrypted, false,
                                  lazy, he.getContextFileHeaderCode());
}

/// The dense network's model on he: "regular_3D", layout 8 x 8 x 2.
inline std::shared_ptr<NeuralNet> denseModel(const HeContext& he,
                                             const NeuralNetPlain& plain,
                                             LazyMode lazy = NONE,
                                             bool encrypted = true)
{
  auto model = std::make_shared<NeuralNet>(he);
  const HeProfile p = profile(he, TTShape({8, 8, 2}), "regular_3D", 2, lazy, encrypted);
  if (encrypted)
    model->encodeEncrypt(plain, p);
  else
    model->encode(plain, p);
  return model;
}

/// Encrypts x through the model's encoder, predicts and decodes.
inline DoubleTensor predictThrough(const HeModel& model, const std::shared_ptr<DoubleTensor>& x)
{
  ModelIoEncoder io(model);
  EncryptedData in(model.getHeContext());
  io.encodeEncrypt(in, {x});
  EncryptedData out(model.getHeContext());
  model.predict(out, in);
  return *io.decryptDecodeOutput(out);
}

inline DoubleTensor predictPlain(const NeuralNetPlain& plain, const std::shared_ptr<DoubleTensor>& x)
{
  return *plain.predict({x}).at(0);
}

} // namespace kestrova::nnhe

#endif // KESTROVA_TESTS_AI_NN_NEURALNETHEFIXTURES_H_
