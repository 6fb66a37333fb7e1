#ifndef KESTROVA_HEBASE_UTILS_ALIASING_H_
#define KESTROVA_HEBASE_UTILS_ALIASING_H_

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kestrova {

/// The checks of a call that writes to one argument and reads or writes
/// another, for the case where the caller passed one object twice or an
/// element of a list together with the list. Such a call either computes into
/// temporaries and assigns its outputs at the end (then aliasing is harmless
/// and gives the result of the same call on copies), or, where two outputs
/// would land on one object or an output would be freed by the call itself,
/// refuses with std::invalid_argument before it changes anything.

/// Whether a and b are one object.
template <typename T>
bool isSameObject(const T& a, const T& b) noexcept
{
  return std::addressof(a) == std::addressof(b);
}

/// Whether x is one of the elements of v: resizing or replacing v frees or
/// moves it.
template <typename T>
bool isElementOf(const T& x, const std::vector<T>& v) noexcept
{
  // std::less orders any two pointers, also those into different objects.
  const std::less<const T*> before;
  const T* p = std::addressof(x);
  return !v.empty() && !before(p, v.data()) && before(p, v.data() + v.size());
}

/// Throws std::invalid_argument(message) when aliased.
inline void refuseAliasing(bool aliased, const char* message)
{
  if (aliased)
    throw std::invalid_argument(message);
}

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_ALIASING_H_
