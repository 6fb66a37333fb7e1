/*
 * Stores training parameters as keyed values described by a scheme, with typed accessors on top
 * and a compact binary form beside them. The constructor installs the scheme and then a default
 * for each key except the fit batch size, whose absence is itself meaningful. The binary form has
 * no keys or tags, so saveBin and readBinFields must list the same fields in the same order and
 * with the same types. loadBin reads into a copy and assigns it back only after the whole read
 * succeeded.
 */
#include "ai/FitHyperParams.h"

#include <sstream>
#include <vector>

#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

// These constants link the scheme entries to the accessors. A new parameter needs a constant, an
// entry in schemeEntries and a default in the constructor.
const char* const KEY_FIT_BATCH_SIZE = "fitBatchSize";
const char* const KEY_LEARNING_RATE = "learningRate";
const char* const KEY_NUMBER_OF_ITERATIONS = "numberOfIterations";
const char* const KEY_NUMBER_OF_EPOCHS = "numberOfEpochs";
const char* const KEY_MAX_TREE_DEPTH = "maxTreeDepth";
const char* const KEY_XGBOOST_TENSORS_T2 = "xgboostTensorsT2";
const char* const KEY_XGBOOST_LAMBDA = "xgboostLambda";
const char* const KEY_XGBOOST_MIN_CHILD_WEIGHT = "xgboostMinChildWeight";
const char* const KEY_XGBOOST_MIN_SPLIT_LOSS = "xgboostMinSplitLoss";
const char* const KEY_INVERSE_BIT_RESOLUTION = "inverseBitResolution";

// The type named in an entry has to agree with the accessors used for its key: "int" goes with
// getInt and setInt, "double" with getDouble and setDouble.
std::vector<JsonParameterMetadata> schemeEntries()
{
  return {
      {KEY_FIT_BATCH_SIZE, "int",
       "Size of the batches to be used when training using stochastic gradient descent. Value of nullopt indicates training batch size is not applicable or no division to batches shall be made."},
      {KEY_LEARNING_RATE, "double", "Learning rate for training."},
      {KEY_NUMBER_OF_ITERATIONS, "int",
       "Number of iterations in training within each epoch."},
      {KEY_NUMBER_OF_EPOCHS, "int", "Number of epochs in training."},
      {KEY_MAX_TREE_DEPTH, "int",
       "The maximal depth the XGBoost trees to be created during training."},
      {KEY_XGBOOST_TENSORS_T2, "int",
       "The second tile dimension in the TTShape used to pack different CTileTensors during the XGBoost training."},
      {KEY_XGBOOST_LAMBDA, "double",
       "A hyper parameter of the XGBoost model which is used in the formula of the gain value."},
      {KEY_XGBOOST_MIN_CHILD_WEIGHT, "double",
       "A regularization parameter that specifies the minimum sum of Hessians needed to split a node while training an XGBoost model."},
      {KEY_XGBOOST_MIN_SPLIT_LOSS, "double",
       "A regularization parameter that specifies the minimum reduction in loss needed to split a node while training an XGBoost model."},
      {KEY_INVERSE_BIT_RESOLUTION, "int",
       "The number of iterations used in the inverse Goldschmidt approximation. A higher value increases accuracy at the expense of run time."},
  };
}

} // namespace

// The scheme is initialized before the body runs because the setters depend on it;
// setFitBatchSize, for one, validates its key against the scheme straight away.
FitHyperParams::FitHyperParams() : scheme_(schemeEntries())
{
  // Leaves the key without a value, which fitBatchSize reports as nullopt.
  setFitBatchSize(std::nullopt);
  setLearningRate(0.1);
  setNumberOfIterations(1);
  setNumberOfEpochs(1);
  setInt(KEY_MAX_TREE_DEPTH, -1);
  setInt(KEY_XGBOOST_TENSORS_T2, 8);
  setDouble(KEY_XGBOOST_LAMBDA, 1.0);
  setDouble(KEY_XGBOOST_MIN_CHILD_WEIGHT, 1.0);
  setDouble(KEY_XGBOOST_MIN_SPLIT_LOSS, 0.0);
  setInt(KEY_INVERSE_BIT_RESOLUTION, 24);
}

std::optional<int> FitHyperParams::fitBatchSize() const
{
  // Absence is tested before getInt, since no integer is reserved to mean "no batch size".
  if (!hasValue(KEY_FIT_BATCH_SIZE))
    return std::nullopt;
  return getInt(KEY_FIT_BATCH_SIZE);
}

