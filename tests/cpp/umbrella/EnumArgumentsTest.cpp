// Every constructor and setter across the library that stores a value of an
// enumeration refuses one outside it (a cast from a number, a Python enum
// built from any int), with the range that the type's loaders apply: such a
// value was saved into files that could not be loaded, or fell through the
// switches that read it to a default without a word. Every enumerator is
// still accepted.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/HeRunRequirements.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "db/Field.h"
#include "db/Table.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/GenericPackingConfig.h"
#include "math/GenericPackingUtils.h"
#include "math/LinearRegressionEstimator.h"
#include "math/TTConvConfig.h"
#include "math/TTEncoder.h"
#include "math/aes/NumberConfig.h"
#include "support/ProtocolGroup.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// One way a value of an enumeration enters the library: the name the
// refusal starts with, the type's range, and the call with a value.
struct Entry
{
  std::string where;
  const char* typeName;
  long long first;
  long long last;
  std::function<void(long long)> set;
};

template <class E>
Entry entry(const std::string& where, const EnumRange<E>& range, std::function<void(E)> set)
{
  return {where, range.name(), range.first(), range.last(),
          [set](long long v) { set(static_cast<E>(v)); }};
}

std::shared_ptr<MockupContext> newMockup()
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(16, 2, 30, 10));
  return he;
}

} // namespace

