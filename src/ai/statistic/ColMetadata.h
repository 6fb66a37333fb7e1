#ifndef KESTROVA_AI_STATISTIC_COLMETADATA_H_
#define KESTROVA_AI_STATISTIC_COLMETADATA_H_

#include <array>
#include <iosfwd>
#include <string>

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"
#include "math/CTileTensor.h"

namespace kestrova {

class AnalysisDataPlain;
class DoubleTensor;
class HeContext;
class TTShape;

/// The encrypted facts about one column of a table that the statistics need:
/// the column sum (in every slot of a tile) and the histogram limits and
/// scale (each one value duplicated over all slots of a [S, 1] tile tensor,
/// S the slot count). Computed in the clear by the data owner, then
/// encrypted. Not a Saveable: written and read inside its AnalysisMetadata.
///
/// The limits enclose the column: the lower limit is min - 0.05 |min| (-0.5
/// when min is 0), the upper max + 0.05 |max| (0.5 when max is 0).
class ColMetadata : public Printable
{
public:
  /// Empty tiles on he (filled by load).
  explicit ColMetadata(const HeContext& he);

  /// The metadata of column columnIndex of plain.
  ColMetadata(const HeContext& he, const AnalysisDataPlain& plain, int columnIndex);

  ColMetadata(const ColMetadata&);
  ColMetadata& operator=(const ColMetadata&);
  ~ColMetadata() override;

  /// Encrypts the sum of the column into every slot of sum.
  void computeSum(const DoubleTensor& data);

  /// Encrypts the two histogram limits and the scale of the column.
  void computeMinMaxAndScale(const DoubleTensor& data);

  /// Adds other's encrypted sum into this one's; the limits and scale stay.
  /// Throws std::invalid_argument when the column indexes differ.
  void add(const ColMetadata& other);

  int getColumnIndex() const { return columnIndex; }
  const CTile& getSum() const { return sum; }

  /// The lower (0) or upper (1) limit.
  const CTileTensor& getHistogramLimit(int limitIndex) const;
  const CTileTensor& getScaleForHistogram() const { return scaleForHistogram; }

  /// The limit computed from a plain minimum (limitIndex 0) or maximum (1).
  static double getHistogramLimit(double value, int limitIndex);

  /// 1 / (upper limit of upper - lower limit of lower).
  static double getScaleForHistogram(double lower, double upper);

  /// Throws std::invalid_argument "limitIndex must be 0 or 1, while a value
  /// of <v> is given." unless limitIndex is 0 or 1.
  static void verifyLimitIndex(int limitIndex);

  /// The layout of a limit or a scale: tile sizes [S, 1], original sizes
  /// [1, 1], dimension 0 duplicated S times.
  static TTShape getLimitShape(const HeContext& he);

  /// Writes the column record: the column index (int32), the sum as a
  /// complete saved CTile, then lower limit, upper limit and scale, each a
  /// complete saved CTileTensor.
  void save(std::ostream& out) const;

  /// A column record of he read from in; refuses a column index other than
  /// expectedIndex and limits or scale of another layout than
  /// getLimitShape(he).
  static ColMetadata load(const HeContext& he, std::istream& in, int expectedIndex);

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  const HeContext* he;
  int columnIndex = 0;
  CTile sum;
  std::array<CTileTensor, 2> histogramLimits;
  CTileTensor scaleForHistogram;
};

} // namespace kestrova

#endif // KESTROVA_AI_STATISTIC_COLMETADATA_H_
