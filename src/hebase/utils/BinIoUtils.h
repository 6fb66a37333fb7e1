#ifndef KESTROVA_HEBASE_UTILS_BINIOUTILS_H_
#define KESTROVA_HEBASE_UTILS_BINIOUTILS_H_

#include <complex>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

/// Writes count raw bytes to out. Every multi-byte scalar of the binary
/// encoding passes through here (bytes are written in host order, which is
/// little-endian on every supported platform and in every stored file).
void writeEndiannessSafe(std::ostream& out, const char* data, int count);

/// Reads exactly count raw bytes from in into data. A stream that ends
/// before count bytes were read is an error (std::runtime_error), so a reader
/// never yields an undefined value.
void readEndiannessSafe(std::istream& in, char* data, int count);

/// The one binary encoding of the library: static writers and readers of
/// scalars, strings and vectors. Readers of strings and vectors take explicit
/// maxima from the caller and refuse larger stored counts or lengths, and every
/// reader fails on a truncated stream.
class BinIoUtils
{
public:
  BinIoUtils() = delete;

  /// The library's usual bounds.
  static constexpr long DEFAULT_MAX_STRING_LENGTH = 10240;
  static constexpr int DEFAULT_MAX_VECTOR_SIZE = 100000;
  static constexpr long DEFAULT_MAX_STRING_VECTOR_ELEMENTS = 100000;
  static constexpr long DEFAULT_MAX_STRING_VECTOR_ELEMENT_LENGTH = 1024;

  /// Largest maximum length a caller may pass to readString (10 GiB).
  static constexpr long MAX_ALLOWED_STRING_LENGTH = 10737418240L;

  /// The bound readString applies when the caller passes -1 (no bound of its
  /// own): 1 GiB, so that a corrupt length cannot make the reader allocate
  /// without limit.
  static constexpr long UNBOUNDED_STRING_LENGTH_LIMIT = 1073741824L;

  // Scalars.
  static void writeInt16(std::ostream& out, short value);
  static short readInt16(std::istream& in);
  static void writeInt32(std::ostream& out, int value);
  static int readInt32(std::istream& in);
  static void writeDimInt(std::ostream& out, int value);
  static int readDimInt(std::istream& in);
  static void writeUint32(std::ostream& out, unsigned int value);
  static unsigned int readUint32(std::istream& in);
  static void writeInt64(std::ostream& out, long value);
  static long readInt64(std::istream& in);
  static void writeUint64(std::ostream& out, unsigned long value);
  static unsigned long readUint64(std::istream& in);
  static void writeSizeT(std::ostream& out, size_t value);
  static size_t readSizeT(std::istream& in);
  static void writeResultType(std::ostream& out, uint64_t value);
  static uint64_t readResultType(std::istream& in);
  static void writeDouble(std::ostream& out, double value);
  static double readDouble(std::istream& in);
  /// Stored as a double (8 bytes): precision beyond double is lost.
  static void writeLongDouble(std::ostream& out, long double value);
  static long double readLongDouble(std::istream& in);
  static void writeComplex(std::ostream& out, const std::complex<double>& value);
  static std::complex<double> readComplex(std::istream& in);
  static void writeComplexLongDouble(std::ostream& out,
                                     const std::complex<long double>& value);
  static std::complex<long double> readComplexLongDouble(std::istream& in);
  /// One byte, 1 or 0; any non-zero byte reads as true.
  static void writeBool(std::ostream& out, bool value);
  static bool readBool(std::istream& in);
  /// A presence byte, then the value as DimInt only when present.
  static void writeOptionalDimInt(std::ostream& out, const std::optional<int>& value);
  static std::optional<int> readOptionalDimInt(std::istream& in);

  /// Reads an Int32 and requires minValue <= value <= maxValue.
  static int readInt32Checked(std::istream& in, int minValue, int maxValue);
  /// Reads a SizeT and requires value <= maxValue.
  static size_t readSizeTChecked(std::istream& in, size_t maxValue);

  // Strings: Int32 (length + 1), the characters, a NUL byte.
  static void writeString(std::ostream& out, const std::string& value);
  /// maxLength bounds the stored length, which counts the terminating NUL
  /// (so 100 admits at most 99 characters). -1 means no bound of the caller's;
  /// UNBOUNDED_STRING_LENGTH_LIMIT then applies.
  static std::string readString(std::istream& in, long maxLength);

  // Vectors: Int32 count, then each element.
  static void writeDoubleVector(std::ostream& out, const std::vector<double>& values);
  static std::vector<double> readDoubleVector(std::istream& in, int maxSize);
  static void writeComplexVector(std::ostream& out,
                                 const std::vector<std::complex<double>>& values);
  static std::vector<std::complex<double>> readComplexVector(std::istream& in,
                                                             int maxSize);
  static void writeComplexLongDoubleVector(
      std::ostream& out,
      const std::vector<std::complex<long double>>& values);
  static std::vector<std::complex<long double>> readComplexLongDoubleVector(
      std::istream& in,
      int maxSize);
  static void writeDimIntVector(std::ostream& out, const std::vector<int>& values);
  static std::vector<int> readDimIntVector(std::istream& in, int maxSize);
  static void writeInt32Vector(std::ostream& out, const std::vector<int>& values);
  static std::vector<int> readInt32Vector(std::istream& in, int maxSize);
  static void writeUint64Vector(std::ostream& out,
                                const std::vector<unsigned long>& values);
  static std::vector<unsigned long> readUint64Vector(std::istream& in, int maxSize);
  static void writeStringVector(std::ostream& out,
                                const std::vector<std::string>& values);
  static std::vector<std::string> readStringVector(std::istream& in,
                                                   long maxElements,
                                                   long maxElementLength);

  /// For a save that must write only what its load reads back: refuses, with
  /// std::runtime_error naming where and what, a string that readString(in,
  /// maxLength) would refuse (maxLength bytes or more: the stored form ends
  /// with a zero byte).
  static void checkStringFits(const std::string& value, long maxLength, const std::string& where,
                              const std::string& what);
  /// The same for the strings of values, and for more than maxElements of
  /// them, as readStringVector(in, maxElements, maxElementLength) refuses.
  static void checkStringVectorFits(const std::vector<std::string>& values,
                                    long maxElements,
                                    long maxElementLength,
                                    const std::string& where,
                                    const std::string& what);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_BINIOUTILS_H_
