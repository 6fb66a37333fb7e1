#ifndef KESTROVA_TESTS_SUPPORT_STOREDTESTOBJECT_H_
#define KESTROVA_TESTS_SUPPORT_STOREDTESTOBJECT_H_

#include <iosfwd>
#include <string>

#include "hebase/utils/Saveable.h"

namespace kestrova {

/// A saveable that allows storage: its metadata and its body are one int32
/// each. The class name and context id are chosen by the test.
class StoredTestObject : public Saveable
{
public:
  StoredTestObject(std::string className, int contextId);

  int getContextId() const override;
  std::string getClassNameImpl() const override;
  bool allowsStorage() const override;
  void saveMetadata(std::ostream& out) const override;
  void loadMetadata(std::istream& in) override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  int metadata = 0;
  int body = 0;

private:
  std::string className;
  int contextId;
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_STOREDTESTOBJECT_H_
