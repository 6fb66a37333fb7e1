#ifndef KESTROVA_AI_MODELMODE_H_
#define KESTROVA_AI_MODELMODE_H_

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

/// One way in which a model type lays its inputs and outputs out in tile
/// tensors: the number of tile dimensions, the dimensions whose tile size
/// must be 1, the dimensions that carry the batch of the inputs and of the
/// outputs, and the smallest slot count the mode needs. Encrypted model types
/// list the modes they offer; the profile search refers to a mode by name.
///
/// Invariant: outputsBatchDim is never set while inputsBatchDim is empty; the
/// batch-dimension queries check it (assert_error).
///
/// A small value type, saved without a header inside its owner's record.
/// Immutable once built or loaded, so concurrent readers need no lock.
class ModelMode : public SaveableBasic
{
public:
  /// Name of the mode of transformer models.
  static const std::string TRANSFORMER_MODE;
  /// Name of the mode of custom text generation.
  static const std::string CUSTOM_GENERATION_MODE;
  /// tileDims of the transformer mode.
  static constexpr int TRANSFORMER_ORDER = 3;
  /// tileDims of the custom-generation mode.
  static constexpr int CUSTOM_GENERATION_ORDER = 3;

  /// Longest name load accepts, counting the terminating zero byte.
  static constexpr long MAX_NAME_LENGTH = 10240;
  /// Most degenerate dimensions load accepts.
  static constexpr int MAX_DEGENERATE_DIMS = 100000;

  /// Name of the mode; the profile refers to the mode by it.
  std::string name;
  /// Number of tile dimensions of the layout of the inputs.
  int tileDims = 0;
  /// Smallest slot count of a ciphertext in this mode; -1 for no bound.
  int minNumSlots = -1;
  /// Tile dimensions whose tile size is 1 in every layout of this mode.
  std::vector<int> degenerateDims;
  /// Tile dimension that carries the samples of the inputs, if any.
  std::optional<int> inputsBatchDim;
  /// Tile dimension that carries the samples of the outputs, if any.
  std::optional<int> outputsBatchDim;

  /// Writes name, tileDims, minNumSlots, degenerateDims and the two optional
  /// batch dimensions (a presence byte, then the value when present); returns
  /// the number of bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the record written by save and returns the number of bytes read.
  /// Refuses a name longer than MAX_NAME_LENGTH or more than
  /// MAX_DEGENERATE_DIMS degenerate dimensions, a stream that ends early, and
  /// a record that breaks the invariant (an outputs batch dimension without an
  /// inputs one); on failure the mode is left unchanged.
  std::streamoff load(std::istream& in) override;

  bool hasInputsBatchDim() const;
  bool hasOutputsBatchDim() const;
  std::optional<int> getInputsBatchDim() const { return inputsBatchDim; }
  std::optional<int> getOutputsBatchDim() const { return outputsBatchDim; }

  /// Whether the inputs have a batch dimension and it is dim.
  bool isInputsBatchDim(int dim) const;

  /// Whether dim is one of degenerateDims; requires dim < tileDims.
  bool isDimDegenerate(int dim) const;

  /// Whether the inputs have a batch dimension that is not degenerate.
  bool hasNonDegenerateInputsBatchDim() const;

private:
  // The size in bytes of the saved record of this mode.
  std::streamoff savedSize() const;
};

} // namespace kestrova

#endif // KESTROVA_AI_MODELMODE_H_
