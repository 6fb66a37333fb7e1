#ifndef KESTROVA_ER_ENCRYPTOR_H_
#define KESTROVA_ER_ENCRYPTOR_H_

#include <array>
#include <cstdint>
#include <iosfwd>
#include <iostream>
#include <memory>
#include <string>

#include "er/RecordLinkageConfig.h"
#include "hebase/utils/Verbosity.h"

// OpenSSL's types are only named here, so this header needs neither the
// OpenSSL headers nor libcrypto: every object handed out is released by a
// deleter defined in the library.
typedef struct ec_point_st EC_POINT;
typedef struct bignum_st BIGNUM;
typedef struct bignum_ctx BN_CTX;

namespace kestrova {
namespace er {

/// A SHA-256 digest: 32 bytes. Hash256 h{} is all zeros. Ordered
/// lexicographically over the bytes taken as unsigned values.
struct Hash256
{
  std::array<std::uint8_t, 32> bytes;

  /// Writes to standard output the title, ": ", the 32 bytes as 64 lower-case
  /// hexadecimal digits and a line end (the title and ": " even when the
  /// title is empty).
  void print(const std::string& title) const;
};

bool operator==(const Hash256& a, const Hash256& b);
bool operator!=(const Hash256& a, const Hash256& b);
bool operator<(const Hash256& a, const Hash256& b);
bool operator>(const Hash256& a, const Hash256& b);
bool operator<=(const Hash256& a, const Hash256& b);
bool operator>=(const Hash256& a, const Hash256& b);

/// The text of a point of P-256 as Encryptor::serializePoint writes it: 130
/// upper-case hexadecimal digits of the 65-byte hybrid encoding (06 or 07 by
/// the parity of y, then x and y as 32-byte big-endian numbers). No
/// terminator. Ordered bytewise, so it can key a map.
struct SerializedPoint
{
  static constexpr int SIZE = 130;
  std::array<char, SIZE> chars;

  /// Writes the 130 characters raw; returns the number of bytes written.
  std::streamoff save(std::ostream& out) const;
  /// Reads 130 raw bytes; returns the number of bytes read. The characters are
  /// not checked here (Encryptor::deserializePoint checks them). A stream that
  /// ends early throws std::runtime_error and leaves this value unchanged.
  std::streamoff load(std::istream& in);
  /// Nothing at VERBOSITY_NONE; otherwise the title and ": " (when the title
  /// is not empty), every character as two lower-case hexadecimal digits of
  /// its code (0 prints as 30, A as 41) and a line end.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const;
};

bool operator==(const SerializedPoint& a, const SerializedPoint& b);
bool operator!=(const SerializedPoint& a, const SerializedPoint& b);
bool operator<(const SerializedPoint& a, const SerializedPoint& b);
bool operator>(const SerializedPoint& a, const SerializedPoint& b);
bool operator<=(const SerializedPoint& a, const SerializedPoint& b);
bool operator>=(const SerializedPoint& a, const SerializedPoint& b);

/// Releases an OpenSSL point (EC_POINT_clear_free).
struct EcPointDeleter
{
  void operator()(EC_POINT* p) const noexcept;
};
/// Releases an OpenSSL big number (BN_clear_free).
struct BignumDeleter
{
  void operator()(BIGNUM* b) const noexcept;
};
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointDeleter>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;

/// A P-256 field element as 32 big-endian bytes.
using FieldElementP256 = std::array<std::uint8_t, 32>;

/// Hashes msg to a point of P-256 by the suite P256_XMD:SHA-256_SSWU_RO_ of
/// RFC 9380 (expand_message_xmd with SHA-256, two field elements, the
/// simplified SWU map with Z = -10, the sum of the two points; the cofactor
/// is 1) under the domain separation tag dst, and returns the point's text as
/// serializePoint writes it. The tag must hold 1 to 255 bytes
/// (std::invalid_argument otherwise). Safe on any number of threads.
SerializedPoint hashToCurveP256(const std::string& msg, const std::string& dst);

/// The first step of hashToCurveP256: the two field elements u[0], u[1] of
/// RFC 9380's hash_to_field for msg and dst.
std::array<FieldElementP256, 2> hashToFieldP256(const std::string& msg, const std::string& dst);

/// The second step of hashToCurveP256: RFC 9380's simplified SWU map of one
/// field element to a point (Q0 or Q1), as its text. A value that is not
/// below the field prime throws std::invalid_argument.
SerializedPoint mapToCurveSswuP256(const FieldElementP256& u);

/// One party's commutative encryption on the configuration's curve (P-256).
/// The party holds a random secret scalar s (uniform in 1 .. order - 1, only
/// in memory, for the life of the encryptor). Side A turns a hash h into
/// s * H(h), where H hashes the 32 bytes of h to the curve (hashToCurveP256
/// with HASH_TO_CURVE_DST), so the discrete logarithm of every point is
/// unknown and the points of different hashes are unrelated; side B
/// multiplies a point received from the other party by s. Side A by one party
/// followed by side B by the other gives the same point in either order.
///
/// Points that come from the other party are untrusted: deserializePoint
/// refuses every text that is not a point of the curve in the hybrid form.
/// Every other OpenSSL failure throws std::runtime_error naming the call.
///
/// The configuration is held by reference and must outlive the encryptor.
/// Every operation other than construction and destruction is constant and
/// may run on any number of threads at once (OpenMP regions of any size,
/// nested or not): each thread works with a big-number context of its own.
/// Neither copied nor saved.
class Encryptor
{
public:
  /// The domain separation tag of side A.
  static constexpr const char* HASH_TO_CURVE_DST =
      "KESTROVA-RL-V01-CS01-with-P256_XMD:SHA-256_SSWU_RO_";

