#include "ai/statistic/StatisticOutputs.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

// Loader for saved output containers, registered while the library loads.
[[maybe_unused]] const bool statisticOutputsRegistered = Saveable::internalRegisterSaveable(
    "StatisticOutputs", Saveable::makeFactory<StatisticOutputs>());

// How many container loads are running on this thread, one inside the other.
thread_local int statisticOutputsLoadDepth = 0;

// Counts one level of nested container loads for its lifetime.
struct NestingLevel
{
  NestingLevel() { ++statisticOutputsLoadDepth; }
  ~NestingLevel() { --statisticOutputsLoadDepth; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
};

} // namespace

StatisticOutputs::StatisticOutputs(const HeContext& he) : StatisticOutput(he) {}

StatisticOutputs::~StatisticOutputs() = default;

void StatisticOutputs::addOutput(const std::shared_ptr<StatisticOutput>& output)
{
  if (!output)
    throw std::invalid_argument("StatisticOutputs::addOutput - the output is null");
  if (output.get() == this)
    throw std::invalid_argument("StatisticOutputs::addOutput - a container cannot hold itself");
  he.validateSameContext(output->getHeContext());
  outputs.push_back(output);
}

nlohmann::json StatisticOutputs::decryptDecode() const
{
  nlohmann::json res;
  for (const auto& output : outputs)
    res[output->getStatisticType()] = output->decryptDecode();
  return res;
}

void StatisticOutputs::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeSizeT(out, outputs.size());
  for (const auto& output : outputs)
    output->save(out);
}

void StatisticOutputs::loadImpl(std::istream& in)
{
  NestingLevel level;
  if (statisticOutputsLoadDepth > MAX_NESTING)
    throw std::runtime_error("StatisticOutputs::loadImpl - containers nested more than " +
                             std::to_string(MAX_NESTING) + " deep");
  const size_t count = BinIoUtils::readSizeTChecked(in, MAX_OUTPUTS);
  // Collected apart and committed at the end: a failure keeps no output.
  std::vector<std::shared_ptr<StatisticOutput>> loaded;
  for (size_t i = 0; i < count; ++i)
    loaded.push_back(Saveable::loadAndVerifyClass<StatisticOutput>(he, in, "StatisticOutput"));
  outputs = std::move(loaded);
}

} // namespace kestrova
