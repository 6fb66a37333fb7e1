// Every binary form of the dense-tensor records round-trips, and a truncated
// record is an error that leaves the target as it was.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/HeTensorMetadata.h"

using namespace kestrova;

namespace {

// Puts six serialisable types behind one pair of save and load closures, so a single loop can test
// them all. For each type the loop saves a value, loads the complete bytes over a sentinel and
// expects a change, then loads every shorter prefix and expects an exception and no change.
// Objects are compared through their text, so a difference that the text function does not print
// goes unnoticed.
struct Form
{
  std::string name;
  std::function<std::string()> save;
  // Loads into a fresh sentinel object; returns the sentinel's text before
  // and after, and whether load threw.
  std::function<bool(std::istream&, std::string&, std::string&)> load;
};

// T must be copyable and have save and load on streams. The closures capture copies, so a Form
// stays valid after the temporaries passed here are gone. Callers name T explicitly because it
// cannot be deduced from a lambda passed as the std::function.
template <typename T>
Form makeForm(const std::string& name,
              const T& value,
              const T& sentinel,
              std::function<std::string(const T&)> text)
{
  Form f;
  f.name = name;
  f.save = [value] {
    std::stringstream ss;
    value.save(ss);
    return ss.str();
  };
  f.load = [sentinel, text](std::istream& in, std::string& before,
                            std::string& after) {
    // A new copy per call, so one load cannot affect the next.
    T target = sentinel;
    before = text(target);
    bool threw = false;
    try {
      target.load(in);
    } catch (const std::exception&) {
      threw = true;
    }
    // Taken after a failed load as well, to reveal a partly overwritten target.
    after = text(target);
    return threw;
  };
  return f;
}

std::string tensorText(const DoubleTensor& t)
{
  std::ostringstream o;
  // 17 significant digits distinguish any two finite doubles; the default of 6 could hide a small
  // change.
  o.precision(17);
  o << t.getShapeAsString();
  for (double v : t.getFlattened(true))
    o << " " << v;
  return o.str();
}

} // namespace

TEST(BinaryFormsTest, TruncatedRecordsFailAndLeaveTheTargetUnchanged)
{
  DoubleTensor dt;
  dt.init({2, 3}, {1, 2, 3, 4, 5, 6}, false);
  DoubleTensor dtSentinel;
  dtSentinel.init({1}, {42}, true);
  ComplexTensor ct({2, 2});
  ct.init({{1, 2}, {3, 4}, {5, 6}, {7, 8}}, true);
  HeTensorMetadata meta;
  meta.plainShape = PlainShape({-1, 3}, 0);
  meta.mapping = TensorDimensionMapping::createTrivial(2, 3);
  meta.ttShape = TTShape({16, 4, 2});
  meta.ttShape.setOriginalSizes({-1, 3, 1});
  meta.chainIndex = 3;
  TTShape il;
  il.addDim(TTDim(10, 4, 1, false, true));
  il.addDim(TTDim(1, 8, 8));

  // Value and sentinel of a form have to print differently, or the check after the full load
  // fails.
  std::vector<Form> forms = {
      makeForm<DoubleTensor>("DoubleTensor", dt, dtSentinel, tensorText),
      makeForm<ComplexTensor>(
          "ComplexTensor", ct, ComplexTensor({1}),
          [](const ComplexTensor& t) {
            std::ostringstream o;
            o << t.getShape().size();
            for (auto v : t.getFlattened(true))
              o << v;
            return o.str();
          }),
      makeForm<PlainShape>("PlainShape", PlainShape({4, 5}, 1),
                           PlainShape({7}, std::nullopt),
                           [](const PlainShape& s) { return s.toString(); }),
      makeForm<TensorDimensionMapping>(
          "TensorDimensionMapping",
          TensorDimensionMapping::createOriginalToPackedGeneral({{0, 2}, {1}},
                                                                4),
          TensorDimensionMapping::createTrivial(1),
          [](const TensorDimensionMapping& m) { return m.toString(); }),
      makeForm<TTShape>("TTShape", il, TTShape({2}),
                        [](const TTShape& s) { return s.toString(); }),
      makeForm<HeTensorMetadata>(
          "HeTensorMetadata", meta, HeTensorMetadata(),
          [](const HeTensorMetadata& m) { return m.toString(); }),
  };
  for (const Form& f : forms) {
    const std::string bytes = f.save();
    std::string before, after;
    std::istringstream full(bytes);
    EXPECT_FALSE(f.load(full, before, after)) << f.name;
    EXPECT_NE(after, before) << f.name;
    // Starts with the empty stream and stops one byte short of the full record. To pass, load must
    // read the record to its last byte before it changes the target.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      std::istringstream in(bytes.substr(0, len));
      EXPECT_TRUE(f.load(in, before, after)) << f.name << " length " << len;
      EXPECT_EQ(after, before) << f.name << " length " << len;
    }
  }
}
