#ifndef KESTROVA_AI_STATISTIC_STATISTICOUTPUT_H_
#define KESTROVA_AI_STATISTIC_STATISTICOUTPUT_H_

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "hebase/utils/Saveable.h"

namespace kestrova {

class HeContext;

/// The saveable base of the encrypted results of the statistics. The data
/// owner loads a result (loadStatisticOutput) and decrypts it into JSON.
class StatisticOutput : public Saveable
{
public:
  explicit StatisticOutput(const HeContext& he);
  ~StatisticOutput() override;

  int getContextId() const override;
  const HeContext& getHeContext() const { return he; }

  /// "heatmap", "histogram", "simpleStats" or "multiple_statistics".
  virtual std::string getStatisticType() const = 0;

  /// Decrypts the result into JSON; needs the secret key. The output is not
  /// changed.
  virtual nlohmann::json decryptDecode() const = 0;

protected:
  const HeContext& he;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_STATISTICOUTPUT_H_
