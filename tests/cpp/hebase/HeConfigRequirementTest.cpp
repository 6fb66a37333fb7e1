/*
 * Checks how a HeConfigRequirement is built, saved, loaded, turned into JSON, compared, counted
 * for rotation keys and printed. Several tests start from fullRequirement(), so that a field lost
 * on a round trip shows up as an inequality. Equality leaves out the plaintext modulus and the
 * device settings, so tests that care about those read them directly. Both loading paths are all
 * or nothing: after a failure the target still has to equal a default requirement.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Compares the count returned by save() with the bytes really written, so each test that saves
// checks it in passing.
std::string saved(const HeConfigRequirement& r)
{
  std::ostringstream out;
  const std::streamoff n = r.save(out);
  EXPECT_EQ(static_cast<std::streamoff>(out.str().size()), n);
  return out.str();
}

// A requirement with every field away from its default.
HeConfigRequirement fullRequirement()
{
  // The arguments are slots, multiplication depth, fractional precision, integer precision and
  // security level. The fractional part comes before the integer part, the reverse of the order in
  // debugPrint.
  HeConfigRequirement r(4096, 7, 30, 12, 192);
  r.bootstrappable = true;
  r.automaticBootstrapping = true;
  // The optional has to hold a record before its fields can be set through the arrow; the same
  // goes for multiPartyConfig below.
  r.bootstrapConfig = BootstrapConfig();
  r.bootstrapConfig->targetChainIndex = 5;
  r.bootstrapConfig->minChainIndexForBootstrapping = 2;
  r.multiPartyConfig = MultiPartyConfig();
  r.multiPartyConfig->participantId = 1;
  r.multiPartyConfig->keyOwnersIds = {1, 2};
  r.multiPartyConfig->initiatorId = 2;
  r.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  r.publicFunctions.setRotationSteps({1, 3});
  r.publicFunctions.setConjugate(CONJUGATION_SUPPORT_TRUE);
  return r;
}

// Gives the text of a failed assertion, or an empty string if nothing was thrown. An exception of
// another type passes through and fails the test.
std::string assertText(const std::function<void()>& f)
{
  try {
    f();
  } catch (const assert_error& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(HeConfigRequirementTest, constructionAndCompleteness)
{
  HeConfigRequirement d;
  EXPECT_EQ(128, d.securityLevel);
  EXPECT_EQ(-1, d.numSlots);
  EXPECT_EQ(-1, d.plaintextModulus);
  EXPECT_EQ(Device(), d.defaultDevice);
  EXPECT_FALSE(d.bootstrapConfig.has_value());
  // Several fields are still -1 here, and numSlots is the one reported. Only the end of the text
  // is compared, which leaves open what stands before it.
  EXPECT_TRUE(endsWith(assertText([&] { d.assertComplete(); }),
                       "assertComplete: Assertion failed: numSlots != -1"));
  // Everything but the third argument is given, so the message has to name exactly that field.
  HeConfigRequirement partial(8192, 5, -1, 10, 128);
  EXPECT_TRUE(endsWith(
      assertText([&] { partial.assertComplete(); }),
      "assertComplete: Assertion failed: fractionalPartPrecision != -1"));

  // Yields a security level of 0, which the constructor itself refuses.
  HeConfigRequirement ins = HeConfigRequirement::insecure(8192, 5, 30, 10);
  EXPECT_EQ(0, ins.securityLevel);
  EXPECT_NO_THROW(ins.assertComplete());
  // 127 lies just under the limit; 128, used in other tests, is the lowest accepted.
  for (int level : {0, 100, 127})
    EXPECT_TRUE(endsWith(assertText([&] {
                           HeConfigRequirement(8192, 5, 30, 10, level);
                         }),
                         "HeConfigRequirement: Assertion failed: securityLevel "
                         ">= 128"));
}

TEST(HeConfigRequirementTest, binaryLayout)
{
  HeConfigRequirement r(1024, 3, 40, 8, 128);
  r.automaticBootstrapping = true;
  r.defaultDevice = Device(DEVICE_GPU, 2);
  r.hybridDeviceUtilization = true;
  const std::string s = saved(r);
  HeConfigRequirement def;
  // The default requirement has the same size: the numbers have a fixed width, neither optional
  // record is present, and the public functions are the same.
  EXPECT_EQ(241u, saved(def).size());
  ASSERT_EQ(241u, s.size());
  std::istringstream in(s);
  EXPECT_EQ(1024, BinIoUtils::readInt32(in));
  EXPECT_EQ(3, BinIoUtils::readInt32(in));
  EXPECT_EQ(40, BinIoUtils::readInt32(in));
  EXPECT_EQ(8, BinIoUtils::readInt32(in));
  EXPECT_EQ(128, BinIoUtils::readInt32(in));
  // The five 32-bit integers take bytes 0 to 19. Bytes 20 and 21 are bootstrappable and
  // automaticBootstrapping.
  EXPECT_EQ(0, s[20]);
  EXPECT_EQ(1, s[21]);
  // The two flags were looked at in the string, not read from the stream, which therefore still
  // stands at 20.
  in.seekg(22);
  // The device is stored as two integers, its type and its number, so the next flag is at 22 + 8 =
  // 30.
  EXPECT_EQ(1, BinIoUtils::readInt32(in));
  EXPECT_EQ(2, BinIoUtils::readInt32(in));
  EXPECT_EQ(1, s[30]);
  EXPECT_EQ(0, s[31]); // no bootstrap config
  EXPECT_EQ(0, s[32]); // no multi-party config
  EXPECT_EQ('{', s[33]);
  EXPECT_EQ('\n', s.back());
  // 33 bytes before the JSON text and one newline after it: 241 - 34 = 207.
  EXPECT_EQ(207u, s.size() - 34);
}

TEST(HeConfigRequirementTest, binaryRoundTrip)
{
  const HeConfigRequirement r = fullRequirement();
  const std::string s = saved(r);
  EXPECT_EQ(1, s[31]);
  // The bootstrap record follows its flag and takes 29 bytes, from 32 to 60, which moves the
  // multi-party flag from 32 to 61.
  EXPECT_EQ(1, s[32 + 29]);

  HeConfigRequirement loaded;
  // The modulus is not part of the saved form. A value set beforehand has to survive the load, and
  // since equality ignores it, it is checked on its own below.
  loaded.plaintextModulus = 65537;
  std::istringstream in(s);
  EXPECT_EQ(static_cast<std::streamoff>(s.size()), loaded.load(in));
  EXPECT_EQ(r, loaded);
  EXPECT_EQ(65537, loaded.plaintextModulus);
  EXPECT_EQ(std::vector<int>({1, 3}), loaded.publicFunctions.rotationSteps());

  // Optional records present before and absent in the input are gone.
  std::istringstream in2(saved(HeConfigRequirement()));
  loaded.load(in2);
  EXPECT_FALSE(loaded.bootstrapConfig.has_value());
  EXPECT_FALSE(loaded.multiPartyConfig.has_value());
  EXPECT_EQ(HeConfigRequirement(), loaded);
}

TEST(HeConfigRequirementTest, failedLoadLeavesTheRequirementUnchanged)
{
  const HeConfigRequirement full = fullRequirement();
  const std::string s = saved(full);
  // The cuts fall in different parts: no input, inside the third integer, right before the
  // bootstrap flag, inside the bootstrap record, beyond the multi-party flag at 61, and inside the
  // JSON text at the end.
  for (size_t n : {size_t(0), size_t(10), size_t(31), size_t(40), size_t(70),
                   s.size() - 5}) {
    HeConfigRequirement target;
    std::istringstream in(s.substr(0, n));
    EXPECT_ANY_THROW(target.load(in)) << n << " bytes";
    // With 40 bytes, for example, all the leading numbers can be read before the failure, and
    // still none of them may show in the target.
    EXPECT_EQ(HeConfigRequirement(), target) << n << " bytes";
  }
}

TEST(HeConfigRequirementTest, jsonRoundTripAndLayout)
{
  HeConfigRequirement r = fullRequirement();
  JsonWrapper jw;
  jw.init();
  r.toJson(jw, "he_conf_req.");
  EXPECT_EQ(192, jw.getInt("he_conf_req.security_level"));
  EXPECT_EQ(4096, jw.getInt("he_conf_req.num_slots"));
  EXPECT_TRUE(jw.getBool("he_conf_req.bootstrap_config.exists"));
  EXPECT_TRUE(jw.getBool("he_conf_req.multi_party_config.exists"));
  // The nested records sit at the document root, without the prefix.
  EXPECT_EQ(5, jw.getInt("bootstrap_config.target_chain_index"));
  EXPECT_EQ(2, jw.getInt("multi_party_config.initiator_id"));
  EXPECT_TRUE(jw.getBool("public_functions.encrypt"));
  // The policy is stored as a number, and 2 is CUSTOM_ROTATIONS.
  EXPECT_EQ(2, jw.getInt("public_functions.rotate"));
  EXPECT_FALSE(jw.doesKeyExist("he_conf_req.bootstrap_config.target_chain_index"));

  HeConfigRequirement back;
  back.plaintextModulus = 17;
  back.fromJson(jw, "he_conf_req.");
  EXPECT_EQ(r, back);
  EXPECT_EQ(17, back.plaintextModulus);

  // "exists" false removes a present record.
  HeConfigRequirement plain(4096, 7, 30, 12, 192);
  JsonWrapper jw2;
  jw2.init();
  plain.toJson(jw2, "");
  // back still holds both records from the first read, so their absence afterwards is the work of
  // this call. It also shows that an empty prefix works.
  back.fromJson(jw2, "");
  EXPECT_FALSE(back.bootstrapConfig.has_value());
  EXPECT_FALSE(back.multiPartyConfig.has_value());
  EXPECT_EQ(plain, back);

  // Without init() both directions fail an assertion.
  JsonWrapper uninit;
  EXPECT_THROW(plain.toJson(uninit, ""), assert_error);
  EXPECT_THROW(back.fromJson(uninit, ""), assert_error);
}

TEST(HeConfigRequirementTest, failedFromJsonLeavesTheRequirementUnchanged)
{
  HeConfigRequirement r = fullRequirement();
  JsonWrapper jw;
  jw.init();
  r.toJson(jw, "");
  jw.setString("public_functions.rotate", "9"); // out of range, read last
  HeConfigRequirement target;
  EXPECT_THROW(target.fromJson(jw, ""), std::runtime_error);
  EXPECT_EQ(HeConfigRequirement(), target);

  // A second bad value, this time in one of the requirement's own fields and not in the public
  // functions.
  jw.setString("bootstrappable", "maybe");
  EXPECT_ANY_THROW(target.fromJson(jw, ""));
  EXPECT_EQ(HeConfigRequirement(), target);
}

TEST(HeConfigRequirementTest, wrongJsonKindOfAPublicFunction)
{
  HeConfigRequirement r(4096, 7, 30, 12, 128);
  // encrypt now holds a number where a boolean belongs. setInt accepts it, and the mismatch comes
  // up only in toJson, which is why this line stands outside the try block.
  r.publicFunctions.setInt("encrypt", 1);
  JsonWrapper jw;
  jw.init();
  try {
    r.toJson(jw, "");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string::npos,
              std::string(e.what()).find("type must be boolean, but is number"))
        << e.what();
  }
}

TEST(HeConfigRequirementTest, equalityIgnoresDeviceAndModulus)
{
  const HeConfigRequirement a = fullRequirement();
  HeConfigRequirement b = a;
  b.defaultDevice = Device(DEVICE_GPU, 1);
  b.hybridDeviceUtilization = true;
  b.plaintextModulus = 12;
  EXPECT_EQ(a, b);

  // Each change touches one thing that equality has to see: a plain field, the presence of a
  // record, or a field inside one. Assigning securityLevel directly bypasses the constructor's
  // lower limit.
  std::vector<std::function<void(HeConfigRequirement&)>> changes = {
      [](HeConfigRequirement& r) { r.numSlots = 8; },
      [](HeConfigRequirement& r) { r.securityLevel = 0; },
      [](HeConfigRequirement& r) { r.automaticBootstrapping = false; },
      [](HeConfigRequirement& r) { r.bootstrapConfig.reset(); },
      [](HeConfigRequirement& r) { r.bootstrapConfig->chebyshevIndex = 20; },
      [](HeConfigRequirement& r) { r.multiPartyConfig->aggregatorId = 9; },
      [](HeConfigRequirement& r) { r.publicFunctions.setEncrypt(false); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy each time, so that no change can hide behind an earlier one.
    HeConfigRequirement c = a;
    changes[i](c);
    EXPECT_NE(a, c) << "change " << i;
    EXPECT_FALSE(a == c) << "change " << i;
  }
}

TEST(HeConfigRequirementTest, numRotationKeys)
{
  // The expected counts agree with 2 * log2(slots) - 1: 4096 is 2^12 and gives 23, 16384 is 2^14
  // and gives 27. For 6000 the logarithm is about 12.55, which gives 24.1 and so 24.
  HeConfigRequirement r(4096, 5, 30, 10, 128);
  EXPECT_EQ(23, r.getNumRotationKeys());
  r.numSlots = 16384;
  EXPECT_EQ(27, r.getNumRotationKeys());
  r.numSlots = 6000;
  EXPECT_EQ(24, r.getNumRotationKeys());
  // The default policy depends on the slot count and fails without it. The custom and empty
  // policies below give an answer although numSlots stays at -1.
  r.numSlots = -1;
  EXPECT_THROW(r.getNumRotationKeys(), std::runtime_error);
  r.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  r.publicFunctions.setRotationSteps({1, 2, 2});
  // The repeated step is counted twice.
  EXPECT_EQ(3, r.getNumRotationKeys());
  r.publicFunctions.setRotate(NO_ROTATIONS);
  EXPECT_EQ(0, r.getNumRotationKeys());
}

TEST(HeConfigRequirementTest, debugPrint)
{
  HeConfigRequirement d;
  std::ostringstream none, out;
  d.debugPrint("x", VERBOSITY_NONE, none);
  EXPECT_EQ("", none.str());
  // An empty title leaves out the heading line that the second print has for "T".
  d.debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ("He configuration requirement:\n"
            "Security level: 128\n"
            "Integer part precision: -1\n"
            "Fractional part precision: -1\n"
            "Number of slots: -1\n"
            "Multiplication depth: -1\n"
            "Bootstrappable: False\n"
            "Automatic bootstrapping: False\n"
            "Rotation keys policy: default rotation keys\n",
            out.str());

  HeConfigRequirement r = fullRequirement();
  r.publicFunctions.parse("hierarchicalKeys", "true");
  r.publicFunctions.parse("hierarchicalLargeRotSteps", "[4,8]");
  std::ostringstream full;
  r.debugPrint("T", VERBOSITY_REGULAR, full);
  // Participant 1 is among the key owners {1, 2}, but the initiator is 2, hence true and then
  // false. The aggregator was not set and prints as 0.
  EXPECT_EQ("HeConfigRequirement T:\n"
            "He configuration requirement:\n"
            "Security level: 192\n"
            "Integer part precision: 12\n"
            "Fractional part precision: 30\n"
            "Number of slots: 4096\n"
            "Multiplication depth: 7\n"
            "Bootstrappable: True\n"
            "Automatic bootstrapping: True\n"
            "Multi-Party: True\n"
            "Participant Id: 1\n"
            "Is key-owner: true\n"
            "Is initiator: false\n"
            "Is aggregator: false\n"
            "Number of key-owners: 2\n"
            "Key-owners IDs: [1,2]\n"
            "Initiator ID: 2\n"
            "Aggregator ID: 0\n"
            "Rotation keys policy: custom, 2 keys required:\n"
            "[1, 3]\n"
            "Using hierarchical rotation keys, 1 level-0 keys:\n"
            "[1], 2 level-1 keys:\n"
            "[4, 8]\n",
            full.str());
}