void FitHyperParams::setFitBatchSize(std::optional<int> value)
{
  // Validated up front so that the removing branch checks the key as well as the setting one.
  validateKeyInScheme(KEY_FIT_BATCH_SIZE, true);
  if (value.has_value())
    setInt(KEY_FIT_BATCH_SIZE, *value);
  else
    removeValue(KEY_FIT_BATCH_SIZE);
}

double FitHyperParams::learningRate() const
{
  return getDouble(KEY_LEARNING_RATE);
}

void FitHyperParams::setLearningRate(double value)
{
  setDouble(KEY_LEARNING_RATE, value);
}

int FitHyperParams::numberOfIterations() const
{
  return getInt(KEY_NUMBER_OF_ITERATIONS);
}

void FitHyperParams::setNumberOfIterations(int value)
{
  setInt(KEY_NUMBER_OF_ITERATIONS, value);
}

int FitHyperParams::numberOfEpochs() const
{
  return getInt(KEY_NUMBER_OF_EPOCHS);
}

void FitHyperParams::setNumberOfEpochs(int value)
{
  setInt(KEY_NUMBER_OF_EPOCHS, value);
}

int FitHyperParams::maxTreeDepth() const
{
  // Needs no hasValue test, unlike fitBatchSize, because the constructor gives this key a value;
  // the same holds for the other plain getters.
  return getInt(KEY_MAX_TREE_DEPTH);
}

int FitHyperParams::xgboostTensorsT2() const
{
  return getInt(KEY_XGBOOST_TENSORS_T2);
}

double FitHyperParams::xgboostLambda() const
{
  return getDouble(KEY_XGBOOST_LAMBDA);
}

double FitHyperParams::xgboostMinChildWeight() const
{
  return getDouble(KEY_XGBOOST_MIN_CHILD_WEIGHT);
}

double FitHyperParams::xgboostMinSplitLoss() const
{
  return getDouble(KEY_XGBOOST_MIN_SPLIT_LOSS);
}

int FitHyperParams::inverseBitResolution() const
{
  return getInt(KEY_INVERSE_BIT_RESOLUTION);
}

void FitHyperParams::saveBin(std::ostream& out) const
{
  // Every value is read (and its kind checked) before the first byte goes
  // out, so a refused set writes nothing.
  std::ostringstream buf;
  // The order from here down is the stream layout. Inserting, dropping or moving a field makes
  // existing streams unreadable unless the reader can tell the two layouts apart.
  BinIoUtils::writeInt32(buf, numberOfIterations());
  BinIoUtils::writeInt32(buf, numberOfEpochs());
  BinIoUtils::writeDouble(buf, learningRate());
  BinIoUtils::writeInt32(buf, maxTreeDepth());
  // The flag tells the reader whether an integer follows. A batch size of 32 is written as true,
  // 32 and then the tile dimension; without one, false is followed directly by the tile dimension.
  BinIoUtils::writeBool(buf, hasValue(KEY_FIT_BATCH_SIZE));
  if (hasValue(KEY_FIT_BATCH_SIZE))
    BinIoUtils::writeInt32(buf, getInt(KEY_FIT_BATCH_SIZE));
  BinIoUtils::writeInt32(buf, xgboostTensorsT2());
  BinIoUtils::writeDouble(buf, xgboostLambda());
  const std::string bytes = buf.str();
  // The length is passed explicitly because the binary data may contain zero bytes, which would
  // end a C string early.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void FitHyperParams::loadBin(std::istream& in)
{
  // If reading throws halfway, only the copy is partly changed and this object stays as it was.
  // Starting from a copy of this object, not from defaults, preserves keys the stream does not
  // carry, such as inverseBitResolution.
  FitHyperParams loaded(*this);
  loaded.readBinFields(in);
  *this = loaded;
}

// Mirrors saveBin field by field. The setters act at once, so a failed read leaves the object half
// updated; loadBin therefore calls this on a temporary.
void FitHyperParams::readBinFields(std::istream& in)
{
  setNumberOfIterations(BinIoUtils::readInt32(in));
  setNumberOfEpochs(BinIoUtils::readInt32(in));
  setLearningRate(BinIoUtils::readDouble(in));
  setInt(KEY_MAX_TREE_DEPTH, BinIoUtils::readInt32(in));
  if (BinIoUtils::readBool(in))
    setFitBatchSize(BinIoUtils::readInt32(in));
  // The position of this field depends on the flag above: reading or skipping the optional integer
  // wrongly would shift this value and the lambda after it.
  setInt(KEY_XGBOOST_TENSORS_T2, BinIoUtils::readInt32(in));
  setDouble(KEY_XGBOOST_LAMBDA, BinIoUtils::readDouble(in));
}

} // namespace kestrova
