/*
 * Turns decoded distances into cluster indexes, working on a copy so that the caller's outputs
 * stay intact.
 */
#include "ai/kmeans/KMeansIoEncoderImpl.h"

#include <memory>
#include <stdexcept>

#include "math/DoubleTensor.h"

namespace kestrova {

KMeansIoEncoderImpl::KMeansIoEncoderImpl(const HeContext& he)
    : ModelIoEncoderImpl(he)
{
}

KMeansIoEncoderImpl::KMeansIoEncoderImpl(const HeModel& model)
    : ModelIoEncoderImpl(model)
{
}

KMeansIoEncoderImpl::~KMeansIoEncoderImpl() = default;

ModelIoEncoderImpl::Inputs KMeansIoEncoderImpl::postprocess(
    const Inputs& outputs) const
{
  auto t = std::make_shared<DoubleTensor>(*outputs.at(0));
  if (t->order() != 3)
    throw std::invalid_argument(
        "KMeansIoEncoderImpl: the decoded distances are expected to have 3 "
        "dimensions [1, centroids, batch], while their shape is " +
        t->getShapeAsString());
  // Distances 25, 4 and 9 of one sample to three centroids become index 1; the reshape then drops
  // the centroid dimension.
  const int batch = t->getDimSize(2);
  t->argMinOverDim(1);
  t->reshape({1, batch}, false, true);
  return {t};
}

} // namespace kestrova
