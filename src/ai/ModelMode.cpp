/*
 * Saves and loads the layout description of a model mode as a flat record and answers questions
 * about its batch and degenerate dimensions. Saving and loading return a size computed from the
 * fields rather than counted on the stream, so the size formula has to change along with the
 * record. The batch queries check the invariant again on each call, because the fields are public
 * and can be set to break it.
 */
#include "ai/ModelMode.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

const std::string ModelMode::TRANSFORMER_MODE = "transformer_3d";
const std::string ModelMode::CUSTOM_GENERATION_MODE = "custom_generation_3d";

std::streamoff ModelMode::savedSize() const
{
  // The terms follow the order in which save writes. The name "transformer_3d" (14 characters)
  // with no degenerate dimensions and only an inputs batch dimension gives 4 + 14 + 1 + 4 + 4 + 4
  // + 0 + 1 + 4 + 1 + 0 = 37.
  return 4 + static_cast<std::streamoff>(name.size()) + 1 + 4 + 4 + 4 +
         4 * static_cast<std::streamoff>(degenerateDims.size()) + 1 +
         (inputsBatchDim.has_value() ? 4 : 0) + 1 +
         (outputsBatchDim.has_value() ? 4 : 0);
}

std::streamoff ModelMode::save(std::ostream& out) const
{
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeInt32(out, tileDims);
  BinIoUtils::writeInt32(out, minNumSlots);
  BinIoUtils::writeInt32Vector(out, degenerateDims);
  BinIoUtils::writeOptionalDimInt(out, inputsBatchDim);
  BinIoUtils::writeOptionalDimInt(out, outputsBatchDim);
  return savedSize();
}

std::streamoff ModelMode::load(std::istream& in)
{
  // Read into a fresh mode, so that a failure leaves this one as it was.
  ModelMode loaded;
  loaded.name = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  loaded.tileDims = BinIoUtils::readInt32(in);
  loaded.minNumSlots = BinIoUtils::readInt32(in);
  loaded.degenerateDims = BinIoUtils::readInt32Vector(in, MAX_DEGENERATE_DIMS);
  loaded.inputsBatchDim = BinIoUtils::readOptionalDimInt(in);
  loaded.outputsBatchDim = BinIoUtils::readOptionalDimInt(in);
  // A record that breaks the invariant would load and then fail every
  // batch-dimension query.
  if (loaded.outputsBatchDim.has_value() && !loaded.inputsBatchDim.has_value())
    throw std::runtime_error("ModelMode::load - outputsBatchDim (" +
                             std::to_string(*loaded.outputsBatchDim) +
                             ") is set while inputsBatchDim is empty");
  *this = std::move(loaded);
  // Computed after the move, so it describes the record just read.
  return savedSize();
}

bool ModelMode::hasInputsBatchDim() const
{
  always_assert(!(outputsBatchDim.has_value() && !inputsBatchDim.has_value()));
  return inputsBatchDim.has_value();
}

bool ModelMode::hasOutputsBatchDim() const
{
  always_assert(!(outputsBatchDim.has_value() && !inputsBatchDim.has_value()));
  return outputsBatchDim.has_value();
}

bool ModelMode::isInputsBatchDim(int dim) const
{
  return hasInputsBatchDim() && *inputsBatchDim == dim;
}

bool ModelMode::isDimDegenerate(int dim) const
{
  // Dimensions count from 0: with tileDims 3, dimension 2 passes and 3 fails.
  always_assert(dim < tileDims);
  return std::find(degenerateDims.begin(), degenerateDims.end(), dim) !=
         degenerateDims.end();
}

bool ModelMode::hasNonDegenerateInputsBatchDim() const
{
  // The order matters: the first test keeps an empty optional from being dereferenced.
  return hasInputsBatchDim() && !isDimDegenerate(*inputsBatchDim);
}

} // namespace kestrova
