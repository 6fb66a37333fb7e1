#ifndef KESTROVA_AI_KMEANS_KMEANS_H_
#define KESTROVA_AI_KMEANS_KMEANS_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"

namespace kestrova {

class TileTensor;
class TTShape;

/// The encrypted twin of KMeansPlain: the centroids as a tile tensor
/// (encrypted, or only encoded, as the profile says) and a prediction that
/// computes under HE the squared Euclidean distance from every encrypted
/// sample to every centroid, one subtraction, one squaring and one sum over
/// the features. The closest centroid is chosen by the client after
/// decryption (KMeansIoEncoderImpl::postprocess), so that no comparison is
/// evaluated under HE.
///
/// Packed layout (three tile dimensions, the profile's tile layout, which
/// must be incomplete):
///   dimension 0: features (inputs, centroids); size 1 in the output
///   dimension 1: fully duplicated (inputs); centroids (centroids, output)
///   dimension 2: batch (inputs, output); fully duplicated (centroids)
///
/// Saved under the class name "KMeans": the model base record, then
/// numberOfFeatures and numCenters (int32 each) and the centroids as a
/// complete saved tile tensor. A refused load leaves the model unchanged.
///
/// Prediction is const and may run concurrently; initialisation and loading
/// need exclusive access.
class KMeans : public HeModel
{
public:
  /// The tile dimension of the features.
  static constexpr int featuresDimension = 0;
  /// The tile dimension of the batch.
  static constexpr int batchDimension = 2;
  /// Most features or centroids a loaded model may name.
  static constexpr int MAX_LOADED_COUNT = 1 << 24;

  /// An empty model bound to no context, with the defaults of a model made on one: it is initialised from
  /// model files or streams, which bind the context they create.
  KMeans();
  explicit KMeans(const HeContext& he);
  ~KMeans() override;

  std::string getClassNameImpl() const override { return "KMeans"; }

  /// From a KMeansPlain (std::bad_cast for another type) and the profile's
  /// tile layout (validateTileLayout); the profile must not be lazy.
  void init(const PlainModel& plainModel,
            const HeProfile& profile,
            const PlainInputs& inputs) override;
  /// One mode, "DEFAULT": 3 tile dimensions, batch dimension 2 for the
  /// inputs and the outputs.
  std::vector<ModelMode> getModelModes(const PlainModel& plainModel) const override;
  /// Accepts a 3-dimensional layout whose dimensions are all incomplete;
  /// throws std::invalid_argument otherwise.
  bool validateTileLayout(const TTShape& shape) const;
  /// One output [1, centroids, batch]: the squared distances.
  COutputs predictImpl(const CInputs& inputs) const override;
  /// The centroids' chain index and number of tiles.
  std::map<int, int> getUsedTiles() const override;
  /// A new, empty KMeansPlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// A new KMeansIoEncoderImpl of this model; requires initialisation.
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  int getNumberOfFeatures() const { return numberOfFeatures; }
  int getNumCenters() const { return numCenters; }
  /// The centroids (a CTileTensor or a PTileTensor); empty before init.
  std::shared_ptr<const TileTensor> getCentroids() const { return centroids; }

  /// Refuses a model not regularly initialised (one in circuit mode
  /// included): it has no centroids to write.
  void validateSave() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  std::shared_ptr<TileTensor> centroids;
  int centersDimension = 1;
  int numberOfFeatures = -1;
  int numCenters = -1;
};

} // namespace kestrova

#endif // KESTROVA_AI_KMEANS_KMEANS_H_
