#ifndef KESTROVA_HEBASE_TRANSFORMERCOMPLEXPACKEDMODE_H_
#define KESTROVA_HEBASE_TRANSFORMERCOMPLEXPACKEDMODE_H_

namespace kestrova {

/// The type of complex packing used by transformer runs. Held in the internal
/// flags as "none", "other_dim" or "common_dim".
enum TransformerComplexPackedMode : int
{
  /// No complex packing ("none").
  TRANSFORMER_COMPLEX_PACKED_MODE_NONE = 0,
  /// "other_dim".
  TRANSFORMER_COMPLEX_PACKED_MODE_OTHER_DIM = 1,
  /// "common_dim".
  TRANSFORMER_COMPLEX_PACKED_MODE_COMMON_DIM = 2
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_TRANSFORMERCOMPLEXPACKEDMODE_H_
