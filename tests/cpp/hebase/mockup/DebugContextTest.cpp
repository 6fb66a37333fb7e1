// Tests of the context that runs two contexts side by side: construction over
// initialised and uninitialised contexts, initialisation, names, traits,
// forwarding to the first context, scale and device propagation, printing,
// and persistence (including a failed load).

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "support/ClearTestContext.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// The tests vary only the slot count and the depth. The depth becomes the top chain index, as the
// checks after init and load show.
HeConfigRequirement requirement(int slots, int depth)
{
  return HeConfigRequirement::insecure(slots, depth, 20, 10);
}

// Builds options for a cleartext context; fields other than these two keep their defaults.
ClearTestOptions options(int slots, int top)
{
  ClearTestOptions o;
  o.slots = slots;
  o.topChainIndex = top;
  return o;
}

} // namespace

TEST(DebugContextTest, NamesAndTraitsOverTwoMockups)
{
  MockupContext m1;
  MockupContext m2;
  DebugContext he(m1, m2, 1e-5, false);
  EXPECT_FALSE(he.isInitialized());
  // The name joins a fixed prefix with the names of both contexts, first then second, and the
  // scheme name is put together the same way.
  EXPECT_EQ(he.getLibraryName(), "DEBUG:Mockup:Mockup");
  EXPECT_EQ(he.getSchemeName(), "DEBUG:Mockup:Mockup");
  EXPECT_TRUE(he.getTraits().isDebug());
  EXPECT_FALSE(m1.getTraits().isDebug());
  // This is a copy, so setting the flag on it leaves m1 alone. The debug context must report the
  // first context's traits with only isDebug switched on.
  HeTraits expected = m1.getTraits();
  expected.setBool("isDebug", true);
  EXPECT_TRUE(he.getTraits() == expected);
  EXPECT_EQ(he.getDifferenceThreshold(), 1e-5);
  EXPECT_FALSE(he.isVerbose());
}

// create() returns an initialised context and the plain constructor an uninitialised one. A pair
// in different states has no common state to report, so the constructor refuses it; the message
// quotes the failed condition.
TEST(DebugContextTest, MixedInitialisationIsRefused)
{
  auto h1 = ClearTestContext::create();
  ClearTestContext h2;
  std::string msg = messageOf<assert_error>([&] { DebugContext he(*h1, h2, 0, false); });
  EXPECT_NE(msg.find("h1.isInitialized() == h2.isInitialized()"),
            std::string::npos)
      << msg;
}

// Over two ready contexts the debug context starts out initialised, takes its requirement from the
// first, and refuses a further init.
TEST(DebugContextTest, InitialisedContextsMakeAnInitialisedDebugContext)
{
  auto h1 = ClearTestContext::create(options(8, 5));
  auto h2 = ClearTestContext::create(options(8, 5));
  DebugContext he(*h1, *h2, 0, false);
  EXPECT_TRUE(he.isInitialized());
  EXPECT_EQ(he.getHeConfigRequirement(), h1->getHeConfigRequirement());
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.init(requirement(8, 5)); }),
            "HE context has already been initialized");
}

TEST(DebugContextTest, InitReachesBothAndReportsTheFirst)
{
  ClearTestContext h1(options(8, 5));
  // The sides have different options, so the 8 slots and top chain index 5 expected below match
  // the first context and not the 16 and 7 given here.
  ClearTestContext h2(options(16, 7));
  DebugContext he(h1, h2, 0, false);
  HeConfigRequirement req = requirement(8, 5);
  req.defaultDevice = Device(DEVICE_GPU, 1);
  he.init(req);
  EXPECT_TRUE(he.isInitialized());
  EXPECT_TRUE(h1.isInitialized());
  EXPECT_TRUE(h2.isInitialized());
  // Both sides receive the same requirement object's content, including the device chosen above.
  EXPECT_EQ(h2.getHeConfigRequirement(), h1.getHeConfigRequirement());
  EXPECT_EQ(he.slotCount(), 8);
  EXPECT_EQ(he.getTopChainIndex(), 5);
  EXPECT_EQ(he.getSecurityLevel(), 0);
  EXPECT_TRUE(he.hasSecretKey());
  // The default device reaches both contexts.
  EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_GPU, 1));
  EXPECT_EQ(h1.getDefaultDevice(), Device(DEVICE_GPU, 1));
  EXPECT_EQ(h2.getDefaultDevice(), Device(DEVICE_GPU, 1));
  // A later change of device must be passed on too, otherwise the second context would stay on the
  // one from the requirement.
  he.setDefaultDevice(DEVICE_CPU, 0);
  EXPECT_EQ(h2.getDefaultDevice(), Device(DEVICE_CPU, 0));
}

