/*
 * Holds the slot values of one plaintext in complex, real or packed form and shrinks, compares,
 * hashes, prints and stores them. A new object starts complex; compress() then moves it to the
 * real form and, where the flag and the shape allow, on to the packed one through pack8dup64().
 * The field type decides which vector carries the values: complexVals for 0, doubleVals otherwise,
 * and the other one stays empty after a conversion. Printing expands packed values through
 * unpack8dup64(), while hashing and saving work on the vector as it is held.
 */
#include "circuit/LeveledRawValues.h"

#include <cstring>
#include <functional>
#include <iostream>

#include "hebase/InternalFlags.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {
namespace circuit {

namespace {

// The prime that bounds the running hash before each byte hash.
constexpr uint64_t HASH_PRIME = 947242025410275799ULL;

// Loader for saved values, registered while the library loads.
[[maybe_unused]] const bool leveledRawValuesRegistered =
    Saveable::internalRegisterSaveableNoContext(
        "LeveledRawValues",
        Saveable::makeNoContextFactory<LeveledRawValues>());

} // namespace

LeveledRawValues::LeveledRawValues() = default;

LeveledRawValues::LeveledRawValues(
    const std::vector<std::complex<double>>& values,
    int chainIndex)
    : type(0), ci(chainIndex)
{
  KestrovaTimer timer("LeveledRawValues::LeveledRawValues");
  complexVals = values;
}

LeveledRawValues::~LeveledRawValues() = default;

// The steps go one way, from form 0 to 1 to 2, so a second call returns at once. The imaginary
// parts are all checked before anything changes, so one nonzero part leaves the object complex.
void LeveledRawValues::compress()
{
  if (type != 0)
    return;
  for (const std::complex<double>& v : complexVals) {
    // A NaN imaginary part is not zero either.
    if (!(v.imag() == 0))
      return;
  }
  doubleVals.clear();
  doubleVals.reserve(complexVals.size());
  for (const std::complex<double>& v : complexVals)
    doubleVals.push_back(v.real());
  // Swapping with an empty temporary gives the complex buffer back; clear() alone would keep its
  // capacity allocated.
  std::vector<std::complex<double>>().swap(complexVals);
  // The type must be 1 before the next call, because pack8dup64() returns at once for any other
  // form.
  type = 1;
  if (kestrovaInternalFlags().leveledRawValuesSimpleDupCompression())
    pack8dup64();
}

void LeveledRawValues::pack8dup64()
{
  KestrovaTimer timer("LeveledRawValues::pack8dup64");
  if (type != 1 || doubleVals.size() != static_cast<size_t>(UNPACKED_SIZE))
    return;
  // 32768 / 64 gives blocks of 512 values, of which the packed form keeps the first 8.
  constexpr int blockSize = UNPACKED_SIZE / NUM_SEQUENCES;
  std::vector<double> packed;
  packed.reserve(NUM_SEQUENCES * SEQ_SIZE);
  for (int k = 0; k < NUM_SEQUENCES; ++k) {
    const double* block = doubleVals.data() + static_cast<size_t>(k) * blockSize;
    // Comparing each value with the one 8 places earlier proves the whole block repeats its first
    // 8 values: p = 8 is matched to 0, p = 16 to 8, and so on up to 511. The first mismatch
    // returns while doubleVals is still untouched, since the result is built aside in packed.
    for (int p = SEQ_SIZE; p < blockSize; ++p) {
      // == on purpose: a NaN never matches, so it is never packed away.
      if (!(block[p] == block[p - SEQ_SIZE]))
        return;
    }
    packed.insert(packed.end(), block, block + SEQ_SIZE);
  }
  packed.shrink_to_fit();
  doubleVals.swap(packed);
  type = 2;
}

// Slot i gets the packed value at (i / 512) * 8 + i % 8. Slot 1035, for example, lies in block 2
// at offset 11, so it takes index 2 * 8 + 3 = 19.
std::vector<double> LeveledRawValues::unpack8dup64() const
{
  KestrovaTimer timer("LeveledRawValues::unpack8dup64");
  always_assert(doubleVals.size() == NUM_SEQUENCES * SEQ_SIZE);
  constexpr int repeats = UNPACKED_SIZE / (NUM_SEQUENCES * SEQ_SIZE);
  std::vector<double> res;
  res.reserve(UNPACKED_SIZE);
  for (int k = 0; k < NUM_SEQUENCES; ++k) {
    const double* seq = doubleVals.data() + k * SEQ_SIZE;
    for (int r = 0; r < repeats; ++r)
      res.insert(res.end(), seq, seq + SEQ_SIZE);
  }
  always_assert(res.size() == 32768);
  return res;
}

void LeveledRawValues::updateHash(uint64_t& h, double x)
{
  // The unsigned product may wrap around, which is well defined; the remainder then keeps the
  // running value below the prime.
  uint64_t t = (h * 13) % HASH_PRIME;
  uint64_t bits;
  // The bit pattern is folded in, not the numeric value, so fractions and very large values count
  // in full.
  std::memcpy(&bits, &x, sizeof(bits));
  t = (t + bits) % HASH_PRIME;
  double d = static_cast<double>(t);
  // The standard library's hash of a double: 0 for zero, otherwise a byte
  // hash of its 8 bytes.
  h = d == 0.0 ? 0 : static_cast<uint64_t>(std::hash<double>{}(d));
}

uint64_t LeveledRawValues::getSignature(const std::vector<double>& values)
{
  uint64_t h = 17;
  // The length goes in first, so that it affects the signature as well as the values.
  updateHash(h, static_cast<double>(values.size()));
  for (double v : values)
    updateHash(h, v);
  return h;
}

uint64_t LeveledRawValues::getSignature(
    const std::vector<std::complex<double>>& values)
{
  uint64_t h = 17;
  updateHash(h, static_cast<double>(values.size()));
  for (const std::complex<double>& v : values) {
    updateHash(h, v.real());
    updateHash(h, v.imag());
  }
  return h;
}

uint64_t LeveledRawValues::getSignature() const
{
  // The packed form hashes its 512 stored doubles, not the 32768 they stand for, so signatures are
  // comparable only between objects held in the same form.
  uint64_t h = type != 0 ? getSignature(doubleVals) : getSignature(complexVals);
  updateHash(h, static_cast<double>(ci));
  return h;
}

bool LeveledRawValues::equals(const LeveledRawValues& other) const
{
  if (ci != other.ci)
    return false;
  if (type != 0) {
    if (doubleVals.size() != other.doubleVals.size())
      return false;
    for (size_t i = 0; i < doubleVals.size(); ++i) {
      // Written as a negated == so that a NaN counts as a difference: an object holding one does
      // not even equal itself.
      if (!(doubleVals[i] == other.doubleVals[i]))
        return false;
    }
    return true;
  }
  if (complexVals.size() != other.complexVals.size())
    return false;
  for (size_t i = 0; i < complexVals.size(); ++i) {
    if (!(complexVals[i].real() == other.complexVals[i].real()) ||
        !(complexVals[i].imag() == other.complexVals[i].imag()))
      return false;
  }
  return true;
}

void LeveledRawValues::print(std::ostream& out) const
{
  std::ios_base::fmtflags flags = out.flags();
  out.precision(19);
  out << std::dec;
  out << " CI=" << ci << " (";
  if (type == 0) {
    for (size_t i = 0; i < complexVals.size(); ++i) {
      if (i > 0)
        out << ", ";
      out << "(" << complexVals[i].real() << "," << complexVals[i].imag()
          << ")";
    }
  } else {
    // Only the packed form needs a temporary, which must live as long as the reference below; the
    // real form is read in place.
    const std::vector<double> unpacked =
        type == 2 ? unpack8dup64() : std::vector<double>();
    const std::vector<double>& vals = type == 2 ? unpacked : doubleVals;
    for (size_t i = 0; i < vals.size(); ++i) {
      if (i > 0)
        out << ", ";
      out << vals[i];
    }
  }
  out << ")";
  out.flags(flags);
}

void LeveledRawValues::debugPrint(const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << " ";
  out << "LeveledRawValues: ci=" << ci << " type=" << type
      << " numVals=" << complexVals.size() << " complex, "
      << doubleVals.size() << " doubles." << std::endl;
  std::cout << "complexArray=" << PrintUtils::toString(complexVals, false, false)
            << std::endl;
  std::cout << "doubleArray=" << PrintUtils::toString(doubleVals, false, false)
            << std::endl;
}

void LeveledRawValues::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, type);
  if (type != 0)
    BinIoUtils::writeDoubleVector(out, doubleVals);
  else
    BinIoUtils::writeComplexVector(out, complexVals);
  BinIoUtils::writeInt32(out, ci);
}

void LeveledRawValues::loadImpl(std::istream& in)
{
  // Everything is read into locals first, in the order saveImpl writes it, and the members change
  // only once the last read has succeeded. The swaps also empty the vector that the loaded form
  // does not use.
  int t = BinIoUtils::readInt32(in);
  std::vector<double> d;
  std::vector<std::complex<double>> c;
  if (t != 0)
    d = BinIoUtils::readDoubleVector(in, BinIoUtils::DEFAULT_MAX_VECTOR_SIZE);
  else
    c = BinIoUtils::readComplexVector(in, BinIoUtils::DEFAULT_MAX_VECTOR_SIZE);
  int chainIndex = BinIoUtils::readInt32(in);
  type = t;
  doubleVals.swap(d);
  complexVals.swap(c);
  ci = chainIndex;
}

} // namespace circuit
} // namespace kestrova
