#ifndef KESTROVA_HEBASE_UTILS_ENUMRANGE_H_
#define KESTROVA_HEBASE_UTILS_ENUMRANGE_H_

#include <stdexcept>
#include <string>

namespace kestrova {

/// The values of an enumeration whose enumerators are the consecutive
/// integers first() to last(): the one check of the type that the readers of
/// saved values and the constructors and setters that take a value both
/// apply. A value outside the type (a cast from a number, a Python enum built
/// from any int) is refused where it enters, so that nothing is saved that
/// its loader would refuse and no switch over the type meets a value that it
/// does not list.
///
/// Each enumeration defines one constant of this class next to itself. A
/// literal type; its operations are constant and thread-safe.
template <typename E>
class EnumRange
{
public:
  constexpr EnumRange(const char* name, E first, E last)
      : typeName(name), firstValue(first), lastValue(last)
  {
  }

  /// The type's name, as messages print it.
  constexpr const char* name() const { return typeName; }
  constexpr E first() const { return firstValue; }
  constexpr E last() const { return lastValue; }

  /// Whether value is one of the enumerators.
  constexpr bool contains(long long value) const
  {
    return value >= static_cast<long long>(firstValue) &&
           value <= static_cast<long long>(lastValue);
  }

  /// value when it is one of the enumerators; otherwise std::invalid_argument
  /// "<where>: <value> is not a <name> (expected <first> to <last>)".
  E check(E value, const std::string& where) const
  {
    const long long v = static_cast<long long>(value);
    if (!contains(v))
      throw std::invalid_argument(
          where + ": " + std::to_string(v) + " is not a " + typeName +
          " (expected " + std::to_string(static_cast<long long>(firstValue)) +
          " to " + std::to_string(static_cast<long long>(lastValue)) + ")");
    return value;
  }

private:
  const char* typeName;
  E firstValue;
  E lastValue;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_ENUMRANGE_H_
