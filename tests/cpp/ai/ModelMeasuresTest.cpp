/*
 * Checks how a ModelMeasures record is saved and loaded in binary form, turned into JSON and
 * printed. Expected binary records are put together by hand: header() gives the start, body() and
 * defaultBody() the fields, and the result is compared with saved() or fed to load() through
 * loadBody(). distinctRecord() supplies numbers that differ from the default -1, so a swapped or
 * skipped field shows up in a comparison. A read that fails, from bytes or from JSON, must leave
 * the target as it was.
 */
#include "ai/ModelMeasures.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/JsonWrapper.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// The header every saved record starts with: class "ModelMeasures", no context.
std::string header()
{
  return savedHeader("ModelMeasures", -1);
}

// A body as the record's layout describes it: eighteen int64 values, the
// throughput, three int32 values and the offsets with their int32 count.
std::string body(const std::vector<int64_t>& int64s,
                 double throughput,
                 const std::vector<int32_t>& int32s,
                 int32_t offsetCount,
                 const std::vector<int32_t>& offsets)
{
  std::string s;
  for (int64_t v : int64s)
    s += rawBytes(v);
  s += rawBytes(throughput);
  for (int32_t v : int32s)
    s += rawBytes(v);
  // The count is written as the caller gives it and not taken from offsets.size(), so a body can
  // announce 100001 offsets and carry none.
  s += rawBytes(offsetCount);
  for (int32_t v : offsets)
    s += rawBytes(v);
  return s;
}

std::string defaultBody()
{
  // 18 * 8 + 8 + 3 * 4 + 4 = 168 bytes: the empty offset list still takes the four bytes of its
  // count.
  return body(std::vector<int64_t>(18, -1), -1.0, {-1, -1, -1}, 0, {});
}

// A record with every field set to a distinct value.
ModelMeasures distinctRecord()
{
  ModelMeasures m;
  int64_t v = 1000;
  // The fields get 1000, 1001 and so on in the order of this list, so two of them exchanged in a
  // round trip compare as unequal.
  for (int64_t* f :
       {&m.predictCpuTime, &m.fitCpuTime, &m.initModelCpuTime,
        &m.decryptModelCpuTime, &m.encryptInputCpuTime, &m.decryptAesInputCpuTime,
        &m.packAesInputCpuTime, &m.adjustGenericInputCpuTime,
        &m.decryptOutputCpuTime, &m.modelMemory, &m.inputMemory, &m.outputMemory,
        &m.contextMemory, &m.clientLatency, &m.serverLatency,
        &m.clientUploadTime, &m.serverUploadTime, &m.latency})
    *f = v++;
  m.latency = 5000000000L; // beyond 32 bits
  m.throughput = 12.5;
  m.chainIndexConsumedByModel = 7;
  m.chainIndexConsumedTotal = 9;
  m.bootstraps = 2;
  return m;
}

ModelMeasures loadBody(const std::string& bodyBytes)
{
  ModelMeasures m;
  // load() reads the header too, so it is put in front of the bare body.
  std::istringstream in(header() + bodyBytes);
  m.load(in);
  return m;
}

TEST(ModelMeasuresTest, DefaultRecordIs168BytesOfMinusOnes)
{
  const ModelMeasures m;
  EXPECT_EQ(saved(m), header() + defaultBody());
  EXPECT_EQ(defaultBody().size(), 168u);
  EXPECT_EQ(loadBody(defaultBody()), m);
}

TEST(ModelMeasuresTest, RotationOffsetsAddFourBytesEach)
{
  ModelMeasures m;
  m.rotationOffsets = {-4, 1, 2};
  const std::string expected =
      body(std::vector<int64_t>(18, -1), -1.0, {-1, -1, -1}, 3, {-4, 1, 2});
  EXPECT_EQ(expected.size(), 180u);
  EXPECT_EQ(saved(m), header() + expected);
  EXPECT_EQ(loadBody(expected).rotationOffsets, (std::vector<int32_t>{-4, 1, 2}));
}

TEST(ModelMeasuresTest, EveryFieldSurvivesSaveAndLoad)
{
  ModelMeasures m = distinctRecord();
  m.rotationOffsets = {-8, 0, 16};
  std::istringstream in(saved(m));
  // The reader is not told the type here: it hands back a Saveable, and the cast shows that the
  // record came back as a ModelMeasures.
  const std::shared_ptr<Saveable> loaded = Saveable::loadWithoutContext(in);
  auto measures = std::dynamic_pointer_cast<ModelMeasures>(loaded);
  ASSERT_TRUE(measures);
  EXPECT_EQ(*measures, m);
  EXPECT_EQ(measures->latency, 5000000000L);
}

