/*
 * Ties a result to its context by reference, so the context must outlive the result.
 */
#include "ai/statistic/StatisticOutput.h"

#include "hebase/HeContext.h"

namespace kestrova {

StatisticOutput::StatisticOutput(const HeContext& he) : he(he) {}

StatisticOutput::~StatisticOutput() = default;

int StatisticOutput::getContextId() const
{
  return he.getContextId();
}

} // namespace kestrova
