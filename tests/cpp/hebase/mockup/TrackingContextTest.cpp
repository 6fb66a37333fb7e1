// Tests of the operation-counting base of the simulated contexts: switching
// counting on and off, printing, rotation policies, trait imitation and the
// saved measures. The mockup context serves as the concrete Tracking context.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/HeTraits.h"
#include "hebase/HeUtils.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RotationSetType.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"
#include "hebase/mockup/MockupTestUtils.h"

using namespace kestrova;
using namespace kestrova::mockuptest;

namespace {

// Compared as a whole with the printed output, so any change to the wording has to be made here as
// well.
const char* const DISABLED_TEXT =
    "Performance tracking is disabled.\n"
    "Call startOperationCountTrack() (Python: start_operation_count_track()) "
    "to enable tracking.\n";

TEST(TrackingContextTest, PrintWithoutStatisticsExplainsHowToEnable)
{
  auto he = makeMockup(8, 3);
  std::ostringstream out;
  // Printing before counting was ever started is not an error: it explains what to do and leaves
  // tracking off.
  he->printStatsAndClear(out);
  EXPECT_EQ(out.str(), DISABLED_TEXT);
  EXPECT_FALSE(he->isOperationCountTrackEnabled());
}

TEST(TrackingContextTest, CountsByTypeChainIndexAndDevice)
{
  auto he = makeMockup(8, 5);
  he->increaseOpCounter(RunStats::ADD_RAW, 2, DEVICE_CPU, 1);
  EXPECT_EQ(he->getRunStats(), nullptr) << "nothing counted before start";

  he->startOperationCountTrack();
  he->increaseOpCounter(RunStats::ADD_RAW, 2, DEVICE_CPU, 1);
  // The last argument is the amount to add. At index 2, 1 on the CPU and 2 on the GPU make the 3
  // expected below, as the count adds up the devices.
  he->increaseOpCounter(RunStats::ADD_RAW, 2, DEVICE_GPU, 2);
  he->increaseOpCounter(RunStats::ADD_RAW, 3, DEVICE_CPU, 4);
  he->increaseOpCounter(RunStats::NEGATE, 3, DEVICE_CPU, 1);
  // Widens the range of chain indexes seen without counting an operation. The counts touch only 2
  // and 3, so the minimum of 1 and the maximum of 4 come from these two calls.
  he->addChainIndex(4);
  he->addChainIndex(1);
  EXPECT_EQ(countOf(*he, RunStats::ADD_RAW, 2), 3);
  EXPECT_EQ(countOf(*he, RunStats::ADD_RAW, 3), 4);
  EXPECT_EQ(countOf(*he, RunStats::NEGATE), 1);
  EXPECT_EQ(he->getRunStats()->getMinChainIndex(), 1);
  EXPECT_EQ(he->getRunStats()->getMaxChainIndex(), 4);

  // Chain indexes outside the statistics' table are refused while counting.
  EXPECT_THROW(he->increaseOpCounter(RunStats::ADD_RAW, -1, DEVICE_CPU, 1),
               std::out_of_range);
  EXPECT_THROW(he->increaseOpCounter(RunStats::ADD_RAW, 101, DEVICE_CPU, 1),
               std::out_of_range);
  // A device type that is neither CPU nor GPU is refused like a bad chain index, although index 1
  // is valid.
  EXPECT_THROW(he->increaseOpCounter(RunStats::ADD_RAW, 1,
                                     static_cast<DeviceType>(2), 1),
               std::out_of_range);
  he->stopOperationCountTrack();
  // The same -1 that was refused above passes once counting has stopped, since the arguments are
  // then not looked at.
  EXPECT_NO_THROW(he->increaseOpCounter(RunStats::ADD_RAW, -1, DEVICE_CPU, 1));
}

TEST(TrackingContextTest, StartRequiresInitialisedContext)
{
  // Constructed but not initialised, which is not enough to start counting.
  MockupContext he;
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { he.startOperationCountTrack(); }),
            "HE context has not been initialized yet");
}

TEST(TrackingContextTest, StopResumeKeepCountsAndStartDiscardsThem)
{
  auto he = makeMockup(8, 3);
  EXPECT_THROW(he->resumeOperationCountTrack(), std::runtime_error)
      << "resuming without statistics is refused";
  // The failed resume must not leave tracking switched on.
  EXPECT_FALSE(he->isOperationCountTrackEnabled());

  he->startOperationCountTrack();
  he->increaseOpCounter(RunStats::ENCODE, 1, DEVICE_CPU, 1);
  he->stopOperationCountTrack();
  // Made while counting is stopped, so it is dropped and the count stays at 1.
  he->increaseOpCounter(RunStats::ENCODE, 1, DEVICE_CPU, 1);
  EXPECT_EQ(countOf(*he, RunStats::ENCODE), 1);
  // Resuming continues with the statistics already there, so the next count brings the total to 2.
  he->resumeOperationCountTrack();
  he->increaseOpCounter(RunStats::ENCODE, 1, DEVICE_CPU, 1);
  EXPECT_EQ(countOf(*he, RunStats::ENCODE), 2);
  // Starting again, even while counting is on, begins with fresh statistics.
  he->startOperationCountTrack();
  EXPECT_EQ(countOf(*he, RunStats::ENCODE), 0);
}

