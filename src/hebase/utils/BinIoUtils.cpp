/*
 * Encodes scalars, strings and vectors as fixed-width little-endian bytes on a stream and decodes
 * them again. Apart from the bool pair, the methods end in two byte-level functions, of which the
 * reading one throws when the stream runs short. Strings and vectors go out as a 32-bit count
 * followed by their elements, and the readers check that count against a limit before they read
 * the data. The stream carries no type or field markers, so reads must repeat the writes in the
 * same order and with the same types.
 */
#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <type_traits>

#include "hebase/utils/Assertions.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "Kestrova's binary encoding is little-endian; big-endian hosts are not supported"
#endif

namespace kestrova {

namespace {

// Elements read or written per block by the vector readers and writers. A
// reader grows its result block by block, so a corrupt count on a short
// stream fails at the end of the data instead of allocating the full count.
constexpr size_t BLOCK_BYTES = 1 << 20;

// Puts exactly sizeof(T) bytes on the stream, lowest byte first: an int32_t of 258 goes out as 02
// 01 00 00. Callers name T explicitly, so the stored width follows T and not the type of the
// argument they were given.
template <typename T>
void writeScalar(std::ostream& out, T value)
{
  static_assert(std::is_trivially_copyable<T>::value, "scalar expected");
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  writeEndiannessSafe(out, bytes, static_cast<int>(sizeof(T)));
}

// The value is assembled only after all its bytes have arrived, so a short stream throws instead
// of yielding a half-filled number. Copying with memcpy avoids the alignment and aliasing rules
// that a cast of the char buffer to T* would break.
template <typename T>
T readScalar(std::istream& in)
{
  static_assert(std::is_trivially_copyable<T>::value, "scalar expected");
  char bytes[sizeof(T)];
  readEndiannessSafe(in, bytes, static_cast<int>(sizeof(T)));
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Evaluated as the argument of the writeInt32 that stores the count, so an oversized vector throws
// before any of its bytes reach the stream. A size of 2147483647 passes, one more is refused.
int checkedCount(size_t size)
{
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::runtime_error("BinIoUtils: cannot write " + std::to_string(size) +
                             " elements: the count does not fit in 32 bits");
  return static_cast<int>(size);
}

// Writes the raw bytes of count elements of a plain type (stored in host
// order, as the scalar writers store each of them).
template <typename T>
void writeRawElements(std::ostream& out, const T* data, size_t count)
{
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t remaining = count * sizeof(T);
  while (remaining > 0) {
    // Chunks are measured in bytes, so each length fits the int parameter of writeEndiannessSafe.
    // For 200000 doubles, 1600000 bytes go out as 1048576 and then 551424. A count of 0 never
    // enters the loop.
    const size_t chunk = std::min(remaining, BLOCK_BYTES);
    writeEndiannessSafe(out, bytes, static_cast<int>(chunk));
    bytes += chunk;
    remaining -= chunk;
  }
}

// Reads count elements of a plain type, growing the vector block by block.
template <typename T>
std::vector<T> readRawElements(std::istream& in, int count)
{
  std::vector<T> res;
  // The count must not be negative, since this cast would turn -1 into an enormous total. Callers
  // check that beforehand.
  const size_t total = static_cast<size_t>(count);
  // Blocks hold whole elements, and at least one even if T were larger than a block. For doubles
  // this gives 131072, so 200000 of them are read as 131072 and then 68928.
  const size_t perBlock = std::max<size_t>(1, BLOCK_BYTES / sizeof(T));
  size_t done = 0;
  while (done < total) {
    const size_t n = std::min(perBlock, total - done);
    // Resizing can move the buffer, so the target address below is taken from res.data() anew in
    // each round. The size runs at most one block ahead of the data already received.
    res.resize(done + n);
    readEndiannessSafe(in,
                       reinterpret_cast<char*>(res.data() + done),
                       static_cast<int>(n * sizeof(T)));
    done += n;
  }
  return res;
}

std::string corruptStringMessage(long storedLength, long maxLength)
{
  return "Input stream is corrupt.\nAttempting to load from stream a string of size " +
         std::to_string(storedLength) +
         " where the expected maximum at current position is " +
         std::to_string(maxLength);
}

} // namespace

void writeEndiannessSafe(std::ostream& out, const char* data, int count)
{
  always_assert(count >= 0);
  out.write(data, count);
}

void readEndiannessSafe(std::istream& in, char* data, int count)
{
  always_assert(count >= 0);
  // Returning here leaves the stream state alone; a zero-length read would still set failbit on a
  // stream that has already hit its end.
  if (count == 0)
    return;
  in.read(data, count);
  // The byte count exposes a partial read as well as an empty one. When this throws, the bytes
  // that did arrive are consumed and data may be partly overwritten.
  const std::streamsize got = in.gcount();
  if (got != count)
    throw std::runtime_error(
        "Input stream is corrupt.\nUnexpected end of stream: expected " +
        std::to_string(count) + " bytes, read " + std::to_string(got));
}

void BinIoUtils::writeInt16(std::ostream& out, short value)
{
  writeScalar<int16_t>(out, value);
}

short BinIoUtils::readInt16(std::istream& in)
{
  return readScalar<int16_t>(in);
}

void BinIoUtils::writeInt32(std::ostream& out, int value)
{
  writeScalar<int32_t>(out, value);
}

int BinIoUtils::readInt32(std::istream& in)
{
  return readScalar<int32_t>(in);
}

// Shares the 4-byte encoding of writeInt32, so changing one of the two would change the stored
// form of the other.
void BinIoUtils::writeDimInt(std::ostream& out, int value)
{
  writeInt32(out, value);
}

int BinIoUtils::readDimInt(std::istream& in)
{
  return readInt32(in);
}

void BinIoUtils::writeUint32(std::ostream& out, unsigned int value)
{
  writeScalar<uint32_t>(out, value);
}

unsigned int BinIoUtils::readUint32(std::istream& in)
{
  return readScalar<uint32_t>(in);
}

void BinIoUtils::writeInt64(std::ostream& out, long value)
{
  writeScalar<int64_t>(out, value);
}

long BinIoUtils::readInt64(std::istream& in)
{
  return readScalar<int64_t>(in);
}

void BinIoUtils::writeUint64(std::ostream& out, unsigned long value)
{
  writeScalar<uint64_t>(out, value);
}

unsigned long BinIoUtils::readUint64(std::istream& in)
{
  return readScalar<uint64_t>(in);
}

// Stored as 64 bits whatever the width of size_t, which keeps the field size the same across
// hosts.
void BinIoUtils::writeSizeT(std::ostream& out, size_t value)
{
  writeScalar<uint64_t>(out, value);
}

size_t BinIoUtils::readSizeT(std::istream& in)
{
  return readScalar<uint64_t>(in);
}

void BinIoUtils::writeResultType(std::ostream& out, uint64_t value)
{
  writeScalar<uint64_t>(out, value);
}

uint64_t BinIoUtils::readResultType(std::istream& in)
{
  return readScalar<uint64_t>(in);
}

void BinIoUtils::writeDouble(std::ostream& out, double value)
{
  static_assert(sizeof(double) == 8, "IEEE-754 binary64 expected");
  writeScalar<double>(out, value);
}

double BinIoUtils::readDouble(std::istream& in)
{
  return readScalar<double>(in);
}

// Narrows to a double, so 8 bytes are stored and any extra precision or range of long double is
// lost. A value read back therefore equals the double nearest to the original, not always the
// original itself.
void BinIoUtils::writeLongDouble(std::ostream& out, long double value)
{
  writeDouble(out, static_cast<double>(value));
}

long double BinIoUtils::readLongDouble(std::istream& in)
{
  return static_cast<long double>(readDouble(in));
}

void BinIoUtils::writeComplex(std::ostream& out, const std::complex<double>& value)
{
  writeDouble(out, value.real());
  writeDouble(out, value.imag());
}

// Takes the real part first, matching writeComplex; swapping the two reads would silently exchange
// the parts.
std::complex<double> BinIoUtils::readComplex(std::istream& in)
{
  const double re = readDouble(in);
  const double im = readDouble(in);
  return {re, im};
}

void BinIoUtils::writeComplexLongDouble(std::ostream& out,
                                        const std::complex<long double>& value)
{
  writeLongDouble(out, value.real());
  writeLongDouble(out, value.imag());
}

std::complex<long double> BinIoUtils::readComplexLongDouble(std::istream& in)
{
  const long double re = readLongDouble(in);
  const long double im = readLongDouble(in);
  return {re, im};
}

void BinIoUtils::writeBool(std::ostream& out, bool value)
{
  const char byte = value ? 1 : 0;
  out.write(&byte, 1);
}

bool BinIoUtils::readBool(std::istream& in)
{
  char byte = 0;
  in.read(&byte, 1);
  if (in.gcount() != 1)
    throw std::runtime_error(
        "Input stream is corrupt.\nUnexpected end of stream: expected 1 bytes, read 0");
  // Any non-zero byte counts as true, although writeBool produces only 0 and 1.
  return byte != 0;
}

// The presence flag comes first and decides whether a number follows: an empty optional takes 1
// byte, a filled one 5.
void BinIoUtils::writeOptionalDimInt(std::ostream& out, const std::optional<int>& value)
{
  writeBool(out, value.has_value());
  if (value.has_value())
    writeDimInt(out, *value);
}

std::optional<int> BinIoUtils::readOptionalDimInt(std::istream& in)
{
  if (!readBool(in))
    return std::nullopt;
  return readDimInt(in);
}

// Both bounds are inclusive. The vector readers pass 0 as the minimum, which keeps negative counts
// away from readRawElements. The four bytes are already consumed when a value is refused.
int BinIoUtils::readInt32Checked(std::istream& in, int minValue, int maxValue)
{
  const int value = readInt32(in);
  if (value < minValue || value > maxValue)
    throw std::runtime_error("BinIoUtils::readInt32Checked() failed: The loaded value (" +
                             std::to_string(value) +
                             ") doesn't fall in the specified valid range ([" +
                             std::to_string(minValue) + ", " + std::to_string(maxValue) +
                             "]).");
  return value;
}

size_t BinIoUtils::readSizeTChecked(std::istream& in, size_t maxValue)
{
  const size_t value = readSizeT(in);
  if (value > maxValue)
    throw std::runtime_error("BinIoUtils::readSizeTChecked() failed: the loaded value (" +
                             std::to_string(value) +
                             ") is larger than the specified maximum (" +
                             std::to_string(maxValue) + ").");
  return value;
}

void BinIoUtils::writeString(std::ostream& out, const std::string& value)
{
  // The comparison is >= because the stored length also counts the final zero byte: the longest
  // accepted text has 2147483646 characters and is stored with length 2147483647.
  if (value.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::runtime_error("BinIoUtils: cannot write a string of " +
                             std::to_string(value.size()) +
                             " characters: its length does not fit in 32 bits");
  // The text "abc" is stored as length 4, three characters and a zero byte; an empty string as
  // length 1 and a single zero byte.
  writeInt32(out, static_cast<int>(value.size() + 1));
  writeRawElements(out, value.data(), value.size());
  const char nul = 0;
  writeEndiannessSafe(out, &nul, 1);
}

std::string BinIoUtils::readString(std::istream& in, long maxLength)
{
  long bound = maxLength;
  // Here -1 means that the caller sets no limit of its own, and a fixed bound applies instead.
  // Otherwise maxLength includes the terminator, so a limit of 10 admits 9 characters.
  if (maxLength == -1) {
    bound = UNBOUNDED_STRING_LENGTH_LIMIT;
  } else if (maxLength > MAX_ALLOWED_STRING_LENGTH) {
    throw std::runtime_error("Internal error. Maximum length too large");
  }
  const int storedLength = readInt32(in);
  // The order of these checks decides the exception type: too long gives runtime_error, 0 gives
  // out_of_range and a negative length gives length_error. Past them the length is at least 1,
  // which the back() call below needs.
  if (storedLength > bound)
    throw std::runtime_error(corruptStringMessage(storedLength, bound));
  if (storedLength == 0)
    throw std::out_of_range(
        "Input stream is corrupt.\nA stored string length of 0 is invalid");
  if (storedLength < 0)
    throw std::length_error("Input stream is corrupt.\nNegative stored string length " +
                            std::to_string(storedLength));
  std::vector<char> bytes = readRawElements<char>(in, storedLength);
  if (bytes.back() != 0) {
    static const char* const hex = "0123456789abcdef";
    // Made unsigned so that both hex digits index within 0 to 15; as a negative char, the shift
    // could give a negative index. A last byte of a7 prints as 0xa7.
    const auto last = static_cast<unsigned char>(bytes.back());
    throw std::runtime_error(
        "illegal string: the stored string of " + std::to_string(storedLength) +
        " bytes does not end with a zero byte (its last byte is 0x" + hex[last >> 4] +
        hex[last & 15] + ")");
  }
  // Built from the length and not up to the first zero, so zero bytes inside the text survive;
  // only the terminator is dropped.
  return std::string(bytes.data(), bytes.size() - 1);
}

void BinIoUtils::writeDoubleVector(std::ostream& out, const std::vector<double>& values)
{
  writeInt32(out, checkedCount(values.size()));
  writeRawElements(out, values.data(), values.size());
}

std::vector<double> BinIoUtils::readDoubleVector(std::istream& in, int maxSize)
{
  const int count = readInt32Checked(in, 0, maxSize);
  return readRawElements<double>(in, count);
}

void BinIoUtils::writeComplexVector(std::ostream& out,
                                    const std::vector<std::complex<double>>& values)
{
  // std::complex<double> is laid out as its real then imaginary double.
  writeInt32(out, checkedCount(values.size()));
  writeRawElements(out, values.data(), values.size());
}

std::vector<std::complex<double>> BinIoUtils::readComplexVector(std::istream& in,
                                                                int maxSize)
{
  const int count = readInt32Checked(in, 0, maxSize);
  return readRawElements<std::complex<double>>(in, count);
}

void BinIoUtils::writeComplexLongDoubleVector(
    std::ostream& out,
    const std::vector<std::complex<long double>>& values)
{
  // Elements are written one at a time because each long double must be narrowed first. The result
  // is 16 bytes per element, the layout of writeComplexVector, which is why the reader can fetch
  // them in blocks.
  writeInt32(out, checkedCount(values.size()));
  for (const auto& v : values)
    writeComplexLongDouble(out, v);
}

std::vector<std::complex<long double>> BinIoUtils::readComplexLongDoubleVector(
    std::istream& in,
    int maxSize)
{
  const int count = readInt32Checked(in, 0, maxSize);
  // Stored narrowed to doubles: read them as complex doubles, then widen.
  const std::vector<std::complex<double>> narrow =
      readRawElements<std::complex<double>>(in, count);
  std::vector<std::complex<long double>> res;
  res.reserve(narrow.size());
  for (const auto& v : narrow)
    res.emplace_back(static_cast<long double>(v.real()),
                     static_cast<long double>(v.imag()));
  return res;
}

void BinIoUtils::writeDimIntVector(std::ostream& out, const std::vector<int>& values)
{
  writeInt32Vector(out, values);
}

std::vector<int> BinIoUtils::readDimIntVector(std::istream& in, int maxSize)
{
  return readInt32Vector(in, maxSize);
}

void BinIoUtils::writeInt32Vector(std::ostream& out, const std::vector<int>& values)
{
  // The elements are copied straight from memory, so int must have exactly the stored width.
  static_assert(sizeof(int) == 4, "32-bit int expected");
  writeInt32(out, checkedCount(values.size()));
  writeRawElements(out, values.data(), values.size());
}

std::vector<int> BinIoUtils::readInt32Vector(std::istream& in, int maxSize)
{
  const int count = readInt32Checked(in, 0, maxSize);
  return readRawElements<int>(in, count);
}

void BinIoUtils::writeUint64Vector(std::ostream& out,
                                   const std::vector<unsigned long>& values)
{
  static_assert(sizeof(unsigned long) == 8, "64-bit unsigned long expected");
  writeInt32(out, checkedCount(values.size()));
  writeRawElements(out, values.data(), values.size());
}

std::vector<unsigned long> BinIoUtils::readUint64Vector(std::istream& in, int maxSize)
{
  const int count = readInt32Checked(in, 0, maxSize);
  return readRawElements<unsigned long>(in, count);
}

void BinIoUtils::writeStringVector(std::ostream& out,
                                   const std::vector<std::string>& values)
{
  writeInt32(out, checkedCount(values.size()));
  for (const auto& s : values)
    writeString(out, s);
}

std::vector<std::string> BinIoUtils::readStringVector(std::istream& in,
                                                      long maxElements,
                                                      long maxElementLength)
{
  // Requiring positive limits also stops -1 from reaching readString, where it would select the
  // fixed bound instead of a caller's limit.
  if (maxElements <= 0 || maxElementLength <= 0)
    throw std::runtime_error(
        "Internal error. Maximum number of elements and element length must be positive");
  // With both limits below 2^31 their product stays below 2^62, so the multiplication in the next
  // check cannot overflow a 64-bit long. As maxElements is at least 1, that check also holds
  // maxElementLength to the maximum readString accepts.
  const long limit31 = 2147483648L;
  if (maxElements >= limit31 || maxElementLength >= limit31)
    throw std::runtime_error(
        "Internal error. Maximum number of elements and/or element length too large");
  if (maxElements * maxElementLength > MAX_ALLOWED_STRING_LENGTH)
    throw std::runtime_error("Internal error. Maximum amount of data too large");
  const int count = readInt32(in);
  if (count < 0 || count > maxElements)
    throw std::runtime_error("Internal error. Number of elements exceeds maximum allowed");
  std::vector<std::string> res;
  // The reservation is capped, so a corrupt count cannot claim much memory up front; longer lists
  // grow as their strings actually arrive.
  res.reserve(std::min<size_t>(static_cast<size_t>(count), 4096));
  for (int i = 0; i < count; ++i)
    res.push_back(readString(in, maxElementLength));
  return res;
}

// Lets a saving caller refuse text that readString would reject under the same maxLength. The
// terminator takes one place, so with a maxLength of 10 a string of 9 characters passes and one of
// 10 throws.
void BinIoUtils::checkStringFits(const std::string& value, long maxLength, const std::string& where,
                                 const std::string& what)
{
  if (static_cast<long>(value.size()) >= maxLength)
    throw std::runtime_error(where + " - the " + what + " of " + std::to_string(value.size()) +
                             " characters is longer than the " + std::to_string(maxLength - 1) +
                             " that load accepts");
}

void BinIoUtils::checkStringVectorFits(const std::vector<std::string>& values,
                                       long maxElements,
                                       long maxElementLength,
                                       const std::string& where,
                                       const std::string& what)
{
  // Exactly maxElements strings are allowed, the same boundary as the count check in
  // readStringVector.
  if (static_cast<long>(values.size()) > maxElements)
    throw std::runtime_error(where + " - " + std::to_string(values.size()) + " " + what + "s, more than the " +
                             std::to_string(maxElements) + " that load accepts");
  for (const std::string& value : values)
    checkStringFits(value, maxElementLength, where, what);
}

} // namespace kestrova
