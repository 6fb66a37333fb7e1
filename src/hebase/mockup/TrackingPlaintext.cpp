#include "hebase/mockup/TrackingPlaintext.h"

namespace kestrova {

TrackingPlaintext::TrackingPlaintext(const TrackingContext& context)
    : TrackingObject(context)
{
}

TrackingPlaintext::TrackingPlaintext(const TrackingPlaintext& src)
    : TrackingObject(src)
{
}

TrackingPlaintext::~TrackingPlaintext() = default;

void TrackingPlaintext::setChainIndex(int ci)
{
  // A plaintext may be raised as well as lowered.
  setValidatedChainIndex(ci, -1);
}

} // namespace kestrova
