/*
 * Stores, restores, prints and compares the record that describes how the operands of a binary
 * operation are aligned. save and load share one fixed sequence, four integer lists followed by
 * two mappings and a shape, so a change to one must be made in the other. Both apply the same
 * limit on list length, and load also checks the list entries before it replaces the members.
 */
#include "ai/nn/layers/he/BinaryOpInfo.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

namespace {

/// Throws unless every entry of a loaded list is at least minValue.
void checkBinaryOpInfoListEntries(const std::vector<int>& values,
                                  int minValue,
                                  const std::string& field)
{
  // An empty list passes; otherwise the first entry that is too small is the one reported.
  for (int v : values)
    if (v < minValue)
      throw std::runtime_error("BinaryOpInfo::load: " + field + " holds " +
                               std::to_string(v) + ", the least allowed value is " +
                               std::to_string(minValue));
}

/// Throws unless load can read the list back.
void checkBinaryOpInfoSaveLength(const std::vector<int>& values, const std::string& field)
{
  // A list of exactly MAX_LIST_SIZE entries is still accepted, matching the limit that load passes
  // to its reads.
  if (values.size() > static_cast<size_t>(BinaryOpInfo::MAX_LIST_SIZE))
    throw std::runtime_error("Cannot save BinaryOpInfo: " + field + " has " +
                             std::to_string(values.size()) + " entries, at most " +
                             std::to_string(BinaryOpInfo::MAX_LIST_SIZE) +
                             " can be loaded");
}

} // namespace

BinaryOpInfo::BinaryOpInfo() = default;

BinaryOpInfo::~BinaryOpInfo() = default;

int BinaryOpInfo::getDimSummedOver() const
{
  // The two bad cases raise different exceptions: several dims give std::runtime_error, while an
  // empty list reaches at(0) and gives std::out_of_range, which a handler for std::runtime_error
  // does not catch.
  if (dimsToSumOver.size() > 1)
    throw std::runtime_error("Error BBU25: There is more than one dim to sum over");
  return dimsToSumOver.at(0);
}

std::streamoff BinaryOpInfo::save(std::ostream& out) const
{
  // All four lengths are checked before the first write, so a list that is too long leaves the
  // stream without a partial record.
  checkBinaryOpInfoSaveLength(packedToOrigPerm, "packedToOrigPerm");
  checkBinaryOpInfoSaveLength(dimsToDuplicateOther, "dimsToDuplicateOther");
  checkBinaryOpInfoSaveLength(dimsToDuplicateStable, "dimsToDuplicateStable");
  checkBinaryOpInfoSaveLength(dimsToSumOver, "dimsToSumOver");
  const std::streamoff start = out.tellp();
  BinIoUtils::writeInt32Vector(out, packedToOrigPerm);
  BinIoUtils::writeInt32Vector(out, dimsToDuplicateOther);
  BinIoUtils::writeInt32Vector(out, dimsToDuplicateStable);
  BinIoUtils::writeInt32Vector(out, dimsToSumOver);
  outputMapping.save(out);
  newOtherMapping.save(out);
  newOtherTtShape.save(out);
  // The byte count is the difference of two stream positions, so it is meaningful only for a
  // stream that can report its position.
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff BinaryOpInfo::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  // Read aside and committed at the end, so that a refused record leaves
  // this one as it was.
  std::vector<int> perm = BinIoUtils::readInt32Vector(in, MAX_LIST_SIZE);
  std::vector<int> dupOther = BinIoUtils::readInt32Vector(in, MAX_LIST_SIZE);
  std::vector<int> dupStable = BinIoUtils::readInt32Vector(in, MAX_LIST_SIZE);
  std::vector<int> sumOver = BinIoUtils::readInt32Vector(in, MAX_LIST_SIZE);
  // packedToOrigPerm may hold -1, whereas the other three lists hold packed dim indexes and start
  // at 0. A failure here leaves the members alone, but the stream has already moved past the
  // lists.
  checkBinaryOpInfoListEntries(perm, -1, "packedToOrigPerm");
  checkBinaryOpInfoListEntries(dupOther, 0, "dimsToDuplicateOther");
  checkBinaryOpInfoListEntries(dupStable, 0, "dimsToDuplicateStable");
  checkBinaryOpInfoListEntries(sumOver, 0, "dimsToSumOver");
  TensorDimensionMapping newOutputMapping;
  newOutputMapping.load(in);
  TensorDimensionMapping otherMapping;
  otherMapping.load(in);
  TTShape otherShape;
  otherShape.load(in);
  // Nothing is read from the stream after this point, so the members are replaced together once
  // the whole record has been parsed.
  packedToOrigPerm = std::move(perm);
  dimsToDuplicateOther = std::move(dupOther);
  dimsToDuplicateStable = std::move(dupStable);
  dimsToSumOver = std::move(sumOver);
  outputMapping = std::move(newOutputMapping);
  newOtherMapping = std::move(otherMapping);
  newOtherTtShape = std::move(otherShape);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void BinaryOpInfo::debugPrint(const std::string& title,
                              Verbosity verbosity,
                              std::ostream& out) const
{
  // At this level even the title is suppressed; at other levels the same verbosity is handed on to
  // the mappings and the shape.
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  out << "packedToOrigPerm: " << PrintUtils::toString(packedToOrigPerm, false, true) << std::endl
      << "dimsToDuplicateOther: " << PrintUtils::toString(dimsToDuplicateOther, false, true)
      << std::endl
      << "dimsToDuplicateStable: " << PrintUtils::toString(dimsToDuplicateStable, false, true)
      << std::endl
      << "dimsToSumOver: " << PrintUtils::toString(dimsToSumOver, false, true) << std::endl
      << "outputMapping: " << outputMapping.toString(verbosity) << std::endl
      << "newOtherMapping: " << newOtherMapping.toString(verbosity) << std::endl
      << "newOtherTtShape: " << newOtherTtShape.toString(verbosity) << std::endl;
}

bool BinaryOpInfo::operator==(const BinaryOpInfo& other) const
{
  // The lists are compared entry by entry, so order counts: dimsToDuplicateOther {0, 1} and {1, 0}
  // make two records unequal although they name the same dims.
  return packedToOrigPerm == other.packedToOrigPerm &&
         newOtherMapping == other.newOtherMapping &&
         dimsToDuplicateOther == other.dimsToDuplicateOther &&
         dimsToDuplicateStable == other.dimsToDuplicateStable &&
         dimsToSumOver == other.dimsToSumOver && outputMapping == other.outputMapping &&
         newOtherTtShape == other.newOtherTtShape;
}

} // namespace kestrova
