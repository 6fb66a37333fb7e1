/*
 * Packs centroids so that one homomorphic subtraction, squaring and sum yield the distances from a
 * batch of samples to all the centroids together. init repeats the centroids along the batch
 * dimension and declares the input repeated along the centroid dimension, which lets predictImpl
 * combine the two tile tensors directly. saveImpl and loadImpl handle the base record, the two
 * counts and the centroids in the same order. Either init or loadImpl must succeed before the
 * model can predict, save or create an encoder.
 */
#include "ai/kmeans/KMeans.h"

#include <stdexcept>
#include <typeinfo>

#include "ai/kmeans/KMeansIoEncoderImpl.h"
#include "ai/kmeans/KMeansPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// The loaders of the encoder and of the model, registered in this order
// while the library loads.
[[maybe_unused]] const bool kmeansLoadersRegistered =
    Saveable::internalRegisterSaveable(
        "KMeansIoEncoderImpl", Saveable::makeFactory<KMeansIoEncoderImpl>()) &&
    Saveable::internalRegisterSaveable("KMeans", Saveable::makeFactory<KMeans>());

// A saved count of features or centroids, refused unless in [0, maximum].
int readKMeansCount(std::istream& in, const std::string& name)
{
  const int value = BinIoUtils::readDimInt(in);
  // A count of -1, which a model holds until it is initialised, is refused here too.
  if (value < 0 || value > KMeans::MAX_LOADED_COUNT)
    throw std::runtime_error("KMeans::loadImpl - the saved " + name + " (" +
                             std::to_string(value) +
                             ") is outside the supported range [0, " +
                             std::to_string(KMeans::MAX_LOADED_COUNT) + "]");
  return value;
}

} // namespace

KMeans::KMeans() = default;

KMeans::KMeans(const HeContext& he) : HeModel(he) {}

KMeans::~KMeans() = default;

// A refusal shows only as an exception, never as false, so init can ignore the result.
bool KMeans::validateTileLayout(const TTShape& shape) const
{
  if (shape.getNumDims() != 3)
    throw std::invalid_argument(
        "A 3-dimensional shape is expected, while the received shape has " +
        std::to_string(shape.getNumDims()) + " dimensions.");
  if (!shape.areAllDimsIncomplete())
    throw std::invalid_argument("Tile layout is expected to be incomplete");
  return true;
}

void KMeans::init(const PlainModel& plainModel,
                  const HeProfile& profile,
                  const PlainInputs& /*inputs*/)
{
  // The checks come before any encoding and the members are assigned last, so an exception on the
  // way leaves the counts and centroids as they were.
  always_assert(getProfile().getLazyMode() == NONE);
  const auto& plain = dynamic_cast<const KMeansPlain&>(plainModel);
  validateTileLayout(profile.getTileLayout());
  always_assert(getInputsHeTensorMetadata().size() == 1);

  const TTEncoder encoder(getHeContext(), NONE);
  // Every batch slot gets its own copy of the centroids, so all samples in a tile meet the same
  // values.
  const TTShape centroidsShape = profile.getTileLayout().getWithDuplicatedDim(batchDimension);
  std::shared_ptr<TileTensor> packed;
  // Both branches use the same shape and chain index, so predictImpl needs no separate case for
  // encoded centroids.
  if (getIsEncryptedMode()) {
    auto c = std::make_shared<CTileTensor>(getHeContext());
    encoder.encodeEncrypt(*c, centroidsShape, plain.getCentroids(), getBaseChainIndex());
    packed = c;
  } else {
    auto p = std::make_shared<PTileTensor>(getHeContext());
    encoder.encode(*p, centroidsShape, plain.getCentroids(), getBaseChainIndex());
    packed = p;
  }

  HeTensorMetadata& input = mutableInputsHeTensorMetadata().at(0);
  // Tile dimension 0 takes plain dimension 1 and tile dimension 2 takes plain dimension 0: 100
  // samples of 5 features are packed as [5, 1, 100].
  input.mapping = TensorDimensionMapping({1, std::nullopt, 0});
  // Repeating the sample over the centroid slots lets a single subtraction compare it with several
  // centroids.
  input.ttShape.getDim(centersDimension).setOriginalSize(1, false);
  input.ttShape.getDim(centersDimension).setFullyDuplicated();
  mutableOutputsHeTensorMetadata().at(0).plainShape.setBatchDim(batchDimension);

  numberOfFeatures = plain.getNumberOfFeatures();
  numCenters = plain.getNumCenters();
  centroids = packed;
}