TEST(ModelMeasuresTest, RefusedRecordsLeaveTheTargetUnchanged)
{
  const std::string full = defaultBody();
  struct Case
  {
    const char* name;
    std::string body;
    std::string message; // empty: any message
  };
  // The first two cases break the range of the count, the next two the strict order of the
  // offsets, and the last two end too early: one has two values where three are announced, the
  // other stops after 50 bytes, that is six int64 values and two bytes of the seventh.
  const std::vector<Case> cases = {
      {"100001 offsets",
       body(std::vector<int64_t>(18, -1), -1.0, {-1, -1, -1}, 100001, {}),
       "BinIoUtils::readInt32Checked() failed: The loaded value (100001) "
       "doesn't fall in the specified valid range ([0, 100000])."},
      {"negative offset count",
       body(std::vector<int64_t>(18, -1), -1.0, {-1, -1, -1}, -1, {}),
       "BinIoUtils::readInt32Checked() failed: The loaded value (-1) doesn't "
       "fall in the specified valid range ([0, 100000])."},
      {"offsets out of order",
       body(std::vector<int64_t>(18, -1), -1.0, {-1, -1, -1}, 2, {2, 1}),
       "ModelMeasures: rotation offsets must be ascending and distinct, found "
       "1 after 2 at position 1"},
      {"repeated offset",
       body(std::vector<int64_t>(18, -1), -1.0, {-1, -1, -1}, 2, {3, 3}),
       "ModelMeasures: rotation offsets must be ascending and distinct, found "
       "3 after 3 at position 1"},
      {"truncated in the offsets",
       body(std::vector<int64_t>(18, -1), -1.0, {-1, -1, -1}, 3, {1, 2}), ""},
      {"truncated in the int64 fields", full.substr(0, 50), ""},
  };
  for (const Case& c : cases) {
    // The target starts with values unlike those in the refused bytes, offsets included. A load
    // that stored fields as it read them would already have changed the int64 fields before it met
    // a bad count.
    ModelMeasures m = distinctRecord();
    m.rotationOffsets = {5};
    const ModelMeasures before = m;
    std::istringstream in(header() + c.body);
    const std::string message = errorOf([&] { m.load(in); });
    EXPECT_FALSE(message.empty()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.name;
    }
    EXPECT_EQ(m, before) << c.name;
  }
}

TEST(ModelMeasuresTest, JsonFormUnderAPrefix)
{
  ModelMeasures m;
  m.predictCpuTime = 5000000;
  JsonWrapper jw;
  jw.init();
  // The dot in the prefix opens a nested object, which is why getAllKeys() sees one key.
  m.toJson(jw, "measures.");
  EXPECT_EQ(jw.getInt64("measures.predict_cpu_time"), 5000000);
  EXPECT_EQ(jw.getDouble("measures.throughput"), -1.0);
  EXPECT_EQ(jw.getInt("measures.bootstraps"), -1);
  EXPECT_FALSE(jw.doesKeyExist("measures.rotation_offsets"));
  // Everything inside the object "measures".
  EXPECT_EQ(jw.getAllKeys(), std::vector<std::string>{"measures"});
}

TEST(ModelMeasuresTest, JsonRestoresFieldsOneTo22AndKeepsTheOffsets)
{
  const ModelMeasures source = distinctRecord();
  JsonWrapper jw;
  jw.init();
  source.toJson(jw, "measures.");
  JsonWrapper reread;
  reread.load(jw.toString());

  ModelMeasures target;
  // The 22 fields are the 18 int64 values, the throughput and the three int32 values. The offsets
  // are not among them, so the target must keep its own {1, 2} although source has none.
  target.rotationOffsets = {1, 2};
  target.fromJson(reread, "measures.");
  ModelMeasures expected = source;
  expected.rotationOffsets = {1, 2};
  EXPECT_EQ(target, expected);
}

TEST(ModelMeasuresTest, FailedJsonReadLeavesTheRecordUnchanged)
{
  const ModelMeasures source = distinctRecord();
  JsonWrapper jw;
  jw.init();
  source.toJson(jw, "m.");
  // The other entries stay readable, so a fromJson() that assigned each field as it went could
  // leave some of the source's values in target before failing on this one.
  jw.setString("m.bootstraps", "many");
  ModelMeasures target;
  EXPECT_FALSE(errorOf([&] { target.fromJson(jw, "m."); }).empty());
  EXPECT_EQ(target, ModelMeasures());

  JsonWrapper empty;
  empty.init();
  EXPECT_FALSE(errorOf([&] { target.fromJson(empty, "m."); }).empty());
  EXPECT_EQ(target, ModelMeasures());
}

