#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "support/ClearTestContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/SaveableHeader.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// A class of the context registry that records the context it was built with.
class RegistryNote : public Saveable
{
public:
  explicit RegistryNote(const HeContext& he) : he(&he) {}
  int getContextId() const override { return 0; }
  std::string getClassNameImpl() const override { return "KestrovaRegistryNote"; }
  void saveImpl(std::ostream& out) const override
  {
    BinIoUtils::writeString(out, text);
  }
  void loadImpl(std::istream& in) override
  {
    text = BinIoUtils::readString(in, 100);
  }

  const HeContext* he;
  std::string text;
};

// An object of any class name, for streams of classes that are not registered.
class Named : public Saveable
{
public:
  explicit Named(std::string n) : name(std::move(n)) {}
  int getContextId() const override { return 0; }
  std::string getClassNameImpl() const override { return name; }
  void saveImpl(std::ostream&) const override {}
  void loadImpl(std::istream&) override {}
  std::string name;
};

const bool registered = Saveable::internalRegisterSaveable(
    "KestrovaRegistryNote", Saveable::makeFactory<RegistryNote>());

} // namespace

TEST(SaveableRegistryTest, loadsByClassNameWithTheContext)
{
  ASSERT_TRUE(registered);
  auto he = ClearTestContext::create();
  RegistryNote note(*he);
  note.text = "hello";
  std::istringstream in(saved(note));
  std::shared_ptr<Saveable> obj = Saveable::load(*he, in);
  auto typed = std::dynamic_pointer_cast<RegistryNote>(obj);
  ASSERT_TRUE(typed);
  EXPECT_EQ("hello", typed->text);
  EXPECT_EQ(he.get(), typed->he);
  EXPECT_TRUE(typed->isPopulated());

  std::istringstream again(saved(note));
  auto verified = Saveable::loadAndVerifyClass<RegistryNote>(
      *he, again, "KestrovaRegistryNote");
  EXPECT_EQ("hello", verified->text);

  // A registered object of another class than the expected one.
  std::istringstream wrong(saved(note));
  expectMessage(
      [&] { Saveable::loadAndVerifyClass<Named>(*he, wrong, "Named"); },
      "Expected input to contain an object of type Named. Instead found "
      "KestrovaRegistryNote");
}

TEST(SaveableRegistryTest, eachRegistryRefusesNamesOfTheOther)
{
  auto he = ClearTestContext::create();
  // A context-free class (as a saved Circuit would be) is unknown with a context.
  std::istringstream circuit(saved(Named("Circuit")));
  expectMessage([&] { Saveable::load(*he, circuit); },
                "File contains unrecognized Saveable object Circuit");
  // A class of the context registry is unknown without a context.
  std::istringstream note(saved(RegistryNote(*he)));
  expectMessage([&] { Saveable::loadWithoutContext(note); },
                "File contains unrecognized Saveable object (no "
                "context)KestrovaRegistryNote");
  expectMessage([&] { Saveable::loadFromFile(*he, "no_such_kestrova_file"); },
                "Failed to open file no_such_kestrova_file");
}

TEST(SaveableRegistryTest, libraryClassNamesCannotBeRegisteredTwice)
{
  // CTile registers itself while the library loads.
  ASSERT_EQ(1u, Saveable::getRegisteredSaveableMap().count("CTile"));
  expectMessage(
      [] {
        Saveable::internalRegisterSaveable("CTile",
                                           Saveable::makeFactory<RegistryNote>());
      },
      "Duplicate load function of object CTile");
}
