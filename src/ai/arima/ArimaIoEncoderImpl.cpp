/*
 * Cuts the input series down to the window that the encrypted forecast reads, and picks the
 * forecast out of the decoded output, on top of the generic encoder. The shape check, preprocess
 * and postprocess share numValuesUsedForPrediction, which is both the length of the window and the
 * index of the forecast in the output. In fit mode the shape check and preprocess leave the window
 * aside. Saving appends that one number to the base's data, and loading checks it against the
 * input shape saved with it.
 */
#include "ai/arima/ArimaIoEncoderImpl.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "ai/ModelIoEncoder.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

namespace kestrova {

ArimaIoEncoderImpl::ArimaIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

ArimaIoEncoderImpl::ArimaIoEncoderImpl(const HeModel& model, int numValuesUsedForPrediction)
    : ModelIoEncoderImpl(model), numValuesUsedForPrediction(numValuesUsedForPrediction)
{
}

ArimaIoEncoderImpl::~ArimaIoEncoderImpl() = default;

ModelIoEncoderImpl::Inputs ArimaIoEncoderImpl::preprocess(const Inputs& originals,
                                                          bool /*skipScaling*/) const
{
  always_assert_msg(originals.size() == 1,
                    "expecting input series to be a single DoubleTensor vector");
  if (getFitMode())
    return originals;
  const DoubleTensor& series = *originals[0];
  // Checked before the slice, whose start would otherwise be negative. With 10 values and a window
  // of 4 the slice starts at 6 and holds elements 6 to 9.
  always_assert_msg(series.getDimSize(0) >= numValuesUsedForPrediction,
                    "expecting input series with at least " +
                        std::to_string(numValuesUsedForPrediction) +
                        " values, as set by the hyper parameter 'numValuesUsedForPrediction'.");
  const int size = series.getDimSize(0);
  return {std::make_shared<DoubleTensor>(
      series.getSlice(0, size - numValuesUsedForPrediction, numValuesUsedForPrediction))};
}

ModelIoEncoderImpl::Inputs ArimaIoEncoderImpl::postprocess(const Inputs& originals) const
{
  always_assert(originals.size() == 1);
  // The index equals the window length, so a window of 8 needs at least 9 decoded values: slots 0
  // to 7 are passed over and slot 8 is read.
  if (numValuesUsedForPrediction >= originals[0]->size())
    throw std::invalid_argument("ArimaIoEncoderImpl::postprocess - the decoded output holds " +
                                std::to_string(originals[0]->size()) +
                                " values, no forecast slot " +
                                std::to_string(numValuesUsedForPrediction));
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, 1});
  res->at(0) = originals[0]->at(numValuesUsedForPrediction);
  return {res};
}

void ArimaIoEncoderImpl::validateInputShapes(const std::vector<std::vector<int>>& shapes) const
{
  if (getFitMode()) {
    ModelIoEncoderImpl::validateInputShapes(shapes);
    return;
  }
  ModelIoEncoder::validateNumInputs(static_cast<int>(shapes.size()), 1);
  const std::vector<PlainShape>& expected = getInputsPlainTensorMetadata();
  if (expected.empty())
    throw std::runtime_error("ArimaIoEncoderImpl: the encoder holds no input shape");
  validateGivenInputShape(shapes[0], expected[0].getShape(), 0);
  // The test for an empty shape comes first so that shapes[0][0] exists when it is read.
  if (shapes[0].empty() || shapes[0][0] < numValuesUsedForPrediction)
    throw std::invalid_argument("Input has shape " + PrintUtils::toString(shapes[0], false, false) +
                                ", but expecting at least " +
                                std::to_string(numValuesUsedForPrediction) +
                                " elements for prediction");
}

void ArimaIoEncoderImpl::saveImpl(std::ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeInt32(out, numValuesUsedForPrediction);
}

void ArimaIoEncoderImpl::loadImpl(std::istream& in)
{
  // The base is read into a copy and committed with the field: a refusal
  // leaves this encoder as it was.
  ArimaIoEncoderImpl next(getHeContext());
  // The qualified call reads the base part alone; a plain next.loadImpl(in) would come back to
  // this method.
  next.ModelIoEncoderImpl::loadImpl(in);
  const int32_t value = BinIoUtils::readInt32(in);
  if (value < 0)
    throw std::runtime_error(
        "ArimaIoEncoderImpl::loadImpl - the saved numValuesUsedForPrediction (" +
        std::to_string(value) + ") is negative");
  // Its input is the series of numValuesUsedForPrediction values, and the
  // forecast slot lies within the one output tile.
  if (!next.getFitMode()) {
    const auto& inputs = next.getInputsPlainTensorMetadata();
    if (inputs.size() != 1 || inputs[0].getShape() != std::vector<int>{value, 1})
      throw std::runtime_error(
          "ArimaIoEncoderImpl::loadImpl - the saved input shape is not [" + std::to_string(value) +
          ",1]");
  }
  // The base state of next reaches this encoder through memory: it is saved again and read back
  // here. numValuesUsedForPrediction is assigned last, so a throw in this second read leaves it
  // unchanged.
  std::ostringstream body;
  next.ModelIoEncoderImpl::saveImpl(body);
  std::istringstream again(body.str());
  ModelIoEncoderImpl::loadImpl(again);
  numValuesUsedForPrediction = value;
}

} // namespace kestrova
