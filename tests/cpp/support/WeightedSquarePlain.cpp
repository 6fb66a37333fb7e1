/*
 * Evaluates and trains w * x² + b element by element on plain tensors. doInit fills w and b from a
 * CSV stream or from phi, predictImpl reads them, and fitImpl updates them in place, so later
 * predictions use the trained values. These operations log their names before doing anything else,
 * so a call that throws is logged too.
 */
#include "support/WeightedSquarePlain.h"

#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/utils/TextIoUtils.h"
#include "support/ToyHe.h"

namespace kestrova {

WeightedSquarePlain::WeightedSquarePlain(std::string className,
                                         int rows,
                                         int cols)
    : className(std::move(className)), rows(rows), cols(cols)
{
}

std::vector<PlainShape> WeightedSquarePlain::getInputsPlainTensorMetadata() const
{
  // A replacement is returned as it is, whatever the mode. Otherwise -1 leaves the sample count
  // open, and fit mode declares the shape twice because the targets are shaped like x.
  if (declaredShapes.has_value())
    return *declaredShapes;
  const PlainShape x({-1, rows, cols}, 0);
  if (isFitMode())
    return {x, x};
  return {x};
}

std::optional<int> WeightedSquarePlain::getInputsBatchDim() const
{
  // The outer optional says whether to override and the inner one is the answer, so a test can
  // force "no batch dimension" by setting it to an empty inner value.
  if (batchDimOverride.has_value())
    return *batchDimOverride;
  return PlainModel::getInputsBatchDim();
}

std::shared_ptr<HeModel> WeightedSquarePlain::getEmptyHeModel(
    const HeContext& he) const
{
  return std::make_shared<ToyHe>(he);
}

void WeightedSquarePlain::doInitFromFiles(const PlainModelHyperParams& params,
                                          const std::vector<std::string>& files)
{
  calls.push_back("doInitFromFiles");
  PlainModel::doInitFromFiles(params, files);
}

void WeightedSquarePlain::doInit(const PlainModelHyperParams& params,
                                 const InputStreams& streams,
                                 const std::vector<std::string>& files)
{
  calls.push_back("doInit");
  // Stored before anything can throw, so a test can inspect what arrived even when initialisation
  // fails.
  receivedFiles = files;
  receivedStreams = static_cast<int>(streams.size());
  if (throwNonStandard)
    throw 7;

  std::vector<double> values;
  // Streams and files are parallel lists, so entry i of one belongs to entry i of the other. The
  // first .csv file wins, as the loop stops after it.
  for (size_t i = 0; i < files.size(); ++i) {
    if (FileUtils::extractExtension(files[i]) != ".csv")
      continue;
    const DoubleTensor m = TextIoUtils::readMatrixFromCsvStream(*streams.at(i), false);
    if (m.getShape() != std::vector<int>{2 * rows, cols})
      throw std::runtime_error(className + " expects a CSV matrix of " +
                               std::to_string(2 * rows) + " rows and " +
                               std::to_string(cols) + " columns, " + files[i] +
                               " holds " + m.getShapeAsString());
    for (int r = 0; r < 2 * rows; ++r)
      for (int c = 0; c < cols; ++c)
        values.push_back(m.at(r, c));
    break;
  }
  // No CSV was read, so phi must hold the full count, 12 values for 2 by 3; an empty phi is
  // refused here as well.
  if (values.empty()) {
    values = params.phi();
    if (values.size() != static_cast<size_t>(2 * rows * cols))
      throw std::runtime_error(className + " expects " +
                               std::to_string(2 * rows * cols) +
                               " values in phi or a .csv file, found " +
                               std::to_string(values.size()) + " values");
  }
  weights = DoubleTensor({rows, cols});
  bias = DoubleTensor({rows, cols});
  // For 2 by 3, w(1, 2) is values[5] and b(0, 0) is values[6].
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      weights.at(r, c) = values[r * cols + c];
      bias.at(r, c) = values[rows * cols + r * cols + c];
    }
}

PlainModel::Outputs WeightedSquarePlain::predictImpl(const Inputs& inputs) const
{
  calls.push_back("predictImpl");
  const DoubleTensor& x = *inputs.at(0);
  auto y = std::make_shared<DoubleTensor>(x.getShape());
  // Only the sample count is taken from x; rows and cols are the model's, so x has to match them.
  for (int n = 0; n < x.getDimSize(0); ++n)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const double v = x.at(n, r, c);
        y->at(n, r, c) = weights.at(r, c) * v * v + bias.at(r, c);
      }
  return {y};
}

void WeightedSquarePlain::fitImpl(const Inputs& inputs)
{
  calls.push_back("fitImpl");
  const DoubleTensor& x = *inputs.at(0);
  const DoubleTensor& target = *inputs.at(1);
  const int n = x.getDimSize(0);
  const double rate = getHyperParams().fitHyperParams.learningRate();
  DoubleTensor gradW({rows, cols});
  DoubleTensor gradB({rows, cols});
  // The gradients are summed over the whole batch before any weight changes, so every sample is
  // judged against the same w and b. Dividing by n averages over samples, not over elements.
  for (int s = 0; s < n; ++s)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const double sq = x.at(s, r, c) * x.at(s, r, c);
        const double err =
            weights.at(r, c) * sq + bias.at(r, c) - target.at(s, r, c);
        gradW.at(r, c) += 2 * err * sq / n;
        gradB.at(r, c) += 2 * err / n;
      }
  // With one sample x = 2, target 3, w = 1 and b = 0, the error is 1 and the gradients are 8 and
  // 2; a rate of 0.1 gives w = 0.2 and b = -0.2.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      weights.at(r, c) -= rate * gradW.at(r, c);
      bias.at(r, c) -= rate * gradB.at(r, c);
    }
}

} // namespace kestrova
