// Tiles of two contexts never mix: every operation that takes two tiles, and
// every encoder call given a tile of another context, fails with a message
// that names both context ids, before anything changes. This holds for two
// contexts of one backend with equal parameters and for two backends.

#include <gtest/gtest.h>

#include "support/SmallSealContext.h"
#include "support/TextMatchers.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"

using namespace kestrova;

namespace {

// Builds and initialises a new context at each call, so two calls give two separate context
// objects with equal parameters. The TwoMockups pair relies on this: returning one shared object
// would leave nothing to refuse.
std::shared_ptr<HeContext> makeMockup()
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(512, 3, 30, 10));
  return he;
}

// Holds factories instead of contexts: the pairs are made when the tests are registered, and a
// context is built only once a test calls first or second. Each test therefore works on contexts
// of its own.
struct Pair
{
  // Becomes part of the test's name in googletest, which takes only letters, digits and
  // underscores there, and must differ from pair to pair.
  const char* name;
  std::function<std::shared_ptr<HeContext>()> first, second;
};

// One row of the table of operations. The two non-const arguments are the tiles that must survive
// a refusal; the const ones belong to the other context.
struct Op
{
  // Used only in the failure trace, so unlike Pair::name it may hold spaces and colons.
  const char* name;
  std::function<void(CTile&, PTile&, const CTile&, const PTile&)> run;
};

// Each operation gets a ciphertext and a plaintext of the first context (the
// targets) and a ciphertext and a plaintext of the second (the operands).
std::vector<Op> operations(const HeContext& first, const HeContext& second)
{
  // The encoder rows capture the contexts by reference, so both contexts must outlive the returned
  // list. In addTo, multiplyTo and subFromRaw the operand is the receiver and the target is the
  // argument, which tests the refusal from the other side.
  return {
      {"add", [](CTile& c, PTile&, const CTile& o, const PTile&) { c.add(o); }},
      {"addRaw", [](CTile& c, PTile&, const CTile& o, const PTile&) { c.addRaw(o); }},
      {"sub", [](CTile& c, PTile&, const CTile& o, const PTile&) { c.sub(o); }},
      {"subRaw", [](CTile& c, PTile&, const CTile& o, const PTile&) { c.subRaw(o); }},
      {"multiply", [](CTile& c, PTile&, const CTile& o, const PTile&) { c.multiply(o); }},
      {"multiplyRaw", [](CTile& c, PTile&, const CTile& o, const PTile&) { c.multiplyRaw(o); }},
      {"addTo", [](CTile& c, PTile&, const CTile& o, const PTile&) { o.addTo(c); }},
      {"multiplyTo", [](CTile& c, PTile&, const CTile& o, const PTile&) { o.multiplyTo(c); }},
      {"subFromRaw", [](CTile& c, PTile&, const CTile& o, const PTile&) { o.subFromRaw(c); }},
      {"getMultiply", [](CTile& c, PTile&, const CTile& o, const PTile&) { c = c.getMultiply(o); }},
      {"addPlain", [](CTile& c, PTile&, const CTile&, const PTile& p) { c.addPlain(p); }},
      {"addPlainRaw", [](CTile& c, PTile&, const CTile&, const PTile& p) { c.addPlainRaw(p); }},
      {"subPlain", [](CTile& c, PTile&, const CTile&, const PTile& p) { c.subPlain(p); }},
      {"multiplyPlain", [](CTile& c, PTile&, const CTile&, const PTile& p) { c.multiplyPlain(p); }},
      {"multiplyPlainRaw", [](CTile& c, PTile&, const CTile&, const PTile& p) { c.multiplyPlainRaw(p); }},
      {"multiplyTile", [](CTile& c, PTile&, const CTile&, const PTile& p) { c.multiplyTile(p); }},
      {"getMultiplyPlain", [](CTile& c, PTile&, const CTile&, const PTile& p) { c = c.getMultiplyPlain(p); }},
      {"PTile::add", [](CTile&, PTile& q, const CTile&, const PTile& p) { q.add(p); }},
      {"encode into a foreign plaintext",
       [&first](CTile&, PTile&, const CTile&, const PTile& p) {
         // The operand arrives const and encode writes into its plaintext, so a copy takes its
         // place.
         PTile copy(p);
         Encoder(first).encode(copy, std::vector<double>{1.0}, -1);
       }},
      {"encrypt a foreign plaintext",
       [&first](CTile& c, PTile&, const CTile&, const PTile& p) { Encoder(first).encrypt(c, p); }},
      {"encrypt into a foreign ciphertext",
       [&second](CTile&, PTile& q, const CTile& o, const PTile&) {
         CTile copy(o);
         Encoder(second).encrypt(copy, q);
       }},
      {"decrypt a foreign ciphertext",
       [&first](CTile&, PTile& q, const CTile& o, const PTile&) { Encoder(first).decrypt(q, o); }},
      {"decryptDecode a foreign ciphertext",
       [&first](CTile&, PTile&, const CTile& o, const PTile&) { Encoder(first).decryptDecodeDouble(o); }},
      {"decode a foreign plaintext",
       [&first](CTile&, PTile&, const CTile&, const PTile& p) { Encoder(first).decodeDouble(p); }},
      {"encryptTile of a foreign ciphertext",
       [&first](CTile& c, PTile&, const CTile& o, const PTile&) { Encoder(first).encryptTile(c, o); }},
  };
}

class ContextMixingTest : public ::testing::TestWithParam<Pair>
{
};

} // namespace

