#ifndef KESTROVA_AI_NN_LAYERS_HE_BINARYOPINFO_H_
#define KESTROVA_AI_NN_LAYERS_HE_BINARYOPINFO_H_

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "hebase/utils/SaveableBasic.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

/// How the two operands of a binary operation on tile tensors are brought
/// into one packed layout: the stable operand keeps its layout, the other
/// operand is remapped to newOtherMapping / newOtherTtShape, each is
/// duplicated along the packed dims that only the other one has, and a
/// multiply-and-sum matrix product sums over dimsToSumOver. Packed dims are
/// those of the stable operand's layout. A plain copyable record with public
/// fields; a default record has empty lists, mappings and shape.
class BinaryOpInfo : public SaveableBasic
{
public:
  /// Most entries load accepts in each of the four lists.
  static constexpr int MAX_LIST_SIZE = 100000;

  /// Per packed dim, the original dim placed there or -1; filled only by
  /// nodes that build the record by hand.
  std::vector<int> packedToOrigPerm;
  TensorDimensionMapping newOtherMapping;
  std::vector<int> dimsToDuplicateOther;
  std::vector<int> dimsToDuplicateStable;
  std::vector<int> dimsToSumOver;
  TensorDimensionMapping outputMapping;
  /// The stable tile sizes and interleaving with the other operand's
  /// original sizes; the dims of dimsToDuplicateOther fully duplicated.
  TTShape newOtherTtShape;

  BinaryOpInfo();
  BinaryOpInfo(const BinaryOpInfo&) = default;
  BinaryOpInfo& operator=(const BinaryOpInfo&) = default;
  ~BinaryOpInfo() override;

  /// The only entry of dimsToSumOver: std::runtime_error "Error BBU25: There
  /// is more than one dim to sum over" for more than one,
  /// std::out_of_range for none.
  int getDimSummedOver() const;

  /// Writes the lists (packedToOrigPerm, dimsToDuplicateOther,
  /// dimsToDuplicateStable, dimsToSumOver), then outputMapping,
  /// newOtherMapping and newOtherTtShape; refuses (std::runtime_error,
  /// nothing written) a list that load would refuse.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes. Every list is at most MAX_LIST_SIZE long, dims
  /// are non-negative (-1 also allowed in packedToOrigPerm); a refused record
  /// leaves the record as it was.
  std::streamoff load(std::istream& in) override;

  /// The lists, mappings and shape, one per line.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  bool operator==(const BinaryOpInfo& other) const;
  bool operator!=(const BinaryOpInfo& other) const { return !(*this == other); }
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_LAYERS_HE_BINARYOPINFO_H_
