#ifndef KESTROVA_HEBASE_UTILS_RESTOREONFAILURE_H_
#define KESTROVA_HEBASE_UTILS_RESTOREONFAILURE_H_

#include <exception>
#include <optional>
#include <type_traits>
#include <typeinfo>

namespace kestrova {

namespace restore_on_failure {

/// Registers the object of that type at target as kept by a guard of the
/// calling thread; false when an enclosing guard of this thread already keeps
/// it (nothing is registered then).
bool enter(const void* target, const std::type_info& type);

/// Ends the registration that enter made.
void leave(const void* target, const std::type_info& type) noexcept;

} // namespace restore_on_failure

/// The rule of every call that changes an object in place in several steps
/// (an evaluator's polynomial, a product that consumes a level and then
/// rescales, a sum over rotations): the call either completes or leaves the
/// object as it was, values, chain index and scale included. The guard takes
/// a copy of the object when it is made and puts it back when it is destroyed
/// by an exception that leaves the call; a call that returns keeps what it
/// computed. Checks that cost nothing (strings, bounds) still come first, so
/// that a refused call does no work.
///
/// The cost is one copy of the object per call: for a ciphertext tile, a copy
/// of its ciphertext, small beside one multiplication (relinearisation) or
/// one rotation (key switching). Guards of one object nest on one thread and
/// only the outermost one copies: an evaluator calling another on the same
/// tile pays once.
///
/// Usage, first in the call: `const RestoreOnFailure<CTile> keep(src);`.
template <typename T>
class RestoreOnFailure
{
  static_assert(std::is_nothrow_move_assignable_v<T>,
                "the restore runs during unwinding and must not throw");

public:
  explicit RestoreOnFailure(T& target)
      : target(target), exceptionsAtStart(std::uncaught_exceptions())
  {
    if (!restore_on_failure::enter(&target, typeid(T)))
      return;
    try {
      saved.emplace(target);
    } catch (...) {
      restore_on_failure::leave(&target, typeid(T));
      throw;
    }
  }

  ~RestoreOnFailure()
  {
    if (!saved)
      return;
    restore_on_failure::leave(&target, typeid(T));
    if (std::uncaught_exceptions() > exceptionsAtStart)
      target = std::move(*saved);
  }

  RestoreOnFailure(const RestoreOnFailure&) = delete;
  RestoreOnFailure& operator=(const RestoreOnFailure&) = delete;

private:
  T& target;
  std::optional<T> saved;
  int exceptionsAtStart;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_RESTOREONFAILURE_H_
