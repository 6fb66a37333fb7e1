#ifndef KESTROVA_AI_STATISTIC_STATISTIC_H_
#define KESTROVA_AI_STATISTIC_STATISTIC_H_

#include <nlohmann/json_fwd.hpp>

#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/StatisticApi.h"

namespace kestrova {

class HeContext;

/// Base of the individual statistics (heat map, histogram, simple
/// statistics): keeps a copy of the metadata and checks the order of the
/// calls and the shape of every chunk. Subclasses call the base setMetadata
/// and addData first.
///
/// Not thread-safe: one statistic is driven from one thread.
class Statistic : public StatisticApi
{
public:
  explicit Statistic(const HeContext& he);
  ~Statistic() override;

  /// Refuses a chunk before setMetadata (std::runtime_error "Statistic::
  /// setMetadata() must be called before Statistic::addData()."), a chunk
  /// that is not two-dimensional or whose tile size along dimension 1 is not
  /// 1, or whose number of columns differs from the metadata's
  /// (std::invalid_argument through TTShape::reportError), and a chunk of
  /// another context. Accumulates nothing itself.
  void addData(const CTileTensor& data) override;

  /// Stores a copy of metadata; a second call fails with std::runtime_error
  /// "Statistic::setMetadata() may only be called once.", metadata of
  /// another context with the context-id message.
  void setMetadata(const AnalysisMetadata& metadata) override;

  /// The statistic's options; the base reads none.
  virtual void init(const nlohmann::json& options);

  const AnalysisMetadata& getMetadata() const { return metadata; }
  const HeContext& getHeContext() const { return he; }

protected:
  AnalysisMetadata metadata;
  const HeContext& he;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_STATISTIC_H_
