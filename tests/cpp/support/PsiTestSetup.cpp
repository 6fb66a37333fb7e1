/*
 * Shared inputs and contexts for the PSI tests: a fixed secret, row data whose values reveal their
 * position, a tile tensor rebuilt from its saved bytes on a given context, and a small SEAL
 * context. The rest implements a bitwise evaluator whose overrides all end in one throwing helper,
 * so an operation that a test's subclass has not replaced stops with an exception instead of
 * returning a made-up value.
 */
#include "support/PsiTestSetup.h"

#include <sstream>
#include <stdexcept>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

namespace kestrova {

// Each call returns the same two 64-bit words, so parties that fetch the secret separately still
// agree on it.
std::vector<std::uint64_t> psiTestSecret()
{
  return {0x0123456789abcdefULL, 0xfedcba9876543210ULL};
}

DoubleTensor psiRowsOf(int n)
{
  if (n == 0)
    return DoubleTensor();
  DoubleTensor d({n, 3});
  // The column index stays below 10, so no value occurs twice and each one tells where it came
  // from: 21 can only be row 2, column 1.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < 3; ++j)
      d.at(i, j) = 10.0 * i + j;
  return d;
}

CTileTensor loadedOn(const HeContext& he, const std::string& bytes)
{
  // The tensor is tied to the receiver's context at construction; load then fills it from the
  // bytes.
  CTileTensor res(he);
  std::istringstream in(bytes);
  res.load(in);
  return res;
}

std::shared_ptr<HeContext> psiSealContext(int depth)
{
  std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext("SEAL_CKKS");
  // The context is asked for 1024 slots, the caller's depth and 30/10 bits of precision; the
  // requirement has to be complete before init receives it.
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, depth, 30, 10);
  he->init(req);
  return he;
}

// Being declared [[noreturn]], this lets the non-void overrides below consist of a single call
// without a return statement.
void UnexpectedBitwiseEvaluator::unexpected()
{
  throw std::logic_error("unexpected bitwise call");
}

using UBE = UnexpectedBitwiseEvaluator;
using AC = AbstractCiphertext;

UBE::CiphertextPtr UBE::getMSB(const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::getFlippedMSB(const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::hamming(const AC&, int, int) const { unexpected(); }
void UBE::setIsSigned(const AC&, bool) { unexpected(); }
bool UBE::getIsSigned(const AC&) const { unexpected(); }
std::vector<UBE::CiphertextPtr> UBE::split(const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::combine(const std::vector<CiphertextPtr>&, int, int, int) const { unexpected(); }
UBE::CiphertextPtr UBE::isEqual(const AC&, const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::multiply(const AC&, const AC&, int) const { unexpected(); }
UBE::CiphertextPtr UBE::add(const AC&, const AC&, int) const { unexpected(); }
UBE::CiphertextPtr UBE::sub(const AC&, const AC&, int) const { unexpected(); }
UBE::CiphertextPtr UBE::multiplyBit(const AC&, const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::bitwiseXor(const AC&, const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::bitwiseXnor(const AC&, const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::bitwiseOr(const AC&, const AC&) const { unexpected(); }
// Plain queries and setters throw as well, so a test whose code asks for bit counts must override
// these too.
int UBE::getNumBits(const AC&) const { unexpected(); }
void UBE::setNumBits(const AC&, int) { unexpected(); }
int UBE::getDefaultNumBits() const { unexpected(); }
void UBE::debugPrintWithBinary(const AC&, const std::string&, Verbosity, std::ostream&) const
{
  unexpected();
}
double UBE::getScale(const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::max(const AC&, const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::min(const AC&, const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::isGreater(const AC&, const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::isLess(const AC&, const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::isGreaterEqual(const AC&, const AC&) const { unexpected(); }
UBE::CiphertextPtr UBE::isLessEqual(const AC&, const AC&) const { unexpected(); }

} // namespace kestrova
