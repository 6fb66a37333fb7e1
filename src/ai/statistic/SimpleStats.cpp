/*
 * Accumulates, per column of an encrypted table, the sums of centred powers from which the moments
 * are worked out after decryption. The means come first: setMetadata derives them from the
 * metadata's sums and stores them in the shared output with the interval factor and the kurtosis
 * scales. Each addData call then subtracts those means from its chunk and adds the second, third
 * and fourth powers to the same output. Scales therefore have to be given before the metadata, and
 * the metadata before the first chunk.
 */
#include "ai/statistic/SimpleStats.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <boost/math/special_functions/erf.hpp>
#include <nlohmann/json.hpp>

#include "ai/statistic/SimpleStatsOutput.h"
#include "hebase/CTile.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"

namespace kestrova {

SimpleStats::SimpleStats(const HeContext& he)
    : Statistic(he), output(std::make_shared<SimpleStatsOutput>(he))
{
}

SimpleStats::~SimpleStats() = default;

void SimpleStats::init(const nlohmann::json& options)
{
  if (!options.is_object())
    return;
  double level = confidenceLevel;
  std::map<std::string, double> scales = kurtosisScales;
  if (options.contains("confidence_level")) {
    level = options.at("confidence_level").get<double>();
    // The negated form also refuses NaN, for which both comparisons are false.
    if (!(level > 0 && level < 1)) {
      char text[64];
      std::snprintf(text, sizeof(text), "%f", level);
      throw std::invalid_argument("SimpleStats initialization failed: \"confidence_leve\" "
                                  "parameter must be in the range (0, 1), while the given "
                                  "confidence_level is " +
                                  std::string(text) + ".");
    }
  }
  if (options.contains("kurtosis_scales")) {
    // The output receives its copy of the scales in setMetadata, while addData reads this object's
    // map. A later change would make decryption divide by another scale than the one multiplied
    // in.
    if (!metadata.isEmpty())
      throw std::invalid_argument(
          "SimpleStats initialization failed: \"kurtosis_scales\" must be given before setMetadata");
    for (const auto& [name, scale] :
         options.at("kurtosis_scales").get<std::map<std::string, double>>()) {
      if (scale == 0)
        throw std::invalid_argument("SimpleStats initialization failed: the kurtosis scale of "
                                    "column " +
                                    name + " must not be 0");
      scales[name] = scale;
    }
  }
  confidenceLevel = level;
  kurtosisScales = std::move(scales);
}

std::shared_ptr<StatisticOutput> SimpleStats::compute() const
{
  // Hands out the object that addData keeps adding to, so chunks added later also show in a result
  // returned earlier.
  return output;
}

void SimpleStats::setMetadata(const AnalysisMetadata& m)
{
  const int n = m.getNumRows();
  if (n < 2)
    throw std::invalid_argument(
        "SimpleStats requires at least 2 rows, while the metadata describes " + std::to_string(n));
  const int numCols = m.getNumColumns();
  // Sized up front so that each parallel task writes only its own element.
  std::vector<CTile> means(numCols, CTile(he));
  const double inverseRows = 1.0 / n;
  ParallelUtils::parallelFor(numCols, [&](long i) {
    CTile mean = m.getSum(static_cast<int>(i));
    mean.multiplyScalar(inverseRows);
    means[i] = std::move(mean);
  });
  // Throws on a second call, so it has to run before the output is touched; otherwise the sums
  // gathered so far would be reset.
  Statistic::setMetadata(m);
  output->columnNames = metadata.getColumnNames();
  output->means = std::move(means);
  output->varianceSums.assign(numCols, CTile(he));
  output->skewnessSums.assign(numCols, CTile(he));
  output->kurtosisSums.assign(numCols, CTile(he));
  // For a level of 0.95 and 100 rows this is about 1.96 / 10 = 0.196.
  output->confidenceIntervalFactor = getZValue(confidenceLevel) / std::sqrt(static_cast<double>(n));
  output->kurtosisScales = kurtosisScales;
}

void SimpleStats::applyKurtosisScale(CTileTensor& t, int columnIndex) const
{
  const std::string name = metadata.getColumnNames().at(columnIndex);
  auto it = kurtosisScales.find(name);
  t.multiplyScalar(it == kurtosisScales.end() ? DEFAULT_KURTOSIS_SCALE : it->second);
}

void SimpleStats::addData(const CTileTensor& data)
{
  Statistic::addData(data);
  const int numCols = metadata.getNumColumns();
  TTShape meansShape = data.getShape();
  // The means form a single row, duplicated along the row dimension, so one tile per column can be
  // subtracted from all rows of the chunk.
  meansShape.setOriginalSizes({1, numCols});
  meansShape.getDim(0).setFullyDuplicated();
  const CTileTensor means = CTileTensor::internalCreateFromCTileVector(he, meansShape, output->means);
  const CTileTensor centred = data.getSub(means);
  // Uses the row count of the whole table, not of this chunk, so that the partial sums of all
  // chunks simply add up.
  const double f = 1.0 / (metadata.getNumRows() - 1);
  // Computed apart and added at the end, so that a failure adds nothing.
  std::vector<CTile> var, skew, kurt;
  for (int i = 0; i < numCols; ++i) {
    const CTileTensor d = centred.getSlice(1, i, 1);
    // With d = 2, f = 0.5 and scale 0.001: a = 0.5 * 4 = 2, b = 2 * 2 = 4, g = 0.002^2 = 0.000004
    // and c = 2 * g = 0.000008. Dividing c by 0.001^2 gives back 8 = 0.5 * 2^4.
    CTileTensor a = d.getMultiplyScalar(f);
    a.multiply(d);
    CTileTensor b = a.getMultiply(d);
    CTileTensor g = d;
    applyKurtosisScale(g, i);
    g.square();
    CTileTensor c = a.getMultiply(g);
    for (CTileTensor* t : {&a, &b, &c})
      t->sumTilesOverDim(0);
    var.push_back(a.getTileByFlatIndex(0));
    skew.push_back(b.getTileByFlatIndex(0));
    kurt.push_back(c.getTileByFlatIndex(0));
  }
  std::vector<CTile>* const targets[] = {&output->varianceSums, &output->skewnessSums,
                                         &output->kurtosisSums};
  std::vector<CTile>* const sources[] = {&var, &skew, &kurt};
  for (int s = 0; s < 3; ++s)
    for (int i = 0; i < numCols; ++i) {
      CTile& entry = targets[s]->at(i);
      // The first chunk replaces the empty tile left by setMetadata; later ones are added.
      if (entry.isEmpty())
        entry = (*sources[s])[i];
      else
        entry.add((*sources[s])[i]);
    }
}

double SimpleStats::inverseNormalCdf(double p)
{
  return std::sqrt(2.0) * boost::math::erf_inv(2 * p - 1);
}

double SimpleStats::getZValue(double confidenceLevel)
{
  // A level of 0.95 leaves 0.025 in each tail, so the quantile is taken at 0.975, about 1.96.
  return inverseNormalCdf((confidenceLevel + 1) * 0.5);
}

} // namespace kestrova