TEST(EnumArgumentsTest, ValuesOutsideTheirEnumerationAreRefusedWhereTheyEnter)
{
  auto he = newMockup();
  Encoder enc(*he);
  CTile tile(*he);
  enc.encodeEncrypt(tile, std::vector<double>{1, 2}, -1);
  PTile plain(*he);
  enc.encode(plain, std::vector<double>{1, 2}, -1);
  MTile message(*he, 2);
  Table table(*he, false, false);
  int column = 0;
  PlainModelHyperParams hyperParams;
  LogisticRegression logistic;
  HeRunRequirements runRequirements;
  CTileTensor tensor(*he);
  TTConvConfig conv(*he);
  PublicFunctions functions;
  auto participant = multiPartyMockup(groupConfig(1, {1, 2}, 1, 2));
  er::RecordLinkageConfig linkageConfig;
  linkageConfig.setRecordsFields({"name", "city"}, "name");
  linkageConfig.setNumBandsAndSizeBands(2, 3);
  er::RecordLinkageRule rule(linkageConfig);

  const std::vector<Entry> entries = {
      entry<FieldType>("Field", FIELD_TYPE_RANGE, [&](FieldType t) { Field(*he, tile, nullptr, t); }),
      entry<FieldType>("Table::addEmptyColumn", FIELD_TYPE_RANGE,
                       [&](FieldType t) { table.addEmptyColumn("c" + std::to_string(column++), t); }),
      entry<FieldType>("Table::addColumn", FIELD_TYPE_RANGE,
                       [&](FieldType t) { table.addColumn("c" + std::to_string(column++), {}, t); }),
      entry<LRActivationType>("PlainModelHyperParams::setLogisticRegressionActivation", LR_ACTIVATION_TYPE_RANGE,
                              [&](LRActivationType a) { hyperParams.setLogisticRegressionActivation(a); }),
      entry<LRDistribution>("PlainModelHyperParams::setLinearRegressionDistributionX", LR_DISTRIBUTION_RANGE,
                            [&](LRDistribution d) { hyperParams.setLinearRegressionDistributionX(d); }),
      entry<LRActivationType>("LogisticRegression::setActivation", LR_ACTIVATION_TYPE_RANGE,
                              [&](LRActivationType a) { logistic.setActivation(a); }),
      entry<DeviceType>("CTile::toDevice", DEVICE_TYPE_RANGE, [&](DeviceType d) { tile.toDevice(d, 0); }),
      entry<DeviceType>("PTile::toDevice", DEVICE_TYPE_RANGE, [&](DeviceType d) { plain.toDevice(d, 0); }),
      entry<DeviceType>("MTile::toDevice", DEVICE_TYPE_RANGE, [&](DeviceType d) { message.toDevice(d, 7); }),
      // Also a tensor without tiles, where no tile would refuse it.
      entry<DeviceType>("TileTensor::toDevice", DEVICE_TYPE_RANGE,
                        [&](DeviceType d) { CTileTensor(*he).toDevice(d, 0); }),
      entry<DeviceType>("Encoder::setDefaultDevice", DEVICE_TYPE_RANGE,
                        [&](DeviceType d) { enc.setDefaultDevice(d, 0); }),
      entry<DeviceType>("HeContext::setDefaultDevice", DEVICE_TYPE_RANGE,
                        [&](DeviceType d) { newMockup()->setDefaultDevice(d, 0, false); }),
      entry<DeviceType>("HeRunRequirements::setOptimizedDevice", DEVICE_TYPE_RANGE,
                        [&](DeviceType d) { runRequirements.setOptimizedDevice(d); }),
      entry<LazyMode>("HeRunRequirements::setLazyMode", LAZY_MODE_RANGE,
                      [&](LazyMode m) { runRequirements.setLazyMode(m, "lazy-dir"); }),
      entry<LazyMode>("TileTensor::setLazyMode", LAZY_MODE_RANGE, [&](LazyMode m) { tensor.setLazyMode(m); }),
      entry<LazyMode>("TTEncoder", LAZY_MODE_RANGE, [&](LazyMode m) { TTEncoder(*he, m); }),
      entry<LazyMode>("TTConvConfig::setLazyMode", LAZY_MODE_RANGE,
                      [&](LazyMode m) { conv.setLazyMode(m, "filters", "bias"); }),
      entry<OPTIMIZATION_TARGET>("HeRunRequirements::setOptimizationTarget", OPTIMIZATION_TARGET_RANGE,
                                 [&](OPTIMIZATION_TARGET t) { runRequirements.setOptimizationTarget(t); }),
      entry<RotationSetType>("PublicFunctions::setRotate", ROTATION_SET_TYPE_RANGE,
                             [&](RotationSetType r) { functions.setRotate(r); }),
      entry<ConjugationSupport>("PublicFunctions::setConjugate", CONJUGATION_SUPPORT_RANGE,
                                [&](ConjugationSupport c) { functions.setConjugate(c); }),
      entry<ProtocolType>("ProtocolMessage", PROTOCOL_TYPE_RANGE,
                          [&](ProtocolType t) { ProtocolMessage(*participant, t, MP_AGGREGATOR, 1); }),
      entry<MultiPartyRole>("ProtocolMessage", MULTI_PARTY_ROLE_RANGE,
                            [&](MultiPartyRole r) { ProtocolMessage(*participant, PROTOCOL_INIT, r, 1); }),
      entry<er::RecordLinkageRuleType>("RecordLinkageRule::setField", er::RECORD_LINKAGE_RULE_TYPE_RANGE,
                                       [&](er::RecordLinkageRuleType t) { rule.setField("city", t, 1, 2); }),
      entry<NumberSize>("NumberConfig::integer", NUMBER_SIZE_RANGE,
                        [&](NumberSize s) { NumberConfig::integer(s, SIGNED); }),
      entry<NumberSigned>("NumberConfig::integer", NUMBER_SIGNED_RANGE,
                          [&](NumberSigned s) { NumberConfig::integer(SIZE_8_BIT, s); }),
      entry<NumberSize>("NumberConfig::fixedPoint", NUMBER_SIZE_RANGE,
                        [&](NumberSize s) { NumberConfig::fixedPoint(s, SIGNED, 2); }),
      entry<NumberSigned>("NumberConfig::fixedPoint", NUMBER_SIGNED_RANGE,
                          [&](NumberSigned s) { NumberConfig::fixedPoint(SIZE_8_BIT, s, 2); }),
      entry<GenericPackingOption>("GenericPackingConfig", GENERIC_PACKING_OPTION_RANGE,
                                  [&](GenericPackingOption o) { GenericPackingConfig(o, 0); }),
      // A value written into the field is refused where the packing reads it.
      entry<GenericPackingOption>("GenericPackingUtils::validateConfig", GENERIC_PACKING_OPTION_RANGE,
                                  [&](GenericPackingOption o) {
                                    GenericPackingConfig config(LOW_SPACE, 0);
                                    config.option = o;
                                    GenericPackingUtils::validateConfig({4, 2}, config);
                                  }),
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.where + " (" + e.typeName + ")");
    for (long long bad : {e.first - 1, e.last + 1, 99LL}) {
      EXPECT_EQ(messageOf<std::invalid_argument>([&] { e.set(bad); }),
                e.where + ": " + std::to_string(bad) + " is not a " + e.typeName + " (expected " +
                    std::to_string(e.first) + " to " + std::to_string(e.last) + ")");
    }
    // Every enumerator passes the check (a setter may still refuse one for
    // its own reasons, as integer refuses a single bit).
    for (long long good = e.first; good <= e.last; ++good) {
      SCOPED_TRACE(good);
      EXPECT_FALSE(HasSubstr(errorOf([&] { e.set(good); }), " is not a "));
    }
  }
}

// What a refused setter would have stored stays out of the saved forms: the
// field and the table refuse the type before anything exists, and the
// hyper-parameters keep their activation.
TEST(EnumArgumentsTest, RefusedValuesLeaveTheTargetAsItWas)
{
  auto he = newMockup();
  Table table(*he, false, false);
  EXPECT_THROW(table.addEmptyColumn("x", static_cast<FieldType>(99)), std::invalid_argument);
  EXPECT_TRUE(table.getListOfColumns().empty());
  PlainModelHyperParams hyperParams;
  hyperParams.setLogisticRegressionActivation(SIGN);
  EXPECT_THROW(hyperParams.setLogisticRegressionActivation(static_cast<LRActivationType>(-1)),
               std::invalid_argument);
  EXPECT_EQ(hyperParams.logisticRegressionActivation(), SIGN);
  PublicFunctions functions;
  functions.setRotate(CUSTOM_ROTATIONS);
  EXPECT_THROW(functions.setRotate(static_cast<RotationSetType>(7)), std::invalid_argument);
  EXPECT_EQ(functions.rotate(), CUSTOM_ROTATIONS);
}
