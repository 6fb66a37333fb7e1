/*
 * Holds the encrypted bins of each column and turns them into readable counts, or saves and loads
 * them. Names and records are parallel lists: reset and loadImpl replace both together, and index
 * i means the same column in each. Between reset and the first chunk the records are empty; they
 * can be saved in that state but not decrypted.
 */
#include "ai/statistic/HistogramOutput.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

namespace kestrova {

namespace {

// Loader for saved histogram results, registered while the library loads.
[[maybe_unused]] const bool histogramOutputRegistered = Saveable::internalRegisterSaveable(
    "HistogramOutput", Saveable::makeFactory<HistogramOutput>());

// v rounded to two decimals.
double roundToCents(double v)
{
  // For example, 1.23456 becomes 123 / 100 = 1.23; halves go away from zero.
  return std::round(100 * v) / 100;
}

} // namespace

HistogramOutput::HistogramOutput(const HeContext& he) : StatisticOutput(he) {}

HistogramOutput::~HistogramOutput() = default;

void HistogramOutput::reset(const std::vector<std::string>& names)
{
  std::vector<HistogramBins> records;
  for (size_t i = 0; i < names.size(); ++i)
    records.emplace_back(he);
  histograms = std::move(records);
  columnNames = names;
}

nlohmann::json HistogramOutput::decryptDecode() const
{
  TTEncoder enc(he, NONE);
  nlohmann::json res;
  for (size_t i = 0; i < histograms.size(); ++i) {
    const HistogramBins& h = histograms[i];
    if (!h.counts.getIsPacked())
      throw std::runtime_error("HistogramOutput::decryptDecode - column " + columnNames.at(i) +
                               " holds no counts yet");
    const DoubleTensor lower = enc.decryptDecodeDouble(h.lowerEdges);
    const DoubleTensor upper = enc.decryptDecodeDouble(h.upperEdges);
    const DoubleTensor counts = enc.decryptDecodeDouble(h.counts);
    nlohmann::json bins = nlohmann::json::array();
    for (int j = 0; j < counts.getDimSize(1); ++j) {
      double samples = 0;
      // Each slot holds a partial count plus a small error, so rounding comes before adding: 2.98,
      // 1.03 and 0.01 give 3 + 1 + 0 = 4, and small errors of many slots do not pile up.
      for (int r = 0; r < counts.getDimSize(0); ++r)
        samples += std::round(counts.at(r, j));
      bins.push_back({{"min", roundToCents(lower.at(0, j))},
                      {"max", roundToCents(upper.at(0, j))},
                      {"samples", samples}});
    }
    // Keyed by name, so of two columns with the same name the later one remains.
    res[columnNames.at(i)]["bins"] = bins;
  }
  return res;
}

void HistogramOutput::saveImpl(std::ostream& out) const
{
  // The records can be changed through getHistograms: what load would
  // refuse is refused before the body is written.
  if (histograms.size() != columnNames.size())
    throw std::runtime_error("HistogramOutput::saveImpl - " + std::to_string(histograms.size()) +
                             " histograms for " + std::to_string(columnNames.size()) + " columns");
  // All records are checked first, as HistogramBins::save alone would find a bad one only after
  // earlier ones were written.
  for (const HistogramBins& h : histograms)
    h.validate();
  BinIoUtils::writeStringVector(out, columnNames);
  for (const HistogramBins& h : histograms)
    h.save(out);
}

void HistogramOutput::loadImpl(std::istream& in)
{
  std::vector<std::string> names = BinIoUtils::readStringVector(in, MAX_COLUMNS, MAX_NAME_LENGTH);
  std::vector<HistogramBins> records;
  // No record count is stored; the number of names gives it.
  for (size_t i = 0; i < names.size(); ++i) {
    records.emplace_back(he);
    records.back().load(in);
  }
  histograms = std::move(records);
  columnNames = std::move(names);
}

} // namespace kestrova