// Runs each row of the table on newly made tiles, expects a refusal that names both contexts, then
// decrypts and decodes the targets to see that the refusal came before any change.
TEST_P(ContextMixingTest, EveryTwoTileOperationRefusesAnotherContext)
{
  std::shared_ptr<HeContext> a = GetParam().first();
  std::shared_ptr<HeContext> b = GetParam().second();
  Encoder ea(*a), eb(*b);
  const std::vector<double> values = {1.5, -2.0, 3.25};
  for (const Op& op : operations(*a, *b)) {
    SCOPED_TRACE(op.name);
    // Made anew in each round, so a target damaged by one operation can't make the next one fail.
    CTile c(*a), o(*b);
    PTile q(*a), p(*b);
    ea.encodeEncrypt(c, values, -1);
    ea.encode(q, values, -1);
    // A value unlike the targets' makes an operation that went through visible: in the first slot
    // 1.5 would turn into 8.5 by add, -5.5 by sub or 10.5 by multiply, far outside the 1e-3
    // allowed below.
    eb.encodeEncrypt(o, std::vector<double>{7.0}, -1);
    eb.encode(p, std::vector<double>{7.0}, -1);
    const int chainIndex = c.getChainIndex();

    std::string err = messageOf<std::invalid_argument>([&] { op.run(c, q, o, p); });
    EXPECT_TRUE(HasSubstr(err, "different HE contexts"));
    // Each id is looked for separately, so the message may name the two contexts in either order.
    EXPECT_TRUE(HasSubstr(err, "context id " + std::to_string(a->getContextId())));
    EXPECT_TRUE(HasSubstr(err, "context id " + std::to_string(b->getContextId())));

    // The targets are as they were.
    EXPECT_EQ(c.getChainIndex(), chainIndex);
    // Both targets are read back, since some rows write to the ciphertext and others, such as
    // PTile::add and decrypt, to the plaintext. The tolerance leaves room for the approximate
    // arithmetic of CKKS.
    std::vector<double> got = ea.decryptDecodeDouble(c);
    std::vector<double> plain = ea.decodeDouble(q);
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_NEAR(got[i], values[i], 1e-3);
      EXPECT_NEAR(plain[i], values[i], 1e-3);
    }
  }
}

// Two context objects loaded from one saved context share its id, yet each
// is a context of its own: the refusal says that the ids are equal on
// purpose.
TEST(ContextMixingSameIdTest, AnotherContextObjectWithTheSameIdIsNamed)
{
  std::shared_ptr<HeContext> saved = makeMockup();
  std::stringstream bytes;
  saved->save(bytes);
  MockupContext a, b;
  bytes.seekg(0);
  a.load(bytes);
  // Loading the first context moved the stream's read position; without the rewind the second load
  // wouldn't start at the beginning of the same record.
  bytes.seekg(0);
  b.load(bytes);
  // The expected message below is built from a single id, so the test stops here if the ids
  // differ.
  ASSERT_EQ(a.getContextId(), b.getContextId());
  CTile x(a), y(b);
  Encoder(a).encodeEncrypt(x, std::vector<double>{1.0}, -1);
  Encoder(b).encodeEncrypt(y, std::vector<double>{2.0}, -1);
  const std::string id = std::to_string(a.getContextId());
  // The whole text is compared: with equal ids, a search for each id would already pass on a
  // single mention.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.add(y); }),
            "Objects of different HE contexts cannot be combined: one belongs to context id " + id +
                " (Mockup_Mockup), the other to context id " + id +
                " (Mockup_Mockup): the other is another context object with the same id (a "
                "context loaded or initialised again is a new object; combine only objects made "
                "with one context object)");
  // Different ids say nothing more.
  std::shared_ptr<HeContext> c = makeMockup();
  CTile z(*c);
  Encoder(*c).encodeEncrypt(z, std::vector<double>{3.0}, -1);
  // Should the new context happen to get the same id, the longer message would be right, so the
  // check applies only to differing ids.
  if (c->getContextId() != a.getContextId()) {
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.add(z); }).find("same id"), std::string::npos);
  }
}

// The counterpart of the refusals: a check that refused every pair of tiles would pass the tests
// above but fail here. Only the pair's first context is used. The slots give (1 + 3) * 2 = 8 and
// (2 + 4) * 2 = 12.
TEST_P(ContextMixingTest, TilesOfOneContextStillCombine)
{
  std::shared_ptr<HeContext> a = GetParam().first();
  Encoder e(*a);
  CTile c(*a), d(*a);
  PTile p(*a);
  e.encodeEncrypt(c, std::vector<double>{1.0, 2.0}, -1);
  e.encodeEncrypt(d, std::vector<double>{3.0, 4.0}, -1);
  e.encode(p, std::vector<double>{2.0, 2.0}, -1);
  c.add(d);
  c.multiplyPlain(p);
  std::vector<double> got = e.decryptDecodeDouble(c);
  EXPECT_NEAR(got[0], 8.0, 1e-3);
  EXPECT_NEAR(got[1], 12.0, 1e-3);
}

// The mixed pair is listed in both orders because the first context owns the targets and the
// second the operands: each backend is tried in both roles.
INSTANTIATE_TEST_SUITE_P(
    Pairs,
    ContextMixingTest,
    ::testing::Values(Pair{"TwoMockups", makeMockup, makeMockup},
                      Pair{"TwoSealWithEqualParameters", makeSmallSealContext, makeSmallSealContext},
                      Pair{"SealWithMockup", makeSmallSealContext, makeMockup},
                      Pair{"MockupWithSeal", makeMockup, makeSmallSealContext}),
    [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });
