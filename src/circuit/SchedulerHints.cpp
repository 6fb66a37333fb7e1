/*
 * Forwards block and era marks to the circuit of a recording context, which is found by a runtime
 * type check; for another context the lookup gives null and the call returns without effect.
 */
#include "circuit/SchedulerHints.h"

#include <memory>

#include "circuit/Circuit.h"
#include "circuit/EraInfo.h"
#include "hebase/mockup/CircuitContext.h"

namespace kestrova {
namespace circuit {

const std::string SchedulerHints::EMBARRASSINGLY_PARALLEL =
    "embarrassingly parallel";

namespace {

Circuit* recordedCircuit(const HeContext& context)
{
  auto* rec = dynamic_cast<const CircuitContext*>(&context);
  return rec == nullptr ? nullptr : &rec->circuit;
}

} // namespace

void SchedulerHints::startBlock(const HeContext& context,
                                const std::string& blockType,
                                bool unique)
{
  if (Circuit* c = recordedCircuit(context))
    c->startGroup(blockType, unique);
}

void SchedulerHints::endBlock(const HeContext& context,
                              const std::string& blockType)
{
  if (Circuit* c = recordedCircuit(context))
    c->endGroup(blockType);
}

bool SchedulerHints::isBlock(const std::string& groupName,
                             const std::string& blockType)
{
  // A prefix test, so the numbered names of unique groups match too: "embarrassingly parallel #7"
  // matches "embarrassingly parallel". A name shorter than blockType does not match.
  return groupName.compare(0, blockType.size(), blockType) == 0;
}

void SchedulerHints::startEra(const HeContext& context, const EraInfo& era)
{
  if (Circuit* c = recordedCircuit(context))
    c->getEras().push_back(std::make_shared<EraInfo>(era));
}

} // namespace circuit
} // namespace kestrova
