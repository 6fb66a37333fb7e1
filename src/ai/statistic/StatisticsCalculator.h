#ifndef KESTROVA_AI_STATISTIC_STATISTICSCALCULATOR_H_
#define KESTROVA_AI_STATISTIC_STATISTICSCALCULATOR_H_

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/statistic/StatisticApi.h"

namespace kestrova {

class HeContext;
class Statistic;

/// The entry point of the statistics on the computing side: creates one
/// statistic per member of a JSON object of parameters (the key names the
/// statistic: "heatmap", "histogram" or "simpleStats"; the value holds its
/// options), in the object's key order, and drives them all together. Its
/// result is a StatisticOutputs holding every statistic's result in order.
///
/// Not thread-safe: driven from one thread.
class StatisticsCalculator : public StatisticApi
{
public:
  /// Creates and initialises the statistics of params (null: none). An
  /// unknown name fails with std::invalid_argument "Statistic creation
  /// failed: Unkown statistic type <name>."; the items of an array are named
  /// 0, 1, ..., and a string, number or boolean has one item with an empty
  /// name, so they fail the same way.
  StatisticsCalculator(const HeContext& he, const nlohmann::json& params);
  ~StatisticsCalculator() override;

  /// A new, uninitialised statistic of that name on the context.
  std::shared_ptr<Statistic> create(const std::string& name) const;

  /// setMetadata of every statistic, in order.
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// addData of every statistic, in order.
  void addData(const CTileTensor& data) override;

  /// A new StatisticOutputs holding the result of every statistic, in order.
  std::shared_ptr<StatisticOutput> compute() const override;

  const std::vector<std::shared_ptr<Statistic>>& getStatistics() const { return statistics; }

private:
  const HeContext& he;
  std::vector<std::shared_ptr<Statistic>> statistics;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_STATISTICSCALCULATOR_H_
