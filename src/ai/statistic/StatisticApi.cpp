/*
 * Defines the interface's virtual destructor outside the header.
 */
#include "ai/statistic/StatisticApi.h"

namespace kestrova {

StatisticApi::~StatisticApi() = default;

} // namespace kestrova
