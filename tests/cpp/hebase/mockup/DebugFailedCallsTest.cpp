// A call on a debug context's objects that raises changes nothing: not when
// the comparison of the sides fails after both computed, not when the
// second side refuses after the first computed, not when a load or an
// encoding fails on the second side, not when the second side refuses to
// encrypt its transparent ciphertext again. Copying one side into the other
// keeps the copied side on the device where it stood.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugEncoder.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "support/ClearTestCiphertext.h"
#include "support/ClearTestContext.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Two cleartext contexts of 4 slots behind a debug context whose threshold
// is 0.5.
struct ClearPair
{
  std::shared_ptr<ClearTestContext> h1, h2;
  std::shared_ptr<DebugContext> he;
  std::shared_ptr<DebugEncoder> enc;

  ClearPair(const ClearTestOptions& first, const ClearTestOptions& second)
      : h1(ClearTestContext::create(first)), h2(ClearTestContext::create(second)),
        he(std::make_shared<DebugContext>(*h1, *h2, 0.5, false)),
        enc(std::dynamic_pointer_cast<DebugEncoder>(he->getEncoder()))
  {
  }

  std::shared_ptr<DebugCiphertext> encrypt(const std::vector<double>& vals, int chainIndex)
  {
    auto c = std::dynamic_pointer_cast<DebugCiphertext>(he->createAbstractCipher());
    enc->encodeEncrypt(*c, vals, chainIndex);
    return c;
  }

  std::shared_ptr<DebugPlaintext> encode(const std::vector<double>& vals, int chainIndex)
  {
    auto p = std::dynamic_pointer_cast<DebugPlaintext>(he->createAbstractPlain());
    enc->encode(*p, vals, chainIndex);
    return p;
  }
};

// What obj.save writes.
template <class T>
std::string savedForm(const T& obj)
{
  std::stringstream s;
  obj.save(s);
  return s.str();
}

ClearTestOptions options()
{
  ClearTestOptions o;
  o.slots = 4;
  o.topChainIndex = 5;
  return o;
}

// What a debug ciphertext holds: each side's saved form, and the log.
struct Held
{
  std::string first, second, log;

  explicit Held(const DebugCiphertext& c) : first(savedForm(c.getFirst())), second(savedForm(c.getSecond())), log(c.getLog()) {}

  bool operator==(const Held& o) const { return first == o.first && second == o.second && log == o.log; }
};

void PrintTo(const Held& h, std::ostream* os)
{
  *os << "log \"" << h.log << "\", " << h.first.size() << " and " << h.second.size() << " saved bytes";
}

struct OperationRow
{
  const char* name;
  std::function<void(DebugCiphertext& a, const DebugCiphertext& b, const DebugPlaintext& p)> run;
};

