#ifndef KESTROVA_HEBASE_UTILS_PRINTOPTIONS_H_
#define KESTROVA_HEBASE_UTILS_PRINTOPTIONS_H_

#include <cstdint>

namespace kestrova {

/// Process-wide options of debug printing. One instance lives for the whole
/// process (see getPrintOptions()); changes affect all later prints. It has no
/// lock: change it only while no other thread prints.
struct PrintOptions
{
  /// Elements printed from the start of an array.
  int32_t numPrintedElements = 4;
  /// Additional elements printed from the end of an array.
  int32_t numPrintedLastElements = 1;
  /// When false, complex numbers print as their real part alone.
  bool printComplexNumbers = true;
  /// When false, numbers print in fixed notation; when true, in the stream's
  /// default (general) notation.
  bool useScientificNotation = true;
  /// Precision of floating-point numbers.
  int32_t precision = 3;
  /// Width of one element when tables of numbers are printed.
  int32_t tableCellWidth = 5;
  /// When not 1, some ciphertext prints also show the values multiplied by it.
  double factor = 1.0;
  /// When true, some ciphertext prints show the ciphertext itself.
  bool printEncryptedContent = false;
  /// When true, tile-tensor prints add a demonstration of the tiles.
  bool ttDemoTiles = false;
  /// When true, printComplexArray puts each element's index and ":" before it.
  bool printIndices = false;
};

/// The process-wide print options (mutable).
PrintOptions& getPrintOptions();

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_PRINTOPTIONS_H_
