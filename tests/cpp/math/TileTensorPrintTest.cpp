/*
 * Checks the text that encrypted and plain tile tensors print at different verbosities, and the
 * integrity check that compares their slots with what the shape describes. The tests fill small
 * tensors on a mockup context, print them into string streams and compare the result with text
 * rebuilt from the tensor's own shape, chain index and tiles, so most expectations follow the
 * context instead of fixed literals. The print options and the thread count outlive a test, so the
 * fixture saves both before each test and puts them back afterwards.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <ios>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/TextBox.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/EncodableLayouts.h"
#include "support/TextMatchers.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;

namespace {

// Captures what debugPrint writes. The arguments change order on the way: debugPrint takes the
// title before the verbosity.
std::string printed(const Printable& p, Verbosity v, const std::string& title)
{
  std::ostringstream out;
  p.debugPrint(title, v, out);
  return out.str();
}

int countOf(const std::string& text, const std::string& part)
{
  int n = 0;
  // The search resumes one character after the start of a match, not after its end, so overlapping
  // matches count separately: "aa" occurs twice in "aaa".
  for (std::size_t pos = text.find(part); pos != std::string::npos;
       pos = text.find(part, pos + 1))
    ++n;
  return n;
}

// Members are built in declaration order, so the context has to stay above the encoder that
// dereferences it.
class TileTensorPrintTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 4);
  TTEncoder encoder{*he};
  int savedThreads = 1;
  PrintOptions savedOptions;

  void SetUp() override
  {
    savedThreads = omp_get_max_threads();
    // On one thread the iterations of a parallel loop run one after another, so output written
    // from such a loop could not interleave.
    omp_set_num_threads(1);
    savedOptions = getPrintOptions();
  }

  void TearDown() override
  {
    // getPrintOptions gives access to the shared options themselves, which is how a test switches
    // ttDemoTiles on. Without this assignment the setting would carry over into the next test.
    getPrintOptions() = savedOptions;
    omp_set_num_threads(savedThreads);
  }

  // A 2 x 3 grid of 4 x 8 tiles: [8/4, 24/8].
  CTileTensor grid23()
  {
    CTileTensor c(*he);
    // Both divisions are exact, so each of the 6 tiles is full and this tensor has no unused
    // slots.
    encoder.encodeEncrypt(c, TTShape({4, 8}), numberedTensor({8, 24}));
    return c;
  }
};

} // namespace

TEST_F(TileTensorPrintTest, CiphertextHeaderAndContentByVerbosity)
{
  const CTileTensor c = grid23();
  const std::string shape = c.getShape().toString(VERBOSITY_REGULAR);
  std::ostringstream memory;
  // The header shows the memory as bytes divided by 2^30, in fixed notation with three decimals,
  // so the expected figure is formatted the same way.
  memory << std::fixed;
  memory.precision(3);
  memory << c.getEstimatedMemoryUsageBytes() / 1073741824.0;
  const std::string header = "CTileTensor t: " + shape + " packed=1 CI=" +
                             std::to_string(he->getTopChainIndex()) +
                             " tiles=6 memory=" + memory.str() + " GB\n";
  EXPECT_EQ(printed(c, VERBOSITY_NONE, "t"), "");
  EXPECT_EQ(printed(c, VERBOSITY_LOW, "t"), header);
  // rfind with position 0 can only match at the very start, so a result of 0 means "begins with".
  EXPECT_TRUE(printed(c, VERBOSITY_LOW, "").rfind("CTileTensor " + shape, 0) ==
              0);

  const std::string regular = printed(c, VERBOSITY_REGULAR, "t");
  EXPECT_EQ(regular.rfind(header + "(MOCKUP)\n\nTile tensor logical content:\n",
                          0),
            0u);
  // The tile dump starts at VERBOSITY_DETAILED; the regular print stops after the logical content.
  EXPECT_EQ(countOf(regular, "Tile Tensor Tiles:"), 0);

  const std::string detailed = printed(c, VERBOSITY_DETAILED, "t");
  EXPECT_TRUE(HasSubstr(detailed, "\nTile Tensor Tiles:\n[0, 0]\n"));
  EXPECT_TRUE(HasSubstr(detailed, "[1, 2]\n"));
  EXPECT_EQ(countOf(detailed, "Tile index "), 6);
  // The detailed print shows its tiles one level lower, at VERBOSITY_REGULAR, while the extra
  // detailed print below passes its own level on. Index 5 is the last tile, [1, 2], as 1 * 3 + 2 =
  // 5.
  const std::string tile5Regular = printed(c.getTileByFlatIndex(5),
                                           VERBOSITY_REGULAR, "Tile index 5");
  EXPECT_TRUE(HasSubstr(detailed, tile5Regular));
  const std::string extra = printed(c, VERBOSITY_EXTRA_DETAILED, "t");
  EXPECT_TRUE(HasSubstr(
      extra, printed(c.getTileByFlatIndex(5), VERBOSITY_EXTRA_DETAILED,
                     "Tile index 5")));

  // The memory figure's format does not leak into the stream.
  std::ostringstream out;
  // The stream starts with settings that differ from the header's fixed format and three decimals,
  // so a setting left behind by the print would show in the checks below.
  out.precision(5);
  out.setf(std::ios::scientific, std::ios::floatfield);
  c.debugPrint("t", VERBOSITY_LOW, out);
  EXPECT_EQ(out.precision(), 5);
  EXPECT_EQ(out.flags() & std::ios::floatfield, std::ios::scientific);

  // Built from a shape alone, this tensor has no tiles. The packed check comes ahead of the
  // verbosity, so even VERBOSITY_NONE throws.
  const CTileTensor unpacked(*he, c.getShape());
  std::ostringstream none;
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { unpacked.debugPrint("t", VERBOSITY_NONE, none); }),
            "This tile tensor has not been packed");
  EXPECT_EQ(none.str(), "");
}

TEST_F(TileTensorPrintTest, PlaintextHeaderContentAndTiles)
{
  const CTileTensor c = grid23();
  PTileTensor p(*he);
  encoder.decrypt(p, c);
  const std::string shape = p.getShape().toString(VERBOSITY_REGULAR);
  EXPECT_EQ(printed(p, VERBOSITY_LOW, ""), "PTileTensor " + shape +
                                               " packed=1");
  EXPECT_EQ(printed(p, VERBOSITY_LOW, "w"), "PTileTensor w: " + shape +
                                                " packed=1");
  PTileTensor lazy(*he);
  // A lazily encoded tensor keeps the requested chain index 2 and stays unpacked. Printing it does
  // not throw, unlike the unpacked ciphertext tensor, but ends after the header even at the
  // highest verbosity.
  TTEncoder(*he, LAZY_ENCODING).encode(lazy, TTShape({4, 8}),
                                       numberedTensor({8, 24}), 2);
  EXPECT_EQ(printed(lazy, VERBOSITY_EXTRA_DETAILED, ""),
            "PTileTensor " + shape + " LAZY_ENCODING lazyCI=2 packed=0");

  std::ostringstream expectedContent;
  expectedContent << "PTileTensor " << shape << " packed=1\n"
                  << "\nTile tensor logical content:\n";
  // The content section is the decoded tensor's own nicePrint, so the expected text is produced
  // through the same call.
  encoder.decodeDouble(p).nicePrint(expectedContent, true);
  expectedContent << "\n";
  EXPECT_EQ(printed(p, VERBOSITY_REGULAR, ""), expectedContent.str());
  const std::string detailed = printed(p, VERBOSITY_DETAILED, "");
  EXPECT_TRUE(HasSubstr(detailed, "\nTile Tensor Tiles:\n[0, 0]\n"));
  EXPECT_TRUE(HasSubstr(detailed, printed(p.getTileByFlatIndex(3),
                                          VERBOSITY_REGULAR, "Tile index 3")));

  // The tiles as a 2 x 3 array of boxes: (3 + 2) x 8 <= 150.
  getPrintOptions().ttDemoTiles = true;
  std::ostringstream array;
  // A fatal check, because the lines below take the returned text apart.
  ASSERT_TRUE(p.debugPrintTileArray(array));
  const std::string text = array.str();
  EXPECT_EQ(text.rfind("Tile array:\n", 0), 0u);
  const TextBox box = p.getTileAsBox(0);
  // A bordered box holding the tile's values.
  EXPECT_EQ(box.getLines().front().front(), '+');
  EXPECT_EQ(box.getLines().back().front(), '+');
  EXPECT_TRUE(HasSubstr(box.getLines()[1], "|"));
  for (const std::string title : {"Tile[0,0]", "Tile[0,2]", "Tile[1,2]"})
    EXPECT_TRUE(HasSubstr(text, title)) << title;
  // Two rows: titles of row 0, then of row 1, each row of three boxes.
  EXPECT_LT(text.find("Tile[0,2]"), text.find("Tile[1,0]"));
  EXPECT_EQ(countOf(text, "Tile["), 6);
  // Cuts out the line that follows "Tile array:". Three titles on that one line show that the
  // boxes of a row stand side by side and not below each other.
  const std::size_t firstTitles = text.find('\n') + 1;
  const std::string titleLine =
      text.substr(firstTitles, text.find('\n', firstTitles) - firstTitles);
  EXPECT_EQ(countOf(titleLine, "Tile["), 3);
  EXPECT_TRUE(HasSubstr(printed(p, VERBOSITY_REGULAR, ""), text));
}

TEST_F(TileTensorPrintTest, TilesThatCannotBeBoxedPrintAsShortLists)
{
  // Tiles of 2 x 2 x 2 x 4 slots: more than two dimensions above 1.
  const auto small = mockuptest::makeMockup(32, 4);
  // 2 * 2 * 2 * 4 = 32 fills the context's slots, so the whole tensor is a single tile,
  // Tile[0,0,0,0].
  PTileTensor p(*small);
  TTEncoder(*small).encode(p, TTShape({2, 2, 2, 4}),
                           numberedTensor({2, 2, 2, 4}));
  EXPECT_FALSE(p.printTilesAsBoxed());
  std::ostringstream out;
  // A false return tells the caller that no array was drawn; debugPrintContent then falls back to
  // listing each tile, as checked next.
  EXPECT_FALSE(p.debugPrintTileArray(out));
  EXPECT_EQ(out.str(), "");
  getPrintOptions().ttDemoTiles = true;
  std::ostringstream content;
  p.debugPrintContent(content);
  const std::string text = content.str();
  EXPECT_TRUE(HasSubstr(text, "Tiles:\n\nTile[0,0,0,0]\n[1,"));
  // 32 slots, 4 leading and 1 trailing: " ... ", then a blank and the last.
  const std::vector<double> vals =
      Encoder(*small).decodeDouble(p.getTileByFlatIndex(0));
  // Streamed with default formatting so that it matches the way the list prints its numbers.
  std::ostringstream last;
  last << vals.back();
  EXPECT_TRUE(HasSubstr(text, " ...  " + last.str() + "]"));

  // A wide grid is not drawn as an array: (20 + 2) x 8 > 150.
  const auto wide = mockuptest::makeMockup(8, 4);
  PTileTensor w(*wide);
  TTEncoder(*wide).encode(w, TTShape({1, 8}), numberedTensor({1, 160}));
  std::ostringstream wideOut;
  EXPECT_FALSE(w.debugPrintTileArray(wideOut));
}

TEST_F(TileTensorPrintTest, IntegrityChecksEverySlotTheShapeDescribes)
{
  const CTileTensor c = grid23();
  EXPECT_LE(c.assertIntegrity(1e-9), 1e-9);
  // Unpacked tensors do not throw here. The encrypted one returns 1.0 and the plain one 0.0,
  // whatever the tolerance.
  EXPECT_EQ(CTileTensor(*he, c.getShape()).assertIntegrity(1e-9), 1.0);
  EXPECT_EQ(PTileTensor(*he, c.getShape()).assertIntegrity(1e-9), 0.0);

  // [7/4, 21/8]: unused slots along both dimensions.
  CTileTensor u(*he);
  // 7 of 8 rows and 21 of 24 columns are used, so the lower tiles have one spare row and the
  // right-hand tiles three spare columns.
  encoder.encodeEncrypt(u, TTShape({4, 8}), numberedTensor({7, 21}));
  EXPECT_LE(u.assertIntegrity(0), 0);
  // The addition reaches the unused slots too: they go from 0 to 3, and the shape marks them as
  // unknown.
  u.addScalar(3.0, false);
  // Unknown unused slots are skipped; used ones still agree.
  EXPECT_LE(u.assertIntegrity(1e-9), 1e-9);

  // The same tiles with the flags cleared: unused slots must then be 0.
  TTShape known(u.getShape());
  known.clearUnknowns();
  // Works on a copy, so u keeps both its tiles and its unknown flags.
  CTileTensor bad(u);
  bad.internalChangeMetadata(known);
  // The exception carries only the first line; the details go to standard output, which has to be
  // captured around the call.
  testing::internal::CaptureStdout();
  const std::string message =
      messageOf<std::runtime_error>([&] { bad.assertIntegrity(1e-6); });
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "Tile tensor integrity check failed.");
  EXPECT_EQ(report.rfind("Tile tensor integrity check failed.\n"
                         "At an unused slot location\n"
                         "Tile tensor iterator at current position:\n",
                         0),
            0u);
  EXPECT_TRUE(HasSubstr(report, "\nActual value: 3\nExpected value: 0\n"
                                "Diff: 3\nEpsilon: 1e-06\n"));

  // A used slot that differs from the decoded element is reported too: a
  // duplicated dimension whose copies disagree.
  CTileTensor dup(*he);
  // The single row of 8 elements is repeated over the 4 rows of the tile, so each element has four
  // copies in the 32 slots.
  encoder.encodeEncrypt(dup, TTShape({4, 8}).getWithDuplicatedDim(0),
                        numberedTensor({1, 8}));
  EXPECT_LE(dup.assertIntegrity(0), 0);
  CTile& tile = dup.getTileByFlatIndexImpl(0);
  std::vector<double> vals = Encoder(*he).decryptDecodeDouble(tile);
  // Slot 31 is the last copy of the last element. Changing it alone makes it differ by 0.5 from
  // the decoded element, while the other copies still agree.
  vals[31] += 0.5;
  Encoder(*he).encodeEncrypt(tile, vals);
  testing::internal::CaptureStdout();
  EXPECT_THROW(dup.assertIntegrity(0.1), std::runtime_error);
  const std::string usedReport = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countOf(usedReport, "At an unused slot location"), 0);
  EXPECT_TRUE(HasSubstr(usedReport, "Diff: 0.5\n"));
  // A difference equal to the tolerance passes; only a larger one is reported.
  EXPECT_LE(dup.assertIntegrity(0.5), 0.5);
}
