#ifndef KESTROVA_AI_STATISTIC_STATISTICOUTPUTS_H_
#define KESTROVA_AI_STATISTIC_STATISTICOUTPUTS_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "ai/statistic/StatisticOutput.h"

namespace kestrova {

/// The results of several statistics, in the order they were added: the
/// output of a StatisticsCalculator. Decrypts into one JSON object with a
/// member per held output, named by its statistic type.
///
/// Saved under "StatisticOutputs": the number of outputs (uint64, at most
/// MAX_OUTPUTS on loading), then every output as a complete saved object.
class StatisticOutputs : public StatisticOutput
{
public:
  static constexpr size_t MAX_OUTPUTS = 100000;

  explicit StatisticOutputs(const HeContext& he);
  ~StatisticOutputs() override;

  /// Appends output, which must be non-null and of this context.
  void addOutput(const std::shared_ptr<StatisticOutput>& output);

  /// The held outputs in order.
  const std::vector<std::shared_ptr<StatisticOutput>>& getOutputs() const { return outputs; }

  std::string getStatisticType() const override { return "multiple_statistics"; }
  std::string getClassNameImpl() const override { return "StatisticOutputs"; }

  /// JSON null without outputs; otherwise an object with the decrypted
  /// result of every output under its statistic type (a later output of
  /// the same type replaces an earlier one).
  nlohmann::json decryptDecode() const override;

  void saveImpl(std::ostream& out) const override;

  /// Reads the body; on failure this object is unchanged. A nested object
  /// that is not a StatisticOutput fails with "Expected input to contain an
  /// object of type StatisticOutput. Instead found <class>".
  void loadImpl(std::istream& in) override;

  /// Nesting depth of containers a load accepts.
  static constexpr int MAX_NESTING = 8;

private:
  std::vector<std::shared_ptr<StatisticOutput>> outputs;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_STATISTICOUTPUTS_H_
