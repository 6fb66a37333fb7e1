#ifndef KESTROVA_HEBASE_LATTICPP_GOHANDLE_H_
#define KESTROVA_HEBASE_LATTICPP_GOHANDLE_H_

#include <cstdint>

namespace kestrova {
namespace latticpp {

/// The kinds of objects of the Lattigo bridge. Only a compile-time tag: it
/// keeps handles of different kinds apart.
enum class GoType : int
{
  BootstrappingParameters = 1,
  KeyGenerator = 2,
  PublicKey = 3,
  Parameters = 4,
  RelinearizationKey = 5,
  EvaluationKey = 6,
  Encoder = 7,
  Encryptor = 8,
  Decryptor = 9,
  Evaluator = 10,
  SecretKey = 11,
  Bootstrapper = 12,
  Plaintext = 13,
  Ciphertext = 14,
  BootstrappingKey = 15,
  RotationKeys = 16,
  SwitchingKey = 17,
  CiphertextQP = 18,
  Poly = 19,
  PolyQP = 20,
  Ring = 21,
  RingQP = 22,
  BasisExtender = 23,
  MetaData = 24,
};

/// Adds one reference to a bridge object (id not 0). Thread-safe.
void incrementReference(uint64_t id);
/// Drops one reference; never throws. Does nothing in a child forked after
/// the bridge opened (the object belongs to the parent's Go runtime).
void decrementReference(uint64_t id) noexcept;

/// Owns one reference to one object of the Lattigo bridge. Copying adds a
/// reference, destruction drops it; the empty handle holds id 0 and never
/// reaches the bridge.
template <GoType T>
class GoHandle
{
public:
  GoHandle() = default;

  /// Takes over the reference that a bridge function returned with id.
  explicit GoHandle(uint64_t id) : id(id) {}

  GoHandle(const GoHandle& other) : id(other.id)
  {
    if (id != 0)
      incrementReference(id);
  }

  GoHandle(GoHandle&& other) noexcept : id(other.id) { other.id = 0; }

  GoHandle& operator=(const GoHandle& other)
  {
    if (id != other.id) {
      if (other.id != 0)
        incrementReference(other.id);
      if (id != 0)
        decrementReference(id);
      id = other.id;
    }
    return *this;
  }

  GoHandle& operator=(GoHandle&& other) noexcept
  {
    if (this != &other) {
      if (id != 0)
        decrementReference(id);
      id = other.id;
      other.id = 0;
    }
    return *this;
  }

  ~GoHandle()
  {
    if (id != 0)
      decrementReference(id);
  }

  uint64_t getRawHandle() const { return id; }
  bool empty() const { return id == 0; }

private:
  uint64_t id = 0;
};

} // namespace latticpp
} // namespace kestrova

#endif // KESTROVA_HEBASE_LATTICPP_GOHANDLE_H_
