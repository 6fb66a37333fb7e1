#ifndef KESTROVA_AI_TC_NODES_SLIDING2DNODE_H_
#define KESTROVA_AI_TC_NODES_SLIDING2DNODE_H_

#include <functional>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"
#include "math/Padding2d.h"

namespace kestrova {

/// Abstract base of the nodes that slide a two-dimensional window over a 4-D
/// image tensor (batch, channels, rows, columns, or batch, rows, columns,
/// channels with the circuit's channelsLast flag): the window size, the
/// strides and the padding, their record, the input check and the output
/// image size. The derived node supplies its type and its own fields.
class Sliding2DNode : public TcNode
{
public:
  /// Padding modes.
  static constexpr int PADDING_VALID = 0;
  static constexpr int PADDING_SAME = 1;
  static constexpr int PADDING_EXPLICIT = 2;

  int filterRows = -1;
  int filterCols = -1;
  int strideRows = 1;
  int strideCols = 1;
  Padding2d padding;
  /// 0: no padding ("valid"); 1: "same" padding, computed at validation;
  /// 2: the stored padding is used as given.
  int paddingMode = PADDING_EXPLICIT;

  ~Sliding2DNode() override;

  /// The base record, then filterRows, filterCols, strideRows, strideCols,
  /// paddingMode (int32 each) and the Padding2d record.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  /// The base step; the input must have order 4 (std::runtime_error
  /// "Convolution or average pooling layers must have a 4D input, received
  /// the following input: " + the shape); resolves the padding from the
  /// padding mode and sets outputShape to the input shape with the window's
  /// output height and width ("Illegal padding" for a negative padding).
  void stepValidateAndInitPlainInfo() override;

protected:
  Sliding2DNode() = default;
  explicit Sliding2DNode(const std::vector<std::string>& weightNames);
  Sliding2DNode(const Sliding2DNode& other) = default;

  /// Reads the base record and the window fields, then the fields of the
  /// derived node through readOwnFields (as TcNode::loadWithOwnFields);
  /// nothing changes unless all were read.
  std::streamoff loadSlidingWithOwnFields(
      std::istream& in,
      const std::function<std::function<void()>(std::istream&)>& readOwnFields);
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_SLIDING2DNODE_H_