TEST(DebugContextTest, FailedInitLeavesTheDebugContextUninitialised)
{
  // The second context refuses a requirement that the first accepts.
  MockupContext m1;
  MockupContext m2;
  DebugContext he(m1, m2, 0, false);
  HeConfigRequirement bad(16, 5, 20, 10, 128); // security level 128
  // Whatever the type of the exception, a failed init must not leave the debug context looking
  // usable: it still counts as uninitialised and its id stays at -1.
  EXPECT_ANY_THROW(he.init(bad));
  EXPECT_FALSE(he.isInitialized());
  EXPECT_EQ(he.getContextId(), -1);
}

TEST(DebugContextTest, ScaleAndPrinting)
{
  ClearTestContext h1(options(8, 5));
  ClearTestContext h2(options(8, 5));
  DebugContext he(h1, h2, 0.25, false);
  he.init(requirement(8, 5));
  he.setDefaultScale(32.0);
  EXPECT_EQ(h1.getDefaultScale(), 32.0);
  EXPECT_EQ(h2.getDefaultScale(), 32.0);
  // Changing only the first context makes the sides differ, 8 against 32, which shows that the
  // getter asks the first one each time instead of remembering what was set.
  h1.setDefaultScale(8.0);
  EXPECT_EQ(he.getDefaultScale(), 8.0);

  std::ostringstream out;
  // The output runs from the debug context's own line through the threshold to the two wrapped
  // contexts in order. The position checks below fix that order as well as the presence of the
  // parts.
  he.printSignature(out);
  std::string text = out.str();
  size_t own = text.find("DEBUG:ClearTest:ClearTest context. Context id=");
  size_t eps = text.find("Comparing two contexts with eps=0.25\n");
  size_t first = text.find("HE context 1:\n");
  size_t second = text.find("HE context 2:\n");
  ASSERT_NE(own, std::string::npos) << text;
  ASSERT_NE(eps, std::string::npos) << text;
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(own, eps);
  EXPECT_LT(eps, first);
  EXPECT_LT(first, second);
  // Both wrapped contexts have the same name, so the second one's signature is recognised by its
  // context id.
  EXPECT_NE(text.find("ClearTest context. Context id=" +
                      std::to_string(h2.getContextId())),
            std::string::npos);

  // Bootstrapping and cloning are not forwarded to the wrapped contexts; both calls end in an
  // exception.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { he.createAbstractBootstrapEvaluator(BootstrapConfig()); }),
            "This HE context does not support bootstrap");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { he.clone(); }),
            "clone not implemented for this context");
}

TEST(DebugContextTest, SaveAndLoadRoundTripBothContexts)
{
  MockupContext m1;
  MockupContext m2;
  DebugContext he(m1, m2, 0, false);
  he.init(requirement(16, 6));
  std::stringstream saved;
  he.save(saved);

  MockupContext n1;
  MockupContext n2;
  // Loading needs uninitialised contexts, because it initialises the wrapped ones from the stream.
  // The debug context and both wrapped ones each get back their saved id.
  DebugContext loaded(n1, n2, 0, false);
  loaded.load(saved);
  EXPECT_TRUE(loaded.isInitialized());
  EXPECT_EQ(loaded.getContextId(), he.getContextId());
  EXPECT_EQ(n1.getContextId(), m1.getContextId());
  EXPECT_EQ(n2.getContextId(), m2.getContextId());
  EXPECT_EQ(n1.getHeConfigRequirement(), m1.getHeConfigRequirement());
  EXPECT_EQ(n2.slotCount(), 16);
  EXPECT_EQ(loaded.getTopChainIndex(), 6);

  // Secret keys travel first then second, back to back in one stream.
  ASSERT_FALSE(n1.hasSecretKey());
  std::stringstream keys;
  he.saveSecretKey(keys);
  loaded.loadSecretKey(keys);
  EXPECT_TRUE(n1.hasSecretKey());
  EXPECT_TRUE(n2.hasSecretKey());
  EXPECT_TRUE(loaded.hasSecretKey());
  // Reaching the end of the stream shows that the two reads together consumed exactly what was
  // written.
  EXPECT_EQ(keys.peek(), std::char_traits<char>::eof());
}

