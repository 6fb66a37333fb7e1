/*
 * Guards the call order and the chunk shape for the concrete statistics. Whether the stored
 * metadata is empty serves as the only state flag: setMetadata requires it to be empty, addData
 * requires it to be filled.
 */
#include "ai/statistic/Statistic.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"

namespace kestrova {

// Here he is the parameter, not the member, which is declared after metadata and so bound later.
Statistic::Statistic(const HeContext& he) : metadata(he), he(he) {}

Statistic::~Statistic() = default;

void Statistic::setMetadata(const AnalysisMetadata& m)
{
  if (!metadata.isEmpty())
    throw std::runtime_error("Statistic::setMetadata() may only be called once.");
  metadata = m;
}

void Statistic::addData(const CTileTensor& data)
{
  if (metadata.isEmpty())
    throw std::runtime_error("Statistic::setMetadata() must be called before Statistic::addData().");
  const TTShape& shape = data.getShape();
  if (shape.getNumDims() != 2)
    shape.reportError("Can't add data to statistic: 2D data is expected", -1);
  // With tile size 1 along the columns, a tile holds values of one column only, which lets
  // subclasses work column by column.
  if (shape.getDim(1).getTileSize() != 1)
    shape.reportError(
        "Can't add data to statistic: the tile size of the second dimension is expcted to be 1", 1);
  // Checked here, before a statistic changes anything: a chunk of another
  // table would otherwise fail half-way through the columns.
  he.validateSameContext(data.getHeContext());
  if (shape.getDim(1).getOriginalSize() != metadata.getNumColumns())
    shape.reportError("Can't add data to statistic: the data has " +
                          std::to_string(shape.getDim(1).getOriginalSize()) +
                          " columns, while the metadata describes " +
                          std::to_string(metadata.getNumColumns()),
                      1);
}

void Statistic::init(const nlohmann::json&) {}

} // namespace kestrova
