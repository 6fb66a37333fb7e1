#ifndef KESTROVA_TESTS_SUPPORT_WEIGHTEDSQUAREPLAIN_H_
#define KESTROVA_TESTS_SUPPORT_WEIGHTEDSQUAREPLAIN_H_

#include <optional>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "math/DoubleTensor.h"

namespace kestrova {

/// A small plain model for tests: y = w ⊙ x² + b, element by element, over
/// inputs of shape [N, rows, cols] (batch dimension 0, N free) with weights w
/// and bias b of shape [rows, cols].
///
/// Weights come from the first ".csv" file or stream when one is given: a
/// matrix of 2 * rows lines of cols values, w's rows then b's. Without one
/// they come from the hyper-parameter "phi": 2 * rows * cols values, w then
/// b, each in row-major order. Other files are recorded and not read. Any
/// other input is refused (so that a factory can reject it).
///
/// In predict mode the model takes one input x; in fit mode two, x and the
/// targets y (both [N, rows, cols]); each fitImpl call is one gradient step
/// of the mean squared error with the hyper-parameters' learning rate.
///
/// Its encrypted twin is ToyHe (getEmptyHeModel).
///
/// The model records what it receives (files in the order given to doInit,
/// the calls of its virtual operations), and a test may replace its declared
/// input shapes and its batch dimension, or make doInit throw something that
/// is not a std::exception.
class WeightedSquarePlain : public PlainModel
{
public:
  explicit WeightedSquarePlain(std::string className = "WeightedSquarePlain",
                               int rows = 2,
                               int cols = 3);

  std::string getClassName() const override { return className; }
  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  std::optional<int> getInputsBatchDim() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;

  /// Records the call, then runs the base's (public here so that tests can
  /// call it directly).
  void doInitFromFiles(const PlainModelHyperParams& params,
                       const std::vector<std::string>& files) override;

  /// The weights w and the bias b, [rows, cols].
  const DoubleTensor& getWeights() const { return weights; }
  const DoubleTensor& getBias() const { return bias; }

  int getRows() const { return rows; }
  int getCols() const { return cols; }

  /// The names of the virtual operations called, in order ("doInit",
  /// "doInitFromFiles", "predictImpl", "fitImpl").
  mutable std::vector<std::string> calls;
  /// The file names doInit received, in the order it received them.
  std::vector<std::string> receivedFiles;
  /// The number of streams doInit received.
  int receivedStreams = 0;

  /// When set, replaces the declared input shapes.
  std::optional<std::vector<PlainShape>> declaredShapes;
  /// When set, replaces getInputsBatchDim's answer.
  std::optional<std::optional<int>> batchDimOverride;
  /// When true, the encrypted twin offers a second mode, ToyHe::FLAT_MODE.
  bool secondMode = false;
  /// Levels the encrypted twin spends after y (multiplications by 1), so
  /// that tests can choose the model's depth.
  int extraDepth = 0;
  /// When true, doInit throws an int.
  bool throwNonStandard = false;

protected:
  void doInit(const PlainModelHyperParams& params,
              const InputStreams& streams,
              const std::vector<std::string>& files) override;
  Outputs predictImpl(const Inputs& inputs) const override;
  void fitImpl(const Inputs& inputs) override;

private:
  std::string className;
  int rows;
  int cols;
  DoubleTensor weights;
  DoubleTensor bias;
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_WEIGHTEDSQUAREPLAIN_H_