  /// Draws the secret and computes the public point. Throws
  /// std::runtime_error "RecordLinkageConfig is not fully initialized" for an
  /// incomplete configuration.
  explicit Encryptor(const RecordLinkageConfig& config);
  ~Encryptor();
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  /// The calling thread's big-number context, created on the thread's first
  /// call and released when the thread ends. Never shared between threads.
  BN_CTX* getThisThreadBN_CTX() const;

  /// The 32 bytes of h read as one big-endian unsigned integer.
  BignumPtr hashToBignum(const Hash256& h) const;

  /// The side-A point of h: the secret times the point of
  /// hashToCurveP256(the 32 bytes of h, HASH_TO_CURVE_DST).
  EcPointPtr encryptHashSideA(const Hash256& h) const;

  /// Multiplies p, a point of the configuration's curve, by the secret, in
  /// place. A null pointer throws std::invalid_argument.
  void encryptPointSideB(EC_POINT* p) const;

  /// Writes the 130-character text of p. The point at infinity has no text
  /// (std::runtime_error).
  void serializePoint(SerializedPoint& out, const EC_POINT* p) const;

  /// Sets p from a text. Refused with std::invalid_argument
  /// "Encryptor::deserializePoint - ..." and p unchanged: a character that is
  /// not an upper-case hexadecimal digit, a first byte other than 06 or 07, a
  /// coordinate not below the field prime, a first byte whose parity
  /// disagrees with y, a point that is not on the curve.
  void deserializePoint(EC_POINT* p, const SerializedPoint& in) const;

  /// A new point on the configuration's curve (the point at infinity), for
  /// deserializePoint.
  EcPointPtr newPoint() const;

  /// The SHA-256 digest of the bytes of text. A failed digest throws
  /// std::runtime_error "Error calculating sha256".
  static Hash256 sha256(const std::string& text);

private:
  const RecordLinkageConfig& config;
  BIGNUM* secret = nullptr;
  EC_POINT* publicPoint = nullptr;
};

} // namespace er
} // namespace kestrova

#endif // KESTROVA_ER_ENCRYPTOR_H_
