/*
 * Turns chunks of encrypted rows into running covariances, one tile per pair of columns. Metadata
 * has to be set before a chunk is added, since it supplies the column names, sums and row count
 * used here and empties the output. Each chunk is centred on the column means, its columns are
 * multiplied pairwise, and the products go to the shared output in one last step.
 */
#include "ai/statistic/Heatmap.h"

#include <stdexcept>

#include "ai/statistic/HeatmapOutput.h"
#include "hebase/CTile.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"

namespace kestrova {

Heatmap::Heatmap(const HeContext& he)
    : Statistic(he), output(std::make_shared<HeatmapOutput>(he))
{
}

Heatmap::~Heatmap() = default;

std::shared_ptr<StatisticOutput> Heatmap::compute() const
{
  return output;
}

void Heatmap::setMetadata(const AnalysisMetadata& m)
{
  // Checked before anything is changed; a single row would make the N - 1 in addData zero.
  if (m.getNumRows() < 2)
    throw std::invalid_argument("Heatmap requires at least 2 rows, while the metadata describes " +
                                std::to_string(m.getNumRows()));
  // With j <= k, n columns make n(n + 1)/2 pairs: 446 columns give 99681, within the 100000
  // entries allowed, while 447 give 100128.
  const long n = m.getNumColumns();
  if (n * (n + 1) / 2 > static_cast<long>(HeatmapOutput::MAX_ENTRIES))
    throw std::invalid_argument("Heatmap supports the pairs of at most 446 columns, while the "
                                "metadata describes " +
                                std::to_string(n));
  Statistic::setMetadata(m);
  output->setColumnNames(metadata.getColumnNames());
}

CTileTensor Heatmap::getMeans(const AnalysisMetadata& metadata, const TTShape& shape)
{
  const int n = metadata.getNumColumns();
  const double inverseRows = 1.0 / metadata.getNumRows();
  std::vector<CTile> means;
  for (int i = 0; i < n; ++i) {
    means.push_back(metadata.getSum(i));
    means.back().multiplyScalar(inverseRows);
  }
  // The tiling follows the data's, so that the one row of means, repeated over the row slots, can
  // be subtracted from every tile of rows.
  TTShape meansShape = shape;
  meansShape.setOriginalSizes({1, n});
  meansShape.getDim(0).setFullyDuplicated();
  return CTileTensor::internalCreateFromCTileVector(metadata.getHeContext(), meansShape, means);
}

void Heatmap::addData(const CTileTensor& data)
{
  Statistic::addData(data);
  const int n = metadata.getNumColumns();
  // Uses the row count of the whole data, not of this chunk, so tiles of separate chunks simply
  // add up.
  const double factor = 1.0 / (metadata.getNumRows() - 1);
  const CTileTensor centred = data.getSub(getMeans(metadata, data.getShape()));
  std::vector<CTileTensor> columns;
  for (int i = 0; i < n; ++i)
    columns.push_back(centred.getSlice(1, i, 1));
  // Computed apart and added at the end, so that a failure adds nothing.
  std::vector<std::pair<HeatmapOutput::Key, CTile>> products;
  for (int j = 0; j < n; ++j)
    for (int k = j; k < n; ++k) {
      CTileTensor p = columns[j].getMultiply(columns[k]);
      p.multiplyScalar(factor);
      p.sumTilesOverDim(0);
      products.emplace_back(HeatmapOutput::Key(j, k), p.getTileByFlatIndex(0));
    }
  for (const auto& [key, tile] : products)
    output->accumulate(key, tile);
}

} // namespace kestrova