std::vector<ModelMode> KMeans::getModelModes(const PlainModel& /*plainModel*/) const
{
  ModelMode mode;
  mode.name = "DEFAULT";
  mode.tileDims = 3;
  mode.inputsBatchDim = batchDimension;
  mode.outputsBatchDim = batchDimension;
  return {mode};
}

HeModel::COutputs KMeans::predictImpl(const CInputs& inputs) const
{
  always_assert(inputs.size() == 1);
  // The work is done on a copy, as the steps below change it in place. For the sample (1, 2) and
  // the centroid (4, 6) the differences are -3 and -4, the squares 9 and 16, and the sum 25. No
  // root is taken, which does not alter which centroid is closest.
  auto res = std::make_shared<CTileTensor>(*inputs.at(0));
  res->subTileTensor(*centroids);
  res->square();
  res->sumOverDim(featuresDimension);
  return {res};
}

std::map<int, int> KMeans::getUsedTiles() const
{
  validateInit();
  return {{centroids->getChainIndex(), centroids->getNumUsedTiles()}};
}

std::shared_ptr<PlainModel> KMeans::getPlainModel() const
{
  return std::make_shared<KMeansPlain>();
}

std::shared_ptr<ModelIoEncoderImpl> KMeans::createIoEncoderImpl() const
{
  validateInit();
  return std::make_shared<KMeansIoEncoderImpl>(*this);
}

void KMeans::validateSave() const
{
  validateInit();
  HeModel::validateSave();
}

void KMeans::saveImpl(std::ostream& out) const
{
  validateSave();
  // loadImpl reads in this order, so both methods must change together.
  HeModel::saveImpl(out);
  BinIoUtils::writeDimInt(out, numberOfFeatures);
  BinIoUtils::writeDimInt(out, numCenters);
  centroids->save(out);
}

void KMeans::loadImpl(std::istream& in)
{
  // A failure in the base record passes straight out; any later one goes through
  // discardLoadedBase.
  HeModel::loadImpl(in);
  try {
    refuseLoadedCircuitOptimization();
    const int newFeatures = readKMeansCount(in, "number of features");
    const int newCenters = readKMeansCount(in, "number of centroids");
    std::shared_ptr<Saveable> obj = Saveable::load(getHeContext(), in);
    auto newCentroids = std::dynamic_pointer_cast<TileTensor>(obj);
    if (!newCentroids)
      throw std::runtime_error(
          "Expected input to contain an object of type TileTensor. Instead "
          "found " +
          obj->getClassNameImpl());
    // The counts are those of the centroids' original sizes.
    const std::vector<int> orig = newCentroids->getShape().getOriginalSizes(false);
    // The number of dimensions is tested first because it guards the two index reads.
    if (orig.size() != 3 || orig[0] != newFeatures || orig[1] != newCenters)
      throw std::runtime_error(
          "KMeans::loadImpl - the saved centroids do not hold " +
          std::to_string(newFeatures) + " features of " +
          std::to_string(newCenters) + " centroids in 3 dimensions");
    // These assignments cannot throw, so the model takes all three values or none.
    numberOfFeatures = newFeatures;
    numCenters = newCenters;
    centroids = newCentroids;
  } catch (...) {
    discardLoadedBase();
    throw;
  }
}

} // namespace kestrova
