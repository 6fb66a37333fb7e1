/*
 * Builds encrypted histograms by comparing the values of a column with the edges of its bins.
 * Options set the number of bins, the sign settings and any plain bounds; setMetadata then
 * prepares one empty record per column, and addData fills the records chunk by chunk. For each
 * column it obtains the edges, takes the differences to them, scales these, turns them into signs
 * and multiplies the two signs into a count. Whether a column has both plain bounds decides the
 * source of the edges and of the scale alike, so the two must stay in step.
 */
#include "ai/statistic/Histogram.h"

#include <climits>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ai/statistic/ColMetadata.h"
#include "ai/statistic/HistogramOutput.h"
#include "hebase/HeContext.h"
#include "hebase/utils/OwnContext.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// An integer option: a boolean (0 or 1) or a number truncated toward zero,
// refused when it does not fit an int; any other JSON type fails with the
// JSON library's type error.
int histogramIntOption(const nlohmann::json& value, const std::string& key)
{
  if (value.is_boolean())
    return value.get<bool>() ? 1 : 0;
  if (!value.is_number())
    return value.get<int>();
  const double d = value.get<double>();
  // The limits lie one beyond the int range because the cast truncates: 2147483647.9 becomes
  // 2147483647 and passes, 2147483648 does not. Written as a negation, the test also refuses a
  // NaN, for which both comparisons are false.
  if (!(d > static_cast<double>(INT_MIN) - 1 && d < static_cast<double>(INT_MAX) + 1))
    throw std::invalid_argument("Histogram initialization failed: \"" + key +
                                "\" must fit a 32-bit integer, while " + value.dump() +
                                " is given.");
  return static_cast<int>(d);
}

// The bounds of one of the two bound options.
std::map<std::string, double> histogramBoundsOption(const nlohmann::json& value)
{
  return value.get<std::map<std::string, double>>();
}

} // namespace

Histogram::Histogram(const HeContext& he)
    : Statistic(he), output(std::make_shared<HistogramOutput>(he))
{
}

Histogram::~Histogram() = default;

void Histogram::init(const nlohmann::json& options)
{
  // Numbers left out keep their present values, but the bound maps start empty, so a second call
  // has to repeat the bounds.
  int newGRep = gRep, newFRep = fRep, newBins = bins;
  std::map<std::string, double> newLower, newUpper;
  if (options.is_object()) {
    if (options.contains("grep"))
      newGRep = histogramIntOption(options.at("grep"), "grep");
    if (options.contains("frep"))
      newFRep = histogramIntOption(options.at("frep"), "frep");
    if (options.contains("lower_bounds"))
      newLower = histogramBoundsOption(options.at("lower_bounds"));
    if (options.contains("upper_bounds"))
      newUpper = histogramBoundsOption(options.at("upper_bounds"));
    if (options.contains("bins"))
      newBins = histogramIntOption(options.at("bins"), "bins");
  }
  if (newBins <= 0)
    throw std::invalid_argument(
        "Histogram initialization failed: \"bins\" must be positive, while " +
        std::to_string(newBins) + " is given.");
  // Only names present in both maps are compared. A name with one bound is accepted, but hasBounds
  // then treats the column as having none. Equal bounds would make bins of width zero.
  for (const auto& [name, lower] : newLower) {
    auto up = newUpper.find(name);
    if (up != newUpper.end() && !(lower < up->second))
      throw std::invalid_argument("Histogram initialization failed: the lower bound of column " +
                                  name + " (" + std::to_string(lower) +
                                  ") must be below its upper bound (" +
                                  std::to_string(up->second) + ").");
  }
  gRep = newGRep;
  fRep = newFRep;
  bins = newBins;
  lowerBounds = std::move(newLower);
  upperBounds = std::move(newUpper);
}

std::shared_ptr<StatisticOutput> Histogram::compute() const
{
  return output;
}

void Histogram::setMetadata(const AnalysisMetadata& m)
{
  // The base class goes first because initializeEmptyOutput reads the column names from the stored
  // metadata. Counts gathered before are dropped.
  Statistic::setMetadata(m);
  initializeEmptyOutput();
}

void Histogram::initializeEmptyOutput()
{
  output->reset(metadata.getColumnNames());
}

bool Histogram::hasBounds(const std::string& name) const
{
  return lowerBounds.count(name) != 0 && upperBounds.count(name) != 0;
}

void Histogram::getHistogramBins(const AnalysisMetadata& m,
                                 int columnIndex,
                                 CTileTensor& lowerEdges,
                                 CTileTensor& upperEdges) const
{
  validateOwnContext(he, lowerEdges, upperEdges);
  const std::string name = m.getColumnNames().at(columnIndex);
  if (hasBounds(name)) {
    const int slots = he.slotCount();
    // Tile size 1 in dimension 1 gives every bin a tile of its own, with its edge repeated in all
    // slots: 5 bins take 5 tiles.
    TTShape shape({slots, 1});
    shape.setOriginalSizes({1, bins});
    shape.getDim(0).setNumDuplicated(slots);
    getHistogramBins(shape, lowerBounds.at(name), upperBounds.at(name), lowerEdges, upperEdges);
    return;
  }
  if (m.getNumChunks() > 1)
    throw std::runtime_error(
        "The lower and upper bounds on column " + name +
        " are not fully provided. Computing a histogram on more than one chunk of data requires "
        "providing lower and upper bounds on all of the histogram columns.");
  getHistogramBins(m.getHistogramLimit(columnIndex, 0), m.getHistogramLimit(columnIndex, 1),
                   lowerEdges, upperEdges);
}

