#ifndef KESTROVA_AI_MODELIOENCODERIMPL_H_
#define KESTROVA_AI_MODELIOENCODERIMPL_H_

#include <optional>
#include <vector>

namespace kestrova {

/// The per-model-type logic behind ModelIoEncoder.
class ModelIoEncoderImpl
{
public:
  ModelIoEncoderImpl() = delete;

  /// Checks the shape of one given input against the shape the model
  /// declares for it, leaving the batch dimension free. Trailing sizes of 1
  /// beyond the expected order are ignored and missing trailing sizes of 1
  /// are supplied; the size in batchDim (when set and present in the given
  /// shape) is never compared; an expected size of 0 matches any size.
  ///
  /// A batchDim that lies in the given shape but not in the expected one,
  /// or is negative, throws std::invalid_argument "Batch dimension <d> is not a valid
  /// dimension in the expected shape <expected>"; a mismatch throws
  /// std::runtime_error "Expecting shape <expected> but found <adjusted>".
  static void validateGivenInputShape(const std::vector<int>& given,
                                      const std::vector<int>& expected,
                                      std::optional<int> batchDim);
};

} // namespace kestrova

#endif // KESTROVA_AI_MODELIOENCODERIMPL_H_
