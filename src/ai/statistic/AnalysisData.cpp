/*
 * Turns a plain table into an encrypted tile tensor with its metadata, and saves and loads the two
 * together with the column names. Encrypting and loading follow the same path: the new parts are
 * built in local objects on this object's context and put into the members only at the end. The
 * names are held twice, here and inside the metadata, and loading insists that the two agree. The
 * HeContext is kept as a plain pointer, so it must outlive the object.
 */
#include "ai/statistic/AnalysisData.h"

#include <iostream>
#include <stdexcept>

#include "ai/statistic/AnalysisDataPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// Loader for saved analysis data, registered while the library loads.
[[maybe_unused]] const bool analysisDataRegistered =
    Saveable::internalRegisterSaveable("AnalysisData", Saveable::makeFactory<AnalysisData>());

} // namespace

AnalysisData::AnalysisData(const HeContext& he) : he(&he), data(he), metadata(he) {}

AnalysisData::~AnalysisData() = default;

int AnalysisData::getContextId() const
{
  return he->getContextId();
}

// With 8192 slots, a table of 10000 rows and 3 columns takes 2 tiles down and 3 across, 6 in all.
TTShape AnalysisData::getTableShape(const HeContext& he)
{
  return TTShape({he.slotCount(), 1});
}

void AnalysisData::encodeEncrypt(const AnalysisDataPlain& plain, int chainIndex)
{
  AnalysisMetadata meta(*he);
  meta = metadata; // keeps the chunk count, as AnalysisMetadata::init does
  meta.init(plain);
  CTileTensor table(*he);
  TTEncoder(*he, NONE).encodeEncrypt(table, getTableShape(*he), plain.getData(), chainIndex);
  // AnalysisMetadata declares no move assignment, so this runs its copying operator= with the
  // context check, which passes because both were built on *he.
  metadata = std::move(meta);
  data = std::move(table);
  columnNames = plain.getColumnNames();
}

void AnalysisData::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  metadata.save(out);
  data.save(out);
}

void AnalysisData::loadImpl(std::istream& in)
{
  std::vector<std::string> names = BinIoUtils::readStringVector(
      in, AnalysisMetadata::MAX_COLUMNS, AnalysisMetadata::MAX_NAME_LENGTH);
  AnalysisMetadata meta(*he);
  meta.load(in);
  CTileTensor table(*he);
  table.load(in);
  if (names != meta.getColumnNames())
    throw std::runtime_error("AnalysisData::loadImpl - the column names of the data differ from "
                             "those of its metadata");
  // The metadata has to be loaded before this check, which needs its row count: 5000 rows and 3
  // names demand original sizes of 5000 by 3.
  if (table.getIsPacked()) {
    const TTShape& shape = table.getShape();
    if (shape.getNumDims() != 2 || shape.getTileSizes() != getTableShape(*he).getTileSizes() ||
        shape.getDim(1).getOriginalSize() != static_cast<int>(names.size()) ||
        shape.getDim(0).getOriginalSize() != meta.getNumRows())
      throw std::runtime_error("AnalysisData::loadImpl - the table is not packed in tiles of [" +
                               std::to_string(he->slotCount()) + ", 1] with " +
                               std::to_string(meta.getNumRows()) + " rows and " +
                               std::to_string(names.size()) + " columns, as its metadata says");
  } else if (!names.empty()) {
    throw std::runtime_error("AnalysisData::loadImpl - " + std::to_string(names.size()) +
                             " column names were read but no table");
  }
  columnNames = std::move(names);
  metadata = std::move(meta);
  data = std::move(table);
}

void AnalysisData::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisData", title);
  out << std::endl;
  metadata.debugPrint("metadata", verbosity, out);
  data.debugPrint("data", verbosity, out);
}

} // namespace kestrova
