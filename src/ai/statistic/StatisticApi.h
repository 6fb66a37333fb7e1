#ifndef KESTROVA_AI_STATISTIC_STATISTICAPI_H_
#define KESTROVA_AI_STATISTIC_STATISTICAPI_H_

#include <memory>

namespace kestrova {

class AnalysisMetadata;
class CTileTensor;
class StatisticOutput;

/// The interface of anything that computes statistics over encrypted data:
/// it takes the metadata of all the data once (setMetadata), then the
/// encrypted chunks one by one (addData), and yields an encrypted result at
/// any time (compute); more chunks may follow a compute.
class StatisticApi
{
public:
  virtual ~StatisticApi();

  /// The result over all chunks added so far.
  virtual std::shared_ptr<StatisticOutput> compute() const = 0;

  /// Adds one encrypted chunk, [rows, columns] in tiles of [S, 1].
  virtual void addData(const CTileTensor& data) = 0;

  /// The metadata of all chunks together (merged with AnalysisMetadata::add).
  virtual void setMetadata(const AnalysisMetadata& metadata) = 0;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_STATISTICAPI_H_