TEST(TrackingContextTest, PrintShowsAndZeroesWithoutChangingState)
{
  auto he = makeMockup(8, 3);
  he->startOperationCountTrack();
  he->increaseOpCounter(RunStats::ENCODE, 1, DEVICE_CPU, 3);
  // Stopping keeps the statistics, so they can still be printed. Printing then sets the counts to
  // zero but does not switch counting back on.
  he->stopOperationCountTrack();
  std::ostringstream out;
  he->printStatsAndClear(out);
  EXPECT_NE(out.str().find("encode"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("3"), std::string::npos) << out.str();
  EXPECT_EQ(countOf(*he, RunStats::ENCODE), 0);
  EXPECT_FALSE(he->isOperationCountTrackEnabled());
}

TEST(TrackingContextTest, AvailableRotationsFollowThePublicFunctions)
{
  struct Case
  {
    RotationSetType type;
    std::vector<int> steps;
    std::vector<int> expected;
  };
  std::vector<Case> cases = {
      {DEFAULT_ROTATIONS, {}, HeUtils::getPowerOf2Rotations(16)},
      {NO_ROTATIONS, {}, {}},
      {CUSTOM_ROTATIONS, {3, 5}, {3, 5}},
  };
  for (const Case& c : cases) {
    HeConfigRequirement req = mockupRequirement(16, 3);
    req.publicFunctions.setRotate(c.type);
    // Only the custom case has steps; the other two pass an empty list.
    req.publicFunctions.setRotationSteps(c.steps);
    MockupContext he;
    he.init(req);
    he.startOperationCountTrack();
    // A rotation that the offsets compose counts the rotations used; with
    // the rotations available, 3 = 1 + 2 (default) or one custom step of 3.
    if (c.type == DEFAULT_ROTATIONS) {
      he.increaseRotationCounter(3, 1, DEVICE_CPU);
      EXPECT_EQ(countOf(he, RunStats::ROTATE, 1), 2);
    } else if (c.type == CUSTOM_ROTATIONS) {
      he.increaseRotationCounter(3, 1, DEVICE_CPU);
      EXPECT_EQ(countOf(he, RunStats::ROTATE, 1), 1);
      // No step of 8 is available, so it is made from two rotations, which join the one already
      // counted to give 3.
      he.increaseRotationCounter(8, 1, DEVICE_CPU);
      EXPECT_EQ(countOf(he, RunStats::ROTATE, 1), 3) << "8 = 3 + 5";
    }
  }
}

TEST(TrackingContextTest, EveryDeviceTypeHasOneDevice)
{
  // Not initialised: the device count does not depend on init.
  MockupContext he;
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_CPU), 1);
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_GPU), 1);
}

TEST(TrackingContextTest, ImitateTraitsCopiesAllButCircuitAndGetSize)
{
  HeTraits given;
  // This flag and the next are set to true so that copying them by mistake would show. The ones
  // after them must be carried over.
  given.setBool("isCircuit", true);
  given.supportsGetSize(true);
  given.setBool("supportsBootstrapRealOptimization", true);
  given.supportsExplicitChainIndices(false);
  given.supportsComplexNumbers(false);

  MockupContext he;
  he.imitateTraits(given);
  const HeTraits& t = he.getTraits();
  EXPECT_FALSE(t.isCircuit());
  EXPECT_FALSE(t.supportsGetSize());
  EXPECT_TRUE(t.isMockup()) << "the mockup context stays a mockup";
  // Goes through the keys stored in the given traits, so a newly stored boolean trait is covered
  // without a change here.
  for (const std::string& key : given.getStoredKeys()) {
    if (key == "isCircuit" || key == "supportsGetSize" || key == "isMockup" ||
        key == "arithmeticModulus")
      continue;
    EXPECT_EQ(t.getBool(key), given.getBool(key)) << key;
  }
}

