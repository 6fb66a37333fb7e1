#ifndef KESTROVA_HEBASE_UTILS_OWNCONTEXT_H_
#define KESTROVA_HEBASE_UTILS_OWNCONTEXT_H_

#include <map>
#include <memory>
#include <vector>

#include "hebase/HeContext.h"

namespace kestrova {

/// The check of a call of context he on the objects that it writes, and on
/// those it reads beside them: each belongs to he, or the call refuses with
/// the std::invalid_argument of HeContext::validateSameContext before it
/// changes anything. An output argument is checked like an operand: a call
/// that assigns its result to an output of another context would leave that
/// object bound to a context it was not made with (and which its owner need
/// not keep alive). An empty (moved-from) tile still belongs to its context
/// and is checked the same way.
///
/// Objects are checked through getHeContext(); a list, a map and a shared
/// pointer through what they hold (a null pointer, an empty list pass). A list that
/// the call empties and fills again as a whole is not passed here: its old
/// elements are dropped, never written into.
template <class T>
void validateOwnContext(const HeContext& he, const T& object)
{
  he.validateSameContext(object.getHeContext());
}

template <class T>
void validateOwnContext(const HeContext& he, const std::vector<T>& objects)
{
  for (const T& object : objects)
    validateOwnContext(he, object);
}

template <class K, class T>
void validateOwnContext(const HeContext& he, const std::map<K, T>& objects)
{
  for (const auto& entry : objects)
    validateOwnContext(he, entry.second);
}

template <class T>
void validateOwnContext(const HeContext& he, const std::shared_ptr<T>& object)
{
  if (object)
    validateOwnContext(he, *object);
}

template <class T, class U, class... Rest>
void validateOwnContext(const HeContext& he,
                        const T& first,
                        const U& second,
                        const Rest&... rest)
{
  validateOwnContext(he, first);
  validateOwnContext(he, second, rest...);
}

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_OWNCONTEXT_H_
