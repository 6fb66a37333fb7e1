#ifndef KESTROVA_HEBASE_IMPL_BACKENDCAST_H_
#define KESTROVA_HEBASE_IMPL_BACKENDCAST_H_

#include <stdexcept>
#include <string>

#include "hebase/HeContext.h"

namespace kestrova {

/// The backend object behind a ciphertext, plaintext or message that an
/// operation of context he received. Refuses, before anything changes, an
/// object of another context (HeContext::validateSameContext names both) and
/// an object that is not of the backend's class (std::invalid_argument naming
/// what was expected), instead of failing with std::bad_cast.
template <class Derived, class Base>
const Derived& backendCast(const Base& object, const HeContext& he,
                           const char* expected)
{
  he.validateSameContext(object.getHeContext());
  const Derived* d = dynamic_cast<const Derived*>(&object);
  if (d == nullptr) {
    throw std::invalid_argument(std::string("Expected ") + expected + " of " +
                                he.getContextFileHeaderCode() +
                                ", but the object is of another class");
  }
  return *d;
}

template <class Derived, class Base>
Derived& backendCast(Base& object, const HeContext& he, const char* expected)
{
  return const_cast<Derived&>(
      backendCast<Derived>(static_cast<const Base&>(object), he, expected));
}

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_BACKENDCAST_H_