TEST(TrackingContextTest, SavedMeasuresAreWrittenInKeyOrder)
{
  auto he = makeMockup(8, 3);
  // Given with b first to show that the order of the saved pairs comes from the sorted map and not
  // from the caller.
  he->setEstimatedMeasures({{"b", 2}, {"a", 1}});
  EXPECT_EQ(he->getEstimatedMeasures(),
            (std::map<std::string, long>{{"a", 1}, {"b", 2}}));

  std::stringstream base;
  // The qualified call writes the base context's part alone. The measures are expected straight
  // after it in the full record.
  he->HeContext::saveImpl(base, he->getHeConfigRequirement().publicFunctions);
  std::stringstream full;
  he->saveImpl(full, he->getHeConfigRequirement().publicFunctions);

  std::stringstream expected;
  expected << base.str();
  // The number of pairs comes first, then each key followed by its value as a 64-bit integer.
  BinIoUtils::writeSizeT(expected, 2);
  BinIoUtils::writeString(expected, "a");
  BinIoUtils::writeInt64(expected, 1);
  BinIoUtils::writeString(expected, "b");
  BinIoUtils::writeInt64(expected, 2);
  EXPECT_EQ(full.str(), expected.str());
}

TEST(TrackingContextTest, SaveAndLoadKeepTheMeasures)
{
  auto he = makeMockup(8, 3);
  he->setEstimatedMeasures({{"time.addRaw.8.1", 17}, {"size.ctile.8.1", 99}});
  std::stringstream ss;
  he->save(ss);
  // Built without init: load brings both the configuration and the measures.
  MockupContext loaded;
  loaded.load(ss);
  EXPECT_TRUE(loaded.isInitialized());
  EXPECT_EQ(loaded.getEstimatedMeasures(), he->getEstimatedMeasures());
}

TEST(TrackingContextTest, RepeatedKeysAreReadUntilTheCountIsReached)
{
  auto he = makeMockup(8, 3);
  std::stringstream body;
  he->HeContext::saveImpl(body, he->getHeConfigRequirement().publicFunctions);
  // The count is 2 but three pairs follow. Reading goes on until two different keys are held: the
  // second a replaces 1 with 5 and leaves one key, so c is read as well.
  BinIoUtils::writeSizeT(body, 2);
  BinIoUtils::writeString(body, "a");
  BinIoUtils::writeInt64(body, 1);
  BinIoUtils::writeString(body, "a");
  BinIoUtils::writeInt64(body, 5);
  BinIoUtils::writeString(body, "c");
  BinIoUtils::writeInt64(body, 3);

  MockupContext loaded;
  // Calls loadImpl directly because body holds only what saveImpl writes, without anything that
  // save may put around it.
  loaded.loadImpl(body);
  EXPECT_EQ(loaded.getEstimatedMeasures(),
            (std::map<std::string, long>{{"a", 5}, {"c", 3}}));
}

TEST(TrackingContextTest, FailedLoadLeavesContextUninitialisedAndMeasuresKept)
{
  auto he = makeMockup(8, 3);
  // Saved before any measures are set, so its length marks where the first pair begins in the full
  // record.
  std::stringstream noMeasures;
  he->save(noMeasures);
  he->setEstimatedMeasures({{"a", 1}, {"b", 2}});
  std::stringstream ss;
  he->save(ss);
  std::string data = ss.str();

  // Cut inside the first measure: the base record is complete, the body is
  // not.
  MockupContext target;
  // An old measure shows whether a failed load touches what was there before.
  target.setEstimatedMeasures({{"old", 7}});
  // Both records are equally long up to and including the pair count, so two extra bytes end the
  // stream inside the first pair.
  std::stringstream cut(data.substr(0, noMeasures.str().size() + 2));
  EXPECT_THROW(target.load(cut), std::exception);
  EXPECT_FALSE(target.isInitialized());
  // The old measures survive because new ones take their place only after all pairs have been
  // read.
  EXPECT_EQ(target.getEstimatedMeasures(),
            (std::map<std::string, long>{{"old", 7}}));

  // loadImpl on its own behaves the same.
  std::stringstream body;
  he->saveImpl(body, he->getHeConfigRequirement().publicFunctions);
  std::string b = body.str();
  // Drops only the last byte, so the first pair is complete and the second breaks off within its
  // value.
  std::stringstream cutBody(b.substr(0, b.size() - 1));
  MockupContext direct;
  EXPECT_THROW(direct.loadImpl(cutBody), std::exception);
  EXPECT_FALSE(direct.isInitialized());
  // Not even the pair that was read in full is kept.
  EXPECT_TRUE(direct.getEstimatedMeasures().empty());

  // A complete stream then loads into the same object.
  MockupContext fresh;
  // Uses the same data as the cut stream above, so the earlier failure is due to the cut and not
  // to the record.
  std::stringstream whole(data);
  fresh.load(whole);
  EXPECT_TRUE(fresh.isInitialized());
  EXPECT_EQ(fresh.getEstimatedMeasures(), he->getEstimatedMeasures());
}

} // namespace