TEST(ModelMeasuresTest, JsonNeedsAnInitialisedDocument)
{
  ModelMeasures m;
  JsonWrapper jw;
  const std::string toJson = messageOf<assert_error>([&] { m.toJson(jw, "m."); });
  EXPECT_TRUE(HasSubstr(toJson, "toJson: Assertion failed: jw.isInitialized()"));
  const std::string fromJson =
      messageOf<assert_error>([&] { m.fromJson(jw, "m."); });
  EXPECT_TRUE(
      HasSubstr(fromJson, "fromJson: Assertion failed: jw.isInitialized()"));
}

TEST(ModelMeasuresTest, Printout)
{
  struct Case
  {
    const char* name;
    std::function<void(ModelMeasures&)> setup;
    std::string title;
    Verbosity verbosity;
    std::string expected;
  };
  // Times and memory are divided by 1000000 for print: 1234567 gives 1.23 s and 52428800 gives
  // 52.43 MB, so a megabyte is not 2^20 bytes here. A measure of -1 drops its line, while 0 counts
  // as an estimate and prints as 0.00. The bootstrap line appears even for -1.
  const std::vector<Case> cases = {
      {"nothing at NONE", [](ModelMeasures& m) { m.predictCpuTime = 5; }, "t",
       VERBOSITY_NONE, ""},
      {"nothing estimated", [](ModelMeasures&) {}, "", VERBOSITY_LOW,
       "Model measures\nRequired bootstrap operations: -1\n"},
      {"seconds, MB and throughput",
       [](ModelMeasures& m) {
         m.bootstraps = 3;
         m.predictCpuTime = 1234567;
         m.decryptOutputCpuTime = 0;
         m.modelMemory = 52428800;
         m.throughput = 12.5;
       },
       "best", VERBOSITY_REGULAR,
       "Model measures best:\n"
       "Required bootstrap operations: 3\n"
       "Estimated predict CPU time (s): 1.23\n"
       "Estimated decrypt output CPU time (s): 0.00\n"
       "Estimated throughput (samples/s): 12.50\n"
       "Estimated model memory (MB): 52.43\n"},
      {"latency parts without latency",
       [](ModelMeasures& m) { m.clientLatency = 3000000; }, "", VERBOSITY_LOW,
       "Model measures\nRequired bootstrap operations: -1\n"},
      {"latency parts with latency 0",
       [](ModelMeasures& m) {
         // Latency 0 is enough to bring out the partial latencies; in the case above it was -1,
         // and the client latency of 3 s was left out.
         m.latency = 0;
         m.clientLatency = 3000000;
         m.serverUploadTime = 1500000;
         m.contextMemory = 1000000;
       },
       "", VERBOSITY_LOW,
       "Model measures\n"
       "Required bootstrap operations: -1\n"
       "Estimated context memory (MB): 1.00\n"
       "Estimated client-side latency (s): 3.00\n"
       "Estimated server-side upload time (s): 1.50\n"
       "Estimated end-to-end inference latency (s): 0.00\n"},
  };
  for (const Case& c : cases) {
    ModelMeasures m;
    c.setup(m);
    std::ostringstream out;
    m.debugPrint(c.title, c.verbosity, out);
    EXPECT_EQ(out.str(), c.expected) << c.name;
  }
}

TEST(ModelMeasuresTest, PrintoutRestoresTheStreamFormat)
{
  ModelMeasures m;
  m.predictCpuTime = 1234567;
  std::ostringstream out;
  // These settings differ from the fixed two-decimal output of debugPrint(), which must put them
  // back for whatever the caller prints next.
  out << std::scientific << std::setprecision(6) << std::setfill('*');
  const std::ios_base::fmtflags flags = out.flags();
  m.debugPrint("", VERBOSITY_LOW, out);
  EXPECT_EQ(out.flags(), flags);
  EXPECT_EQ(out.precision(), 6);
  EXPECT_EQ(out.fill(), '*');
  std::ostringstream single;
  single << std::scientific << std::setprecision(3);
  // printMeasure() writes in the format the stream already has, so 2500000 appears as 2.500e+00
  // and not as 2.50.
  ModelMeasures::printMeasure(single, "x", 2500000);
  EXPECT_EQ(single.str(), "x: 2.500e+00\n");
}

} // namespace
} // namespace kestrova