// Every operation of a debug ciphertext.
const OperationRow OPERATIONS[] = {
    {"add", [](DebugCiphertext& a, const DebugCiphertext& b, const DebugPlaintext&) { a.add(b); }},
    {"addRaw", [](DebugCiphertext& a, const DebugCiphertext& b, const DebugPlaintext&) { a.addRaw(b); }},
    {"sub", [](DebugCiphertext& a, const DebugCiphertext& b, const DebugPlaintext&) { a.sub(b); }},
    {"subRaw", [](DebugCiphertext& a, const DebugCiphertext& b, const DebugPlaintext&) { a.subRaw(b); }},
    {"multiply", [](DebugCiphertext& a, const DebugCiphertext& b, const DebugPlaintext&) { a.multiply(b); }},
    {"multiplyRaw", [](DebugCiphertext& a, const DebugCiphertext& b, const DebugPlaintext&) { a.multiplyRaw(b); }},
    {"multiply by itself", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.multiply(a); }},
    {"addPlain", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext& p) { a.addPlain(p); }},
    {"addPlainRaw", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext& p) { a.addPlainRaw(p); }},
    {"subPlain", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext& p) { a.subPlain(p); }},
    {"subPlainRaw", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext& p) { a.subPlainRaw(p); }},
    {"multiplyPlain", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext& p) { a.multiplyPlain(p); }},
    {"multiplyPlainRaw",
     [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext& p) { a.multiplyPlainRaw(p); }},
    {"square", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.square(); }},
    {"squareRaw", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.squareRaw(); }},
    {"addScalar(int)", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.addScalar(2); }},
    {"addScalar(double)", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.addScalar(0.5); }},
    {"addScalar(complex)",
     [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.addScalar(std::complex<double>(1, 1)); }},
    {"multiplyScalar(int)",
     [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.multiplyScalar(3); }},
    {"multiplyScalar(long)",
     [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.multiplyScalar(3L); }},
    {"multiplyScalar(double)",
     [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.multiplyScalar(0.25); }},
    {"multiplyScalar(complex)",
     [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) {
       a.multiplyScalar(std::complex<double>(0, 2));
     }},
    {"multiplyScalarRaw(double)",
     [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.multiplyScalarRaw(0.25); }},
    {"multiplyScalarRaw(complex)",
     [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) {
       a.multiplyScalarRaw(std::complex<double>(0, 2));
     }},
    {"multiplyImaginaryUnit",
     [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.multiplyImaginaryUnit(); }},
    {"nullifyImaginaryPart",
     [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.nullifyImaginaryPart(); }},
    {"relinearize", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.relinearize(); }},
    {"rescale", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.rescale(); }},
    {"rescaleRaw", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.rescaleRaw(); }},
    {"setScale", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.setScale(2.5); }},
    {"conjugate", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.conjugate(); }},
    {"conjugateRaw", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.conjugateRaw(); }},
    {"negate", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.negate(); }},
    {"rotate", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.rotate(-3); }},
    {"setChainIndex", [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.setChainIndex(2); }},
    {"multiplyByChangingScale",
     [](DebugCiphertext& a, const DebugCiphertext&, const DebugPlaintext&) { a.multiplyByChangingScale(2.0); }},
};

} // namespace

// The second side of a is moved away from the first behind its back: every
// operation then fails the comparison, after both sides computed.
TEST(DebugFailedCallsTest, AFailedComparisonChangesNeitherSideNorTheLog)
{
  ClearPair d(options(), options());
  auto b = d.encrypt({1, 2, 3, 4}, 4);
  auto p = d.encode({2, 2, 2, 2}, 4);
  for (const OperationRow& op : OPERATIONS) {
    SCOPED_TRACE(op.name);
    auto a = d.encrypt({1, -2, 3, -4}, 4);
    a->negate();
    a->getSecond().addScalar(std::complex<double>(100, 100));
    const Held before(*a);
    CaptureStdout();
    const std::string msg = messageOf<std::runtime_error>([&] { op.run(*a, *b, *p); });
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(msg, "DebugCiphertext verification error");
    // The report shows the operation that failed; the log kept afterwards
    // does not.
    EXPECT_NE(out.find("Operation log (beta):\nnegate\n"), std::string::npos) << out;
    EXPECT_EQ(Held(*a), before);
  }
}

// The first side computes what the second refuses: no complex numbers, and
// no product at chain index 0, on the second side only.
TEST(DebugFailedCallsTest, ACallTheSecondSideRefusesLeavesTheFirstAsItWas)
{
  ClearTestOptions first = options();
  first.consumeLevelOnMultiply = false;
  ClearTestOptions second = options();
  second.complexNumbers = false;
  ClearPair d(first, second);
  auto b = d.encrypt({1, 2, 3, 4}, 0);
  auto p = d.encode({2, 2, 2, 2}, 0);
  int refused = 0;
  for (const OperationRow& op : OPERATIONS) {
    SCOPED_TRACE(op.name);
    auto a = d.encrypt({1, -2, 3, -4}, 0);
    a->negate();
    const Held before(*a);
    try {
      op.run(*a, *b, *p);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).find("DebugCiphertext"), std::string::npos) << e.what();
      EXPECT_EQ(Held(*a), before) << e.what();
      ++refused;
    }
  }
  // The products by tiles, plaintexts and constants, the complex constants,
  // and a chain index above the tile's, which both sides refuse.
  EXPECT_EQ(refused, 12);
}

TEST(DebugFailedCallsTest, ALoadRefusedByEitherSideChangesNothing)
{
  ClearPair d(options(), options());
  auto a = d.encrypt({1, 2, 3, 4}, 4);
  a->negate();
  std::stringstream record;
  a->save(record);
  const std::string bytes = record.str();
  auto target = d.encrypt({5, 6, 7, 8}, 3);
  target->rotate(1);
  const Held before(*target);

  // The second side's record cut short, then the first side's.
  const size_t half = bytes.size() / 2;
  for (size_t keep : {bytes.size() - 3, half - 3}) {
    std::stringstream cut(bytes.substr(0, keep));
    EXPECT_ANY_THROW(target->load(cut)) << keep;
    EXPECT_EQ(Held(*target), before) << keep;
  }
  // A record whose sides differ fails the comparison.
  a->getSecond().addScalar(100.0);
  std::stringstream apart;
  a->save(apart);
  CaptureStdout();
  EXPECT_THROW(target->load(apart), std::runtime_error);
  GetCapturedStdout();
  EXPECT_EQ(Held(*target), before);

  // A plaintext: the second side's record cut short.
  auto p = d.encode({1, 2, 3, 4}, 2);
  auto q = d.encode({9, 9, 9, 9}, 4);
  const std::string plainBefore = savedForm(*q);
  std::stringstream plain;
  p->save(plain);
  std::stringstream cutPlain(plain.str().substr(0, plain.str().size() - 3));
  EXPECT_ANY_THROW(q->load(cutPlain));
  EXPECT_EQ(savedForm(*q), plainBefore);
}

// The encoder writes both sides of its target or neither: the second
// context cannot encode at the top chain index of the first, and cannot
// decrypt without a secret key.
TEST(DebugFailedCallsTest, AnEncodingOrDecryptionTheSecondSideRefusesChangesNothing)
{
  ClearTestOptions second = options();
  second.topChainIndex = 3;
  second.secretKey = false;
  ClearPair d(options(), second);
  auto p = d.encode({1, 2, 3, 4}, 2);
  const std::string before = savedForm(*p);
  EXPECT_ANY_THROW(d.enc->encode(*p, std::vector<double>{5, 6, 7, 8}, 5));
  EXPECT_EQ(savedForm(*p), before);
  auto c = d.encrypt({4, 3, 2, 1}, 3);
  EXPECT_ANY_THROW(d.enc->decrypt(*p, *c));
  EXPECT_EQ(savedForm(*p), before);
  EXPECT_ANY_THROW(p->setChainIndex(5));
  EXPECT_EQ(savedForm(*p), before);
}

// The side whose product by a plaintext of zeros is transparent, of a
// backend whose encoder sets scales, is encrypted again by that backend
// alone, whichever side it is: the other side's encoder sets no scale. A
// refresh the second side refuses (its context cannot encode at the chain
// index its side was put at) leaves the first side as it was, transparent.
TEST(DebugFailedCallsTest, TransparentSidesAreEncryptedAgainByTheirOwnBackends)
{
  ClearTestOptions scales = options();
  scales.extended = true;
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first side transparent" : "the second side transparent");
    ClearPair d(first ? scales : options(), first ? options() : scales);
    Encoder enc(*d.he);
    CTile a(*d.he);
    enc.encodeEncrypt(a, std::vector<double>{1, -2, 3, -4}, 4);
    PTile zeros(*d.he);
    enc.encode(zeros, std::vector<double>(4, 0.0), 4);
    a.multiplyPlain(zeros);
    const auto& tile = dynamic_cast<const DebugCiphertext&>(a.getImpl());
    for (const AbstractCiphertext* side : {&tile.getFirst(), &tile.getSecond()}) {
      EXPECT_FALSE(side->isTransparent());
      EXPECT_EQ(side->getChainIndex(), 3);
    }
    EXPECT_EQ(d.enc->decryptDecodeDouble(tile), std::vector<double>(4, 0.0));
  }

  ClearTestOptions fewer = scales;
  fewer.topChainIndex = 3;
  ClearPair d(scales, fewer);
  auto a = d.encrypt({1, -2, 3, -4}, 3);
  auto& one = dynamic_cast<ClearTestCiphertext&>(a->getFirst());
  auto& two = dynamic_cast<ClearTestCiphertext&>(a->getSecond());
  one.transparent = two.transparent = true;
  two.chainIndex = 5;
  const Held before(*a);
  EXPECT_THROW(a->encryptZeroIfTransparent(), std::invalid_argument);
  EXPECT_EQ(Held(*a), before);
  EXPECT_EQ(&a->getFirst(), &one);
  EXPECT_TRUE(one.transparent);
}

// The mockup beside Lattigo_CKKS, which takes fewer calls.
struct MockupBesideLattigo
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(1024, 3, 40, 10);
  std::shared_ptr<HeContext> mockup = HeContext::create("Mockup_Mockup", req);
  std::shared_ptr<HeContext> lattigo = HeContext::create("Lattigo_CKKS", req);
  DebugContext he{*mockup, *lattigo, 1e-3, false};
};

// A plaintext change that Lattigo_CKKS refuses and the mockup takes: a scale,
// and a chain index where the modulus cannot hold the values.
TEST(DebugFailedCallsTest, APlaintextChangeTheSecondSideRefusesChangesNothing)
{
  MockupBesideLattigo pair;
  DebugContext& he = pair.he;
  Encoder enc(he);
  PTile p(he);
  enc.encode(p, std::vector<double>(1024, 1000.0), 3);
  const std::string before = saved(p);
  EXPECT_ANY_THROW(p.getImpl().setScale(2.0));
  EXPECT_EQ(saved(p), before);
  EXPECT_THROW(p.setChainIndex(0), std::invalid_argument);
  EXPECT_EQ(saved(p), before);
}

// A default scale the second side's encoder refuses (Lattigo_CKKS sets none)
// is set on neither: the first side's encoder went on encoding at it.
TEST(DebugFailedCallsTest, ADefaultScaleTheSecondSideRefusesIsSetOnNeither)
{
  MockupBesideLattigo pair;
  DebugContext& he = pair.he;
  Encoder enc(he);
  const double own = enc.getDefaultScale(2);
  EXPECT_ANY_THROW(enc.setDefaultScale(own * 4));
  EXPECT_EQ(enc.getDefaultScale(2), own);
  PTile p(he);
  enc.encode(p, std::vector<double>(1024, 1.0), 2);
  EXPECT_EQ(p.getScale(), own);
  EXPECT_ANY_THROW(enc.restoreDefaultScale());
  EXPECT_EQ(enc.getDefaultScale(2), own);
}

// On a default device other than the CPU, the side that a copy encrypts
// again stands where the other objects stand, and takes part in sums.
TEST(DebugFailedCallsTest, CopiedSidesStandOnTheDefaultDevice)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(16, 3, 30, 10);
  std::shared_ptr<HeContext> m1 = HeContext::create("Mockup_Mockup", req);
  std::shared_ptr<HeContext> m2 = HeContext::create("Mockup_Mockup", req);
  DebugContext he(*m1, *m2, 1e-6, false);
  he.setDefaultDevice(DEVICE_GPU, 0);
  Encoder enc(he);
  CTile a(he), b(he);
  enc.encodeEncrypt(a, std::vector<double>{1, 2, 3});
  enc.encodeEncrypt(b, std::vector<double>{4, 5, 6});
  auto& impl = dynamic_cast<DebugCiphertext&>(a.getImpl());
  impl.copyFirstToSecond();
  EXPECT_EQ(impl.getSecond().getCurrentDevice(), Device(DEVICE_GPU, 0));
  a.add(b);
  impl.copySecondToFirst();
  EXPECT_EQ(impl.getFirst().getCurrentDevice(), Device(DEVICE_GPU, 0));
  a.add(b);
  b.add(a);
  const std::vector<double> got = enc.decryptDecodeDouble(b);
  EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + 3), (std::vector<double>{13, 17, 21}));
}
