#ifndef KESTROVA_AI_STATISTIC_HISTOGRAMBINS_H_
#define KESTROVA_AI_STATISTIC_HISTOGRAMBINS_H_

#include <iosfwd>

#include "hebase/utils/SaveableBasic.h"
#include "math/CTileTensor.h"

namespace kestrova {

class HeContext;

/// The encrypted histogram of one column: the lower and upper edge of every
/// bin ([1, bins], each edge duplicated over the slots of its tile) and the
/// partial counts ([rows, bins] summed over the tiles of dimension 0, so
/// that the slots of the single tile row still have to be added up after
/// decryption). A new record holds three empty tile tensors.
class HistogramBins : public SaveableBasic
{
public:
  explicit HistogramBins(const HeContext& he);
  ~HistogramBins() override;

  /// The three tile tensors in order, each as a complete saved object.
  /// Tensors that load would refuse are refused first (validate).
  std::streamoff save(std::ostream& out) const override;

  /// Reads the three tile tensors; on failure this record is unchanged.
  /// Refuses a record whose tensors are not either all empty, or edges of
  /// [1, b] and counts of b columns.
  std::streamoff load(std::istream& in) override;

  /// The check of load on the tensors held: std::runtime_error
  /// "HistogramBins::save - the bin edges and counts do not describe the
  /// same bins" unless they are all empty, or edges of [1, b] and counts of
  /// b columns.
  void validate() const;

  CTileTensor lowerEdges;
  CTileTensor upperEdges;
  CTileTensor counts;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_HISTOGRAMBINS_H_
