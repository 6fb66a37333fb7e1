// Kestrova encrypted neural network (C++): reads a network from an ONNX file, lets the network compile itself
// for the SEAL CKKS backend (small, insecure parameters) and create the context of the profile it chose,
// encrypts a batch of random inputs, predicts under encryption, decrypts, and prints the prediction beside the
// plain network's. Returns 1 when they differ by more than the tolerance.
//
// Usage: neural_net_onnx [model.onnx]
// Without an argument it reads examples/data/small_cnn.onnx of the source tree (a 3 x 3 convolution of two
// filters on 8 x 8 images, a square activation, a flatten and a dense layer of 4 outputs).

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "hebase/HeContext.h"
#include "math/DoubleTensor.h"

using namespace kestrova;

namespace {

constexpr int BATCH_SIZE = 4;
constexpr int SLOTS = 2048;
constexpr double TOLERANCE = 1e-3;

// Samples in [-1, 1) of the network's input shape, the batch dimension of size batch.
std::shared_ptr<DoubleTensor> randomInputs(const NeuralNetPlain& plain, int batch)
{
  std::vector<int> shape = plain.getInputsPlainTensorMetadata().at(0).getShape();
  shape.at(0) = batch;
  auto x = std::make_shared<DoubleTensor>(shape);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 0; i < x->size(); ++i)
    x->at(i) = u(rng);
  return x;
}

void printRow(const DoubleTensor& t, int sample)
{
  const int width = t.size() / t.getDimSize(0);
  for (int j = 0; j < width; ++j)
    std::cout << std::setw(11) << t.at(sample * width + j);
}

int run(const std::string& path)
{
  PlainModelHyperParams hyperParams;
  NeuralNetPlain plain;
  plain.initFromFiles(hyperParams, {path});

  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  req.setNotSecure(); // small, fast parameters for the example: NOT SECURE
  req.setFixedNumSlots(SLOTS);
  req.optimizeForBatchSize(BATCH_SIZE);

  // Reads the model again, searches the profile, creates and owns the context of it (with its keys) and
  // encrypts the weights on it.
  NeuralNet model;
  model.encodeEncrypt(std::vector<std::string>{path}, req, hyperParams);
  const HeContext& he = model.getHeContext();
  std::cout << path << ": SEAL CKKS, " << he.slotCount() << " slots, batch size "
            << model.getProfile().getOptimalBatchSize() << std::endl;

  const std::shared_ptr<DoubleTensor> x = randomInputs(plain, BATCH_SIZE);
  ModelIoEncoder io(model);
  EncryptedData in(he);
  io.encodeEncrypt(in, {x});
  EncryptedData out(he);
  model.predict(out, in);
  const std::shared_ptr<const DoubleTensor> decrypted = io.decryptDecodeOutput(out);
  const std::shared_ptr<DoubleTensor> expected = plain.predict({x}).at(0);

  if (decrypted->getShape() != expected->getShape()) {
    std::cerr << "the decrypted prediction's shape differs from the plain network's" << std::endl;
    return 1;
  }
  double largest = 0;
  for (int i = 0; i < expected->size(); ++i)
    largest = std::max(largest, std::abs(decrypted->at(i) - expected->at(i)));

  std::cout << std::fixed << std::setprecision(6) << "\nsample  plain network, then decrypted prediction\n";
  for (int s = 0; s < expected->getDimSize(0); ++s) {
    std::cout << std::setw(6) << s << " ";
    printRow(*expected, s);
    std::cout << "\n       ";
    printRow(*decrypted, s);
    std::cout << "\n";
  }
  std::cout << std::scientific << std::setprecision(3) << "\nlargest difference: " << largest << std::endl;
  if (!(largest <= TOLERANCE)) {
    std::cerr << "the decrypted prediction differs from the plain network's by more than " << TOLERANCE
              << std::endl;
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  // The library reads its resources (the flags file, the profile search's tables) from the source tree unless
  // the environment names another directory.
  setenv("KESTROVA_RESOURCES_DIR", KESTROVA_SOURCE_RESOURCES_DIR, 0);
  const std::string path = argc > 1 ? argv[1] : std::string(KESTROVA_EXAMPLES_DATA_DIR) + "/small_cnn.onnx";
  try {
    return run(path);
  } catch (const std::exception& e) {
    std::cerr << "neural_net_onnx: " << e.what() << std::endl;
    return 1;
  }
}