TEST(DebugContextTest, RefusedSecretKeyLeavesNeitherContextWithAKey)
{
  MockupContext m1;
  MockupContext m2;
  DebugContext he(m1, m2, 0, false);
  he.init(requirement(16, 6));
  std::stringstream saved;
  he.save(saved);
  std::stringstream keys;
  he.saveSecretKey(keys);
  // The bytes are kept as a string so that damaged and whole streams can be made from the same
  // record.
  const std::string bytes = keys.str();

  MockupContext n1;
  MockupContext n2;
  DebugContext loaded(n1, n2, 0, false);
  loaded.load(saved);
  // The first context's key is whole; the second's is cut short, or is a
  // seed-only record where a full key is expected.
  for (const std::string& bad : {bytes.substr(0, bytes.size() - 1),
                                 bytes.substr(0, bytes.size() / 2 + 1)}) {
    // If each key record takes L bytes, half of the total plus one is L + 1: all of the first key
    // and a single byte of the second. The other case lacks just the last byte.
    std::stringstream in(bad);
    EXPECT_ANY_THROW(loaded.loadSecretKey(in));
    // The first key could be read in full, yet it must not stay: a key on one side only would
    // leave the pair unable to compare. So both are expected to be without one after a refusal.
    EXPECT_FALSE(n1.hasSecretKey());
    EXPECT_FALSE(n2.hasSecretKey());
  }
  // A whole record still loads afterwards.
  std::stringstream whole(bytes);
  // The same debug context is used again, so the two refusals above must not have damaged its
  // initialised state.
  loaded.loadSecretKey(whole);
  EXPECT_TRUE(n1.hasSecretKey());
  EXPECT_TRUE(n2.hasSecretKey());
}

TEST(DebugContextTest, FailedLoadLeavesTheDebugContextUninitialised)
{
  MockupContext m1;
  MockupContext m2;
  DebugContext he(m1, m2, 0, false);
  he.init(requirement(16, 6));
  std::stringstream saved;
  he.save(saved);
  std::string bytes = saved.str();

  // Cut inside the second context's record.
  std::stringstream truncated(bytes.substr(0, bytes.size() - 3));
  MockupContext n1;
  MockupContext n2;
  DebugContext loaded(n1, n2, 0, false);
  EXPECT_ANY_THROW(loaded.load(truncated));
  EXPECT_FALSE(loaded.isInitialized());
  EXPECT_EQ(loaded.getContextId(), -1);
  EXPECT_FALSE(n2.isInitialized());

  // Wrapped contexts initialised behind the debug context's back are refused
  // before anything is read into them.
  MockupContext u1;
  MockupContext u2;
  // The debug context is built while both are uninitialised and is not told about the two init
  // calls that follow, so its own state alone cannot reveal the problem.
  DebugContext over(u1, u2, 0, false);
  u1.init(requirement(16, 6));
  u2.init(requirement(16, 6));
  int id1 = u1.getContextId();
  // This record is complete, so the refusal can only come from the state of the wrapped contexts
  // and not from the data.
  std::stringstream again(bytes);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { over.load(again); }),
            "HE context has already been initialized");
  EXPECT_FALSE(over.isInitialized());
  // A load replaces the context id with the saved one, so an unchanged id shows that u1 was not
  // overwritten.
  EXPECT_EQ(u1.getContextId(), id1);
}
