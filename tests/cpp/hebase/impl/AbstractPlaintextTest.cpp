/*
 * Exercises plaintexts through the AbstractPlaintext interface on a test context that logs backend
 * calls. Each test gets its input from encode(), which creates a plaintext from he and has enc
 * fill it, then checks decoded values, chain index, scale, printed text or logged calls. Log and
 * options are shared through the fixture: clearLog() comes before the step being counted, and
 * use() before the plaintexts meant to have the new options.
 */
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "hebase/impl/AbstractEncoder.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "support/ClearTestContext.h"
#include "support/ClearTestFixture.h"
#include "support/ClearTestPlaintext.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

class AbstractPlaintextTest : public ClearTestFixture
{
protected:
  // With ci = -1 the encoder picks the chain index; DebugPrint below sees 5 under the default
  // options.
  std::shared_ptr<AbstractPlaintext> encode(const std::vector<cplx>& vals,
                                            int ci = -1)
  {
    auto p = he->createAbstractPlain();
    enc->encode(*p, vals, ci);
    return p;
  }
};

} // namespace

TEST_F(AbstractPlaintextTest, ChainIndexHelpers)
{
  auto p = encode({cplx(1, 0)}, 3);
  // Drops what encode() logged, so the count below covers only the step from 3 to 2.
  he->clearLog();
  p->reduceChainIndex();
  EXPECT_EQ(p->getChainIndex(), 2);
  EXPECT_EQ(he->count("pt.setChainIndex(2)"), 1);
  auto q = encode({cplx(1, 0)}, 1);
  p->setChainIndex(*q);
  EXPECT_EQ(p->getChainIndex(), 1);
}

TEST_F(AbstractPlaintextTest, ReencodeKeepsValuesAndUsesTheDefaultScale)
{
  auto p = encode({cplx(1, 2), cplx(-3, 0.5)}, 2);
  // Give the source a scale other than the encoder's default.
  auto& clear = dynamic_cast<ClearTestPlaintext&>(*p);
  // Values and scale grow by the same factor, so the decoded numbers stay the same and only the
  // scale differs.
  for (auto& v : clear.encoded)
    v *= 4;
  clear.scale *= 4;

  auto target = he->createAbstractPlain();
  // The target is encoded afresh, so it can sit at a higher chain index than its source, here 4
  // from 2.
  p->reencode(*target, 4);
  EXPECT_EQ(target->getChainIndex(), 4);
  EXPECT_EQ(target->getScale(), he->getOptions().defaultScale);
  EXPECT_EQ(enc->decodeComplex(*target), enc->decodeComplex(*p));
  EXPECT_EQ(enc->decodeComplex(*target)[0], cplx(1, 2));
  // The source is unchanged.
  EXPECT_EQ(p->getChainIndex(), 2);
  EXPECT_EQ(p->getScale(), 4 * he->getOptions().defaultScale);
}

TEST_F(AbstractPlaintextTest, ReencodeWithoutComplexSupportCarriesRealParts)
{
  ClearTestOptions opts;
  opts.complexNumbers = false;
  use(opts);
  auto p = encode({cplx(1, 0), cplx(2, 0)}, 1);
  // An imaginary part that the backend would otherwise carry along.
  dynamic_cast<ClearTestPlaintext&>(*p).encoded[0] = cplx(16, 32);
  auto target = he->createAbstractPlain();
  he->clearLog();
  p->reencode(*target, 3);
  // At scale 16 the planted slot stands for 1 + 2i, and only the 1 arrives.
  EXPECT_EQ(dynamic_cast<ClearTestPlaintext&>(*target).values()[0], cplx(1, 0));
  EXPECT_EQ(he->count("enc.encode(3)"), 1);
}

TEST_F(AbstractPlaintextTest, DefaultsThatThrowOrAnswerFixedValues)
{
  auto p = encode({cplx(1, 0)});
  auto q = encode({cplx(2, 0)});
  struct Case
  {
    std::function<void()> op;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[&] { p->add(*q); }, "not implemented"},
      {[&] { p->isAllZeroes(); }, "not implemented"},
      {[&] { p->multiplyPlain(*q); }, "not implemented yet."},
      {[&] { p->rotate(1); }, "not implemented yet."},
  };
  for (const Case& tc : cases) {
    try {
      tc.op();
      // Reached only when op returns normally; the failure is non-fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << tc.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), tc.message);
    }
  }
  EXPECT_EQ(enc->decodeDouble(*p)[0], 1.0);
  EXPECT_EQ(p->getEstimatedMemoryUsageBytes(), -1);
  p->toDevice(DEVICE_GPU, 2);
  EXPECT_EQ(p->getCurrentDevice(), Device(DEVICE_CPU, 0));
}

TEST_F(AbstractPlaintextTest, DebugPrint)
{
  auto p = encode({cplx(1, 0), cplx(-3, 0)});
  std::ostringstream none, low, regular;
  p->debugPrint("p", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  p->debugPrint("p", VERBOSITY_LOW, low);
  // The maximum is taken by magnitude, so -3 counts as 3.
  EXPECT_EQ(low.str(), "PTile p: CI=5, max value=3\n");
  p->debugPrint("", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str().rfind("PTile CI=5, max value=3\n", 0), 0u);
  EXPECT_GT(regular.str().size(), low.str().size());

  // Without chain indexes, scale reporting or GPUs only the maximum is shown.
  ClearTestOptions opts;
  opts.explicitChainIndices = false;
  use(opts);
  p = encode({cplx(2, 0)});
  std::ostringstream plain;
  p->debugPrint("", VERBOSITY_LOW, plain);
  EXPECT_EQ(plain.str(), "PTile max value=2\n");

  // With every item: chain index, scale, device and bit usage.
  opts = ClearTestOptions();
  opts.scaleReporting = true;
  opts.gpu = true;
  use(opts);
  p = encode({cplx(2, 0)}, 4);
  std::ostringstream full;
  p->debugPrint("", VERBOSITY_LOW, full);
  // 2 * 16 = 32 takes six binary digits, hence bit usage 6; the maximum is printed with six
  // decimals, like the scale.
  EXPECT_EQ(full.str(),
            "PTile CI=4, scale=16.000000, current device=CPU0, bit usage=6, "
            "max value=2.000000\n");
}
