#ifndef KESTROVA_CIRCUIT_LEVELEDRAWVALUES_H_
#define KESTROVA_CIRCUIT_LEVELEDRAWVALUES_H_

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace kestrova {
namespace circuit {

/// The slot values of one plaintext that a recorded circuit encodes at run
/// time, with the chain index to encode them at. The values are kept in the
/// smallest of three forms (getType()):
/// - 0: complex, one complex value per slot;
/// - 1: real, one double per slot (all imaginary parts were exactly zero);
/// - 2: packed real, the 512 doubles of 32768 real values that repeat in the
///   8-duplicated-64 pattern: block k of 512 values is the 8 values of
///   sequence k repeated 64 times.
/// A value is created complex and compressed once; afterwards it is only
/// read, by any number of threads.
class LeveledRawValues : public Saveable
{
public:
  /// Sequences of the packed form.
  static constexpr int NUM_SEQUENCES = 64;
  /// Values of one sequence.
  static constexpr int SEQ_SIZE = 8;
  /// Values of the unpacked form.
  static constexpr int UNPACKED_SIZE = 32768;

  /// Complex form, no values, chain index 0 (used by the loader).
  LeveledRawValues();
  /// Complex form with the given values and chain index.
  LeveledRawValues(const std::vector<std::complex<double>>& values,
                   int chainIndex);
  ~LeveledRawValues() override;

  /// Moves the values to the smallest form: real when every imaginary part
  /// is exactly zero (a NaN is not zero), then packed when the internal flag
  /// "leveledRawValuesSimpleDupCompression" is on and the shape allows it.
  void compress();

  /// Packs a real vector of exactly 32768 values of the repeated shape;
  /// leaves anything else unchanged.
  void pack8dup64();

  /// The 32768 values of the packed form. The object is not changed.
  std::vector<double> unpack8dup64() const;

  /// Signature of the stored values and the chain index (the packed values
  /// in the packed form). Equal values give equal signatures within one
  /// process; it is never saved.
  uint64_t getSignature() const;
  static uint64_t getSignature(const std::vector<double>& values);
  static uint64_t getSignature(const std::vector<std::complex<double>>& values);

  /// Folds one value into a running hash.
  static void updateHash(uint64_t& h, double x);

  /// Same chain index and pairwise equal values of this object's form.
  bool equals(const LeveledRawValues& other) const;

  /// " CI=<ci> (<v>, <v>, ...)" with 19 significant digits; complex values as
  /// "(re,im)", the packed form unpacked. Leaves the precision at 19.
  void print(std::ostream& out) const;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "LeveledRawValues"; }

  /// The form code, an int32 count and the values (doubles, or pairs of
  /// doubles for the complex form), then the chain index.
  void saveImpl(std::ostream& out) const override;
  /// Reads what saveImpl writes (at most 100000 values). Any form code is
  /// accepted. Nothing changes when the read fails.
  void loadImpl(std::istream& in) override;

  int getType() const { return type; }
  int getChainIndex() const { return ci; }
  void setChainIndex(int chainIndex) { ci = chainIndex; }
  const std::vector<std::complex<double>>& getComplexValues() const
  {
    return complexVals;
  }
  const std::vector<double>& getDoubleValues() const { return doubleVals; }

private:
  int type = 0;
  std::vector<std::complex<double>> complexVals;
  std::vector<double> doubleVals;
  int ci = 0;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_LEVELEDRAWVALUES_H_
