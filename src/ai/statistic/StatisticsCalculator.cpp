/*
 * Fans each call out to a list of statistics built from JSON parameters. The constructor creates
 * and configures them, setMetadata and addData pass their argument to each in turn, and compute
 * gathers the results in the same order.
 */
#include "ai/statistic/StatisticsCalculator.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ai/statistic/Heatmap.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/StatisticOutputs.h"

namespace kestrova {

StatisticsCalculator::StatisticsCalculator(const HeContext& he, const nlohmann::json& params)
    : he(he)
{
  for (const auto& item : params.items()) {
    std::shared_ptr<Statistic> statistic = create(item.key());
    // Options are applied before the statistic joins the list, and before any metadata can reach
    // it, as the kurtosis scales of SimpleStats require.
    statistic->init(item.value());
    statistics.push_back(statistic);
  }
}

StatisticsCalculator::~StatisticsCalculator() = default;

std::shared_ptr<Statistic> StatisticsCalculator::create(const std::string& name) const
{
  if (name == "heatmap")
    return std::make_shared<Heatmap>(he);
  if (name == "histogram")
    return std::make_shared<Histogram>(he);
  if (name == "simpleStats")
    return std::make_shared<SimpleStats>(he);
  throw std::invalid_argument("Statistic creation failed: Unkown statistic type " + name + ".");
}

void StatisticsCalculator::setMetadata(const AnalysisMetadata& metadata)
{
  for (const auto& statistic : statistics)
    statistic->setMetadata(metadata);
}

void StatisticsCalculator::addData(const CTileTensor& data)
{
  for (const auto& statistic : statistics)
    statistic->addData(data);
}

std::shared_ptr<StatisticOutput> StatisticsCalculator::compute() const
{
  // The container is new on each call, but it holds the pointers the statistics return, not copies
  // of their results.
  auto res = std::make_shared<StatisticOutputs>(he);
  for (const auto& statistic : statistics)
    res->addOutput(statistic->compute());
  return res;
}

} // namespace kestrova
