#ifndef KESTROVA_AI_KMEANS_KMEANSIOENCODERIMPL_H_
#define KESTROVA_AI_KMEANS_KMEANSIOENCODERIMPL_H_

#include <string>

#include "ai/ModelIoEncoderImpl.h"

namespace kestrova {

/// The client-side encoder of KMeans: the generic model encoder, whose
/// decoded output (the squared distances [1, centroids, batch]) it reduces
/// to the index of the closest centroid of every sample, [1, batch] (the
/// lowest index among equal distances). Saved under the class name
/// "KMeansIoEncoderImpl" with the body of the generic encoder.
class KMeansIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// Empty, filled by loading.
  explicit KMeansIoEncoderImpl(const HeContext& he);
  /// From an initialised model.
  explicit KMeansIoEncoderImpl(const HeModel& model);
  ~KMeansIoEncoderImpl() override;

  /// One tensor [1, batch] from the first decoded output [1, centroids,
  /// batch]; fails with std::invalid_argument for an output of another
  /// order.
  Inputs postprocess(const Inputs& outputs) const override;

  std::string getClassNameImpl() const override { return "KMeansIoEncoderImpl"; }
};

} // namespace kestrova

#endif // KESTROVA_AI_KMEANS_KMEANSIOENCODERIMPL_H_