void Histogram::getHistogramBins(const TTShape& shape,
                                 double lower,
                                 double upper,
                                 CTileTensor& lowerEdges,
                                 CTileTensor& upperEdges) const
{
  validateOwnContext(he, lowerEdges, upperEdges);
  const double step = (upper - lower) / bins;
  DoubleTensor lo({1, bins}), up({1, bins});
  // One running value serves both tensors, so the upper edge of a bin is exactly the lower edge of
  // the next. Bounds 0 and 10 with 5 bins give step 2, lower edges 0, 2, 4, 6, 8 and upper edges
  // 2, 4, 6, 8, 10.
  double x = lower;
  for (int j = 0; j < bins; ++j) {
    lo.at(0, j) = x;
    x += step;
    up.at(0, j) = x;
  }
  TTEncoder enc(he, NONE);
  enc.encodeEncrypt(lowerEdges, shape, lo, -1);
  enc.encodeEncrypt(upperEdges, shape, up, -1);
}

void Histogram::getHistogramBins(const CTileTensor& lowerLimit,
                                 const CTileTensor& upperLimit,
                                 CTileTensor& lowerEdges,
                                 CTileTensor& upperEdges) const
{
  validateOwnContext(he, lowerLimit, upperLimit, lowerEdges, upperEdges);
  CTileTensor step = upperLimit.getSub(lowerLimit);
  step.multiplyScalar(1.0 / bins);
  CTileTensor running = lowerLimit;
  // The scaling may have cost step a level. Starting from its chain index puts the first edge on
  // the same level as the edges made by adding step.
  running.setChainIndex(step);
  std::vector<CTileTensor> lowers, uppers;
  for (int j = 0; j < bins; ++j) {
    lowers.push_back(running);
    running.add(step);
    uppers.push_back(running);
  }
  lowerEdges = CTileTensor::combineAlongDim(lowers, 1);
  upperEdges = CTileTensor::combineAlongDim(uppers, 1);
}

void Histogram::multiplyByScale(CTileTensor& values,
                                const AnalysisMetadata& m,
                                int columnIndex) const
{
  const std::string name = m.getColumnNames().at(columnIndex);
  if (hasBounds(name))
    values.multiplyScalar(
        ColMetadata::getScaleForHistogram(lowerBounds.at(name), upperBounds.at(name)));
  else
    values.multiply(m.getScaleForHistogram(columnIndex));
}

void Histogram::addData(const CTileTensor& data)
{
  Statistic::addData(data);
  const TTFunctionEvaluator fe(he);
  std::vector<HistogramBins>& records = output->getHistograms();
  // Computed apart and committed at the end, so that a refused chunk (a
  // column without bounds on several chunks) counts in no column.
  std::vector<HistogramBins> updated;
  for (int i = 0; i < metadata.getNumColumns(); ++i) {
    HistogramBins rec(he);
    getHistogramBins(metadata, i, rec.lowerEdges, rec.upperEdges);
    const CTileTensor column = data.getSlice(1, i, 1);
    CTileTensor above = column.getSub(rec.lowerEdges);
    multiplyByScale(above, metadata, i);
    // Subtracting the edge also changes the slots that hold no row, so they are reset before the
    // sign approximation, which is accurate only for inputs in a bounded range.
    above.clearUnknowns();
    fe.signInPlace(above, gRep, fRep, 1.0, true);
    CTileTensor below = rec.upperEdges.getSub(column);
    multiplyByScale(below, metadata, i);
    below.clearUnknowns();
    fe.signInPlace(below, gRep, fRep, 1.0, true);
    // The product acts as a count, near 1 for a row inside the bin and near 0 elsewhere. For the
    // value 5, the bin from 4 to 6 gives 1 * 1 = 1 and the bin from 6 to 8 gives 0 * 1 = 0.
    CTileTensor counts = above.getMultiply(below);
    // Whatever the signs left in slots without a row must go, as every slot is added to the count
    // after decryption.
    counts.clearUnknowns();
    counts.sumTilesOverDim(0);
    // Every slot of the remaining tile row counts (the unused ones hold 0),
    // so that the counts of chunks of any length add up.
    counts.resizeOriginalDim(0, counts.getShape().getDim(0).getTileSize());
    if (records.at(i).counts.getIsPacked()) {
      rec.counts = records[i].counts;
      rec.counts.add(counts);
    } else {
      rec.counts = std::move(counts);
    }
    updated.push_back(std::move(rec));
  }
  records = std::move(updated);
}

} // namespace kestrova
