/*
 * Hashes byte strings to points of the P-256 curve and multiplies points by a secret scalar, so
 * that two holders of different secrets reach the same point whichever multiplies first. A message
 * is expanded with SHA-256 to 96 bytes, cut into two field elements, and the points they map to
 * are added. These steps share one read-only set of curve constants, built on first use, and one
 * big-number context per thread. An Encryptor draws its secret at construction; side A hashes and
 * multiplies, side B multiplies a given point in place, and points are written as fixed-length
 * hexadecimal text that is checked strictly when read back.
 */
#include "er/Encryptor.h"

#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "hebase/utils/BinIoUtils.h"

namespace kestrova {
namespace er {

namespace {

constexpr int FIELD_BYTES = 32;
// RFC 9380's L for P-256: ceil((ceil(log2(p)) + k) / 8) with k = 128.
constexpr int HASH_TO_FIELD_BYTES = 48;
// The tag's length is appended to it as a single byte, which cannot express more than 255.
constexpr int MAX_DST_BYTES = 255;
const char HEX_DIGITS_LOWER[] = "0123456789abcdef";

// Throws std::runtime_error naming the OpenSSL call that failed.
[[noreturn]] void openSslFailure(const std::string& where, const std::string& call)
{
  throw std::runtime_error(where + " - " + call + " failed");
}

// Checks the status of an OpenSSL call that returns 1 on success.
void check(int status, const char* where, const char* call)
{
  if (status != 1)
    openSslFailure(where, call);
}

// The SHA-256 implementation, fetched once for the life of the process:
// EVP_sha256() would look the algorithm up under a lock on every digest.
const EVP_MD* sha256Md()
{
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// SHA-256 of len bytes into out (32 bytes); false when OpenSSL fails.
bool digestSha256(const void* data, size_t len, unsigned char* out)
{
  const EVP_MD* md = sha256Md();
  if (md == nullptr)
    return false;
  unsigned int outLen = 0;
  return EVP_Digest(data, len, out, &outLen, md, nullptr) == 1 && outLen == 32;
}

// The three deleters let std::unique_ptr release OpenSSL objects when a later step throws, so the
// code below needs no clean-up branches for them.
struct BnCtxDeleter
{
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
struct MontDeleter
{
  void operator()(BN_MONT_CTX* m) const noexcept { BN_MONT_CTX_free(m); }
};
struct GroupDeleter
{
  void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};

// The result is never null and its owner is the caller; where only serves to name the calling
// operation in the error.
BignumPtr newBignum(const char* where)
{
  BignumPtr b(BN_new());
  if (!b)
    openSslFailure(where, "BN_new");
  return b;
}

// The constants of the suite P256_XMD:SHA-256_SSWU_RO_, computed once
// (thread-safe initialisation of a function-local static) and only read
// afterwards.
struct SswuP256
{
  // Used by the free functions, which have no configuration to take a group from; an Encryptor
  // passes its own group, which its constructor has checked to be the same curve.
  std::unique_ptr<EC_GROUP, GroupDeleter> group;
  BignumPtr p, a, b, z;
  // Works because p = 3 mod 4, which makes p + 1 divisible by 4. In small numbers, with p = 7 the
  // exponent is 2: the square 2 gives 2^2 = 4 and 4^2 = 16 = 2, while the non-square 3 gives 3^2 =
  // 2 and 2^2 = 4 = -3. So squaring the result tells the two cases apart.
  BignumPtr c1;             // (p + 1) / 4: y = x^c1 is a square root when x is a square
  BignumPtr sqrtMinusZ;     // sqrt(-Z) = sqrt(10)
  BignumPtr minusBOverA;    // -B / A
  BignumPtr bOverZA;        // B / (Z * A), x1 in the exceptional case
  // Precomputed for p and handed to the modular exponentiations, which would otherwise have to
  // build it again on each call.
  std::unique_ptr<BN_MONT_CTX, MontDeleter> mont;
  std::string pHex;         // p as 64 upper-case digits

  SswuP256()
  {
    const char* where = "hashToCurveP256";
    std::unique_ptr<BN_CTX, BnCtxDeleter> ctxOwner(BN_CTX_new());
    BN_CTX* ctx = ctxOwner.get();
    if (ctx == nullptr)
      openSslFailure(where, "BN_CTX_new");
    group.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group)
      openSslFailure(where, "EC_GROUP_new_by_curve_name");
    p = newBignum(where);
    a = newBignum(where);
    b = newBignum(where);
    check(EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx), where,
          "EC_GROUP_get_curve");
    z = newBignum(where);
    // Z is -10, stored as p - 10 so that it is a non-negative residue like the other constants.
    check(BN_set_word(z.get(), 10), where, "BN_set_word");
    check(BN_sub(z.get(), p.get(), z.get()), where, "BN_sub");
    c1 = newBignum(where);
    check(BN_copy(c1.get(), p.get()) != nullptr, where, "BN_copy");
    // The +1 and the shift by two bits make (p + 1) / 4; the division leaves no remainder, so the
    // shift loses nothing.
    check(BN_add_word(c1.get(), 1), where, "BN_add_word");
    check(BN_rshift(c1.get(), c1.get(), 2), where, "BN_rshift");
    mont.reset(BN_MONT_CTX_new());
    if (!mont)
      openSslFailure(where, "BN_MONT_CTX_new");
    check(BN_MONT_CTX_set(mont.get(), p.get(), ctx), where, "BN_MONT_CTX_set");

    BignumPtr ten = newBignum(where);
    check(BN_set_word(ten.get(), 10), where, "BN_set_word");
    sqrtMinusZ = newBignum(where);
    check(BN_mod_exp_mont(sqrtMinusZ.get(), ten.get(), c1.get(), p.get(), ctx, mont.get()), where,
          "BN_mod_exp_mont");
    // The exponentiation gives a result even for a non-square, so the root is squared again and
    // compared. The map relies on this constant whenever g(x1) is not a square.
    BignumPtr sq = newBignum(where);
    check(BN_mod_sqr(sq.get(), sqrtMinusZ.get(), p.get(), ctx), where, "BN_mod_sqr");
    if (BN_cmp(sq.get(), ten.get()) != 0)
      throw std::runtime_error("hashToCurveP256 - -Z is not a square modulo p");

    BignumPtr invA(BN_mod_inverse(nullptr, a.get(), p.get(), ctx));
    if (!invA)
      openSslFailure(where, "BN_mod_inverse");
    minusBOverA = newBignum(where);
    check(BN_mod_mul(minusBOverA.get(), b.get(), invA.get(), p.get(), ctx), where, "BN_mod_mul");
    // First B / A was computed; subtracting it from p gives its negative as a residue below p.
    check(BN_mod_sub(minusBOverA.get(), p.get(), minusBOverA.get(), p.get(), ctx), where,
          "BN_mod_sub");
    BignumPtr za = newBignum(where);
    check(BN_mod_mul(za.get(), z.get(), a.get(), p.get(), ctx), where, "BN_mod_mul");
    BignumPtr invZa(BN_mod_inverse(nullptr, za.get(), p.get(), ctx));
    if (!invZa)
      openSslFailure(where, "BN_mod_inverse");
    bOverZA = newBignum(where);
    check(BN_mod_mul(bOverZA.get(), b.get(), invZa.get(), p.get(), ctx), where, "BN_mod_mul");

    // BN_bn2hex writes upper-case digits, and the top byte of this p is not zero, so the text has
    // its full 64 digits without padding. deserializePoint relies on both when it compares
    // coordinates as text.
    char* hex = BN_bn2hex(p.get());
    if (hex == nullptr)
      openSslFailure(where, "BN_bn2hex");
    pHex = hex;
    OPENSSL_free(hex);
  }

  static const SswuP256& get()
  {
    // If the constructor throws, the static stays uninitialised and the next call tries again, so
    // callers never see half-filled constants.
    static const SswuP256 params;
    return params;
  }
};

// RFC 9380 section 5.3.1, expand_message_xmd with SHA-256 (b = 32 bytes,
// block s = 64 bytes), for len bytes (at most 255 * 32).
std::string expandMessageXmd(const std::string& msg, const std::string& dst, int len)
{
  // Rounds up to whole digests: for the 96 bytes hashToField asks for, (96 + 31) / 32 = 3 rounds.
  const int ell = (len + 31) / 32;
  std::string dstPrime = dst;
  dstPrime.push_back(static_cast<char>(dst.size()));
  // One whole SHA-256 block of zeros goes before the message, as the expansion prescribes.
  std::string msgPrime(64, '\0');
  msgPrime += msg;
  // The requested length goes in as two bytes, high byte first: 96 becomes 00 60. It is part of
  // the hashed input, so asking for another length changes the whole output and not just where it
  // ends.
  msgPrime.push_back(static_cast<char>((len >> 8) & 0xff));
  msgPrime.push_back(static_cast<char>(len & 0xff));
  msgPrime.push_back('\0');
  msgPrime += dstPrime;
  unsigned char b0[32];
  if (!digestSha256(msgPrime.data(), msgPrime.size(), b0))
    throw std::runtime_error("Error calculating sha256");
  std::string out;
  unsigned char prev[32];
  std::memset(prev, 0, sizeof(prev));
  std::string block;
  for (int i = 1; i <= ell; ++i) {
    block.clear();
    // b_1 hashes b_0 itself; b_i hashes b_0 XOR b_(i-1) (prev is zero for i = 1).
    for (int j = 0; j < 32; ++j)
      block.push_back(static_cast<char>(b0[j] ^ prev[j]));
    // The round number is a single byte, which is why ell must not exceed 255.
    block.push_back(static_cast<char>(i));
    block += dstPrime;
    // Overwrites prev with the new digest after block has taken the old one in; the next round's
    // XOR needs it.
    if (!digestSha256(block.data(), block.size(), prev))
      throw std::runtime_error("Error calculating sha256");
    out.append(reinterpret_cast<const char*>(prev), 32);
  }
  // Drops the surplus of the last digest when len is not a multiple of 32; for 96 bytes nothing is
  // cut.
  out.resize(len);
  return out;
}

// Refuses an over-long tag rather than shortening it, and must run before expandMessageXmd, where
// the size is narrowed to one byte without a check.
void checkDst(const std::string& dst)
{
  if (dst.empty())
    throw std::invalid_argument("hashToCurveP256 - the domain separation tag is empty");
  if (dst.size() > MAX_DST_BYTES)
    throw std::invalid_argument("hashToCurveP256 - the domain separation tag has " +
                                std::to_string(dst.size()) + " bytes, at most " +
                                std::to_string(MAX_DST_BYTES) + " are allowed");
}

// hash_to_field with count 2: u0 and u1 set below p.
void hashToField(const std::string& msg, const std::string& dst, BIGNUM* u0, BIGNUM* u1,
                 BN_CTX* ctx)
{
  checkDst(dst);
  const SswuP256& c = SswuP256::get();
  const std::string uniform = expandMessageXmd(msg, dst, 2 * HASH_TO_FIELD_BYTES);
  BIGNUM* us[2] = {u0, u1};
  for (int i = 0; i < 2; ++i) {
    // Bytes 0 to 47 make u0 and bytes 48 to 95 make u1, both read as big-endian numbers.
    const auto* bytes = reinterpret_cast<const unsigned char*>(uniform.data()) +
                        i * HASH_TO_FIELD_BYTES;
    if (BN_bin2bn(bytes, HASH_TO_FIELD_BYTES, us[i]) == nullptr)
      openSslFailure("hashToCurveP256", "BN_bin2bn");
    // Reducing 384 bits modulo a 256-bit prime leaves the result very close to uniform; reducing
    // only 32 bytes would favour small values more. The result lies in 0 to p - 1, as the sign
    // step of the map needs.
    check(BN_nnmod(us[i], us[i], c.p.get(), ctx), "hashToCurveP256", "BN_nnmod");
  }
}

// Frames BN_CTX_start / BN_CTX_end around temporaries of one computation.
class CtxFrame
{
public:
  // Numbers handed out by get() belong to the context and are valid only until this frame ends;
  // they must not be freed or kept. Frames nest: when mapToCurveSswu returns, its own temporaries
  // go back while those of its caller stay valid. Copying is deleted because a second BN_CTX_end
  // would close a frame that belongs to someone else.
  explicit CtxFrame(BN_CTX* c) : ctx(c) { BN_CTX_start(ctx); }
  ~CtxFrame() { BN_CTX_end(ctx); }
  CtxFrame(const CtxFrame&) = delete;
  CtxFrame& operator=(const CtxFrame&) = delete;
  BIGNUM* get()
  {
    BIGNUM* b = BN_CTX_get(ctx);
    if (b == nullptr)
      openSslFailure("hashToCurveP256", "BN_CTX_get");
    return b;
  }

private:
  BN_CTX* ctx;
};

// g(x) = x^3 + A x + B into gx.
void curveRhs(BIGNUM* gx, const BIGNUM* x, const SswuP256& c, BN_CTX* ctx)
{
  const char* w = "hashToCurveP256";
  check(BN_mod_sqr(gx, x, c.p.get(), ctx), w, "BN_mod_sqr");
  // Computes (x^2 + A) * x + B, which saves a multiplication over forming x^3 and A x apart. gx
  // must not be the same number as x, since x is read again after gx has been written.
  check(BN_mod_add(gx, gx, c.a.get(), c.p.get(), ctx), w, "BN_mod_add");
  check(BN_mod_mul(gx, gx, x, c.p.get(), ctx), w, "BN_mod_mul");
  check(BN_mod_add(gx, gx, c.b.get(), c.p.get(), ctx), w, "BN_mod_add");
}

// RFC 9380 section 6.6.2, the simplified SWU map of u (below p) to the affine
// point (x, y). A square root is one exponentiation (p = 3 mod 4); when g(x1)
// is not a square, y1 = g(x1)^c1 satisfies y1^2 = -g(x1), and since
// g(x2) = (Z u^2)^3 g(x1), Z u^3 sqrt(-Z) y1 is a square root of g(x2). Each
// root is verified; the exceptional case falls back to a second
// exponentiation. The sign is then fixed by sgn0(u) as the RFC says.
void mapToCurveSswu(const BIGNUM* u, BIGNUM* x, BIGNUM* y, BN_CTX* ctx)
{
  const char* w = "hashToCurveP256";
  // x and y must be numbers distinct from u: both are written before u is read for the last time,
  // in the sign step at the end.
  const SswuP256& c = SswuP256::get();
  const BIGNUM* p = c.p.get();
  CtxFrame frame(ctx);
  BIGNUM* zu2 = frame.get();
  BIGNUM* tv = frame.get();
  BIGNUM* gx = frame.get();
  BIGNUM* y1 = frame.get();
  BIGNUM* t = frame.get();
  // tv1 = Z^2 u^4 + Z u^2 = zu2^2 + zu2.
  check(BN_mod_sqr(zu2, u, p, ctx), w, "BN_mod_sqr");
  check(BN_mod_mul(zu2, zu2, c.z.get(), p, ctx), w, "BN_mod_mul");
  check(BN_mod_sqr(tv, zu2, p, ctx), w, "BN_mod_sqr");
  check(BN_mod_add(tv, tv, zu2, p, ctx), w, "BN_mod_add");
  // Zero has no inverse, so this case takes the precomputed x1. It arises for u = 0 and also for Z
  // u^2 = -1, which has solutions because -Z is a square.
  if (BN_is_zero(tv)) {
    if (BN_copy(x, c.bOverZA.get()) == nullptr)
      openSslFailure(w, "BN_copy");
  } else {
    if (BN_mod_inverse(tv, tv, p, ctx) == nullptr)
      openSslFailure(w, "BN_mod_inverse");
    // The sum can reach p itself, which does no harm because the multiplication that follows
    // reduces it. Together they give x1 = (-B / A) * (1 + 1 / tv1).
    check(BN_add_word(tv, 1), w, "BN_add_word");
    check(BN_mod_mul(x, c.minusBOverA.get(), tv, p, ctx), w, "BN_mod_mul");
  }
  curveRhs(gx, x, c, ctx);
  check(BN_mod_exp_mont(y1, gx, c.c1.get(), p, ctx, c.mont.get()), w, "BN_mod_exp_mont");
  check(BN_mod_sqr(t, y1, p, ctx), w, "BN_mod_sqr");
  // Both sides are fully reduced residues, so plain comparison decides equality modulo p. Equality
  // means g(x1) is a square and x1 is kept; otherwise y1 is still needed below, as the root of
  // -g(x1).
  if (BN_cmp(t, gx) == 0) {
    if (BN_copy(y, y1) == nullptr)
      openSslFailure(w, "BN_copy");
  } else {
    // x2 = Z u^2 x1; y2 from y1 when the relation holds, else directly.
    check(BN_mod_mul(x, x, zu2, p, ctx), w, "BN_mod_mul");
    // gx now holds g(x2), the value both candidate roots below are checked against, while y1 still
    // comes from g(x1).
    curveRhs(gx, x, c, ctx);
    // Builds y = Z u^3 * sqrt(-Z) * y1 with three multiplications. Its square is Z^2 u^6 * (-Z) *
    // (-g(x1)) = Z^3 u^6 g(x1), which is g(x2), so the usual path needs no second exponentiation.
    check(BN_mod_mul(y, zu2, u, p, ctx), w, "BN_mod_mul");
    check(BN_mod_mul(y, y, c.sqrtMinusZ.get(), p, ctx), w, "BN_mod_mul");
    check(BN_mod_mul(y, y, y1, p, ctx), w, "BN_mod_mul");
    check(BN_mod_sqr(t, y, p, ctx), w, "BN_mod_sqr");
    if (BN_cmp(t, gx) != 0) {
      check(BN_mod_exp_mont(y, gx, c.c1.get(), p, ctx, c.mont.get()), w, "BN_mod_exp_mont");
      check(BN_mod_sqr(t, y, p, ctx), w, "BN_mod_sqr");
      if (BN_cmp(t, gx) != 0)
        throw std::runtime_error("hashToCurveP256 - neither g(x1) nor g(x2) is a square");
    }
  }
  // Makes y as odd or even as u. Since p is odd, p - y has the opposite parity of y and is the
  // other root: with p = 7, y = 3 becomes 4. Zero is left alone because p - 0 would be p, which is
  // not a reduced residue.
  if (BN_is_odd(u) != BN_is_odd(y) && !BN_is_zero(y))
    check(BN_sub(y, p, y), w, "BN_sub");
}

// The affine point (x, y) on group as a new point (the curve is checked).
EcPointPtr pointFromAffine(const EC_GROUP* group, const BIGNUM* x, const BIGNUM* y, BN_CTX* ctx)
{
  EcPointPtr pt(EC_POINT_new(group));
  if (!pt)
    openSslFailure("hashToCurveP256", "EC_POINT_new");
  // OpenSSL refuses coordinates that do not satisfy the curve equation, so a wrong root from the
  // map would end in an exception and not in a bad point.
  check(EC_POINT_set_affine_coordinates(group, pt.get(), x, y, ctx), "hashToCurveP256",
        "EC_POINT_set_affine_coordinates");
  return pt;
}

// The hash of msg to the curve as a point on group (a P-256 group).
EcPointPtr hashToCurvePoint(const EC_GROUP* group, const std::string& msg,
                            const std::string& dst, BN_CTX* ctx)
{
  CtxFrame frame(ctx);
  BIGNUM* u0 = frame.get();
  BIGNUM* u1 = frame.get();
  BIGNUM* x = frame.get();
  BIGNUM* y = frame.get();
  hashToField(msg, dst, u0, u1, ctx);
  // x and y are reused for the second mapping, so q0 has to be made from them before the next call
  // overwrites them.
  mapToCurveSswu(u0, x, y, ctx);
  EcPointPtr q0 = pointFromAffine(group, x, y, ctx);
  mapToCurveSswu(u1, x, y, ctx);
  EcPointPtr q1 = pointFromAffine(group, x, y, ctx);
  // The sum is written back into q0. P-256 has cofactor 1, so the sum needs no further
  // multiplication to land in the prime-order group.
  check(EC_POINT_add(group, q0.get(), q0.get(), q1.get(), ctx), "hashToCurveP256",
        "EC_POINT_add");
  return q0;
}

// The 130-character hybrid text of pt.
SerializedPoint pointText(const EC_GROUP* group, const EC_POINT* pt, BN_CTX* ctx,
                          const char* where)
{
  // The text is one form byte, x and y, two digits per byte: 2 * (1 + 32 + 32) = 130. OpenSSL
  // allocates it, so it is freed on the error path as well as after the copy.
  char* hex = EC_POINT_point2hex(group, pt, POINT_CONVERSION_HYBRID, ctx);
  if (hex == nullptr)
    openSslFailure(where, "EC_POINT_point2hex");
  const size_t len = std::strlen(hex);
  if (len != static_cast<size_t>(SerializedPoint::SIZE)) {
    OPENSSL_free(hex);
    throw std::runtime_error(std::string(where) + " - the point's text has " +
                             std::to_string(len) + " characters instead of " +
                             std::to_string(SerializedPoint::SIZE) +
                             " (the point at infinity has no text)");
  }
  SerializedPoint out;
  // Copies the characters without the terminating zero; a SerializedPoint is a fixed-size array
  // and must not be used as a C string.
  std::memcpy(out.chars.data(), hex, SerializedPoint::SIZE);
  OPENSSL_free(hex);
  return out;
}

// A big-number context per thread, released when the thread ends.
struct ThreadBnCtx
{
  BN_CTX* ctx = nullptr;
  ~ThreadBnCtx() { BN_CTX_free(ctx); }
};

// "'c'" for a printable character, its code otherwise.
std::string describeChar(char ch)
{
  // Without the cast, bytes from 0x80 up could be negative and would print with extra leading
  // digits. The letter g gives 'g', a line feed gives 0x0a.
  const auto u = static_cast<unsigned char>(ch);
  if (u >= 0x20 && u < 0x7f)
    return std::string("'") + ch + "'";
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%02x", u);
  return buf;
}

// Returns -1 for anything that is not an upper-case digit, lower-case a to f included, so it
// serves both as the check and as the decoder: 'B' gives 11.
int hexValue(char ch)
{
  if (ch >= '0' && ch <= '9')
    return ch - '0';
  if (ch >= 'A' && ch <= 'F')
    return ch - 'A' + 10;
  return -1;
}

} // namespace

// ---------------------------------------------------------------- Hash256

void Hash256::print(const std::string& title) const
{
  std::string s = title + ": ";
  for (std::uint8_t byte : bytes) {
    s.push_back(HEX_DIGITS_LOWER[byte >> 4]);
    s.push_back(HEX_DIGITS_LOWER[byte & 0xf]);
  }
  std::cout << s << std::endl;
}

bool operator==(const Hash256& a, const Hash256& b) { return a.bytes == b.bytes; }
bool operator!=(const Hash256& a, const Hash256& b) { return a.bytes != b.bytes; }
bool operator<(const Hash256& a, const Hash256& b) { return a.bytes < b.bytes; }
bool operator>(const Hash256& a, const Hash256& b) { return a.bytes > b.bytes; }
bool operator<=(const Hash256& a, const Hash256& b) { return a.bytes <= b.bytes; }
bool operator>=(const Hash256& a, const Hash256& b) { return a.bytes >= b.bytes; }

// ------------------------------------------------------- SerializedPoint

std::streamoff SerializedPoint::save(std::ostream& out) const
{
  // Writes just the characters, with no length or terminator, because load reads the same fixed
  // number.
  out.write(chars.data(), SIZE);
  return SIZE;
}

std::streamoff SerializedPoint::load(std::istream& in)
{
  // Reads into a local array first, so a read that throws leaves this object unchanged. The
  // characters are not examined here; deserializePoint does that.
  std::array<char, SIZE> read;
  readEndiannessSafe(in, read.data(), SIZE);
  chars = read;
  return SIZE;
}

void SerializedPoint::debugPrint(const std::string& title, Verbosity verbosity,
                                 std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  std::string s;
  if (!title.empty())
    s = title + ": ";
  // Prints the codes of the stored characters and not the characters themselves, so text that is
  // already hexadecimal comes out encoded twice: the character '0' shows as 30, and a point takes
  // 260 digits.
  for (char ch : chars) {
    const auto u = static_cast<unsigned char>(ch);
    s.push_back(HEX_DIGITS_LOWER[u >> 4]);
    s.push_back(HEX_DIGITS_LOWER[u & 0xf]);
  }
  out << s << std::endl;
}

namespace {
int comparePoints(const SerializedPoint& a, const SerializedPoint& b)
{
  // Compares a fixed number of bytes, as there is no terminator. In ASCII the digits sort before A
  // to F, so for equally long upper-case texts this is also numeric order.
  return std::memcmp(a.chars.data(), b.chars.data(), SerializedPoint::SIZE);
}
} // namespace

bool operator==(const SerializedPoint& a, const SerializedPoint& b) { return comparePoints(a, b) == 0; }
bool operator!=(const SerializedPoint& a, const SerializedPoint& b) { return comparePoints(a, b) != 0; }
bool operator<(const SerializedPoint& a, const SerializedPoint& b) { return comparePoints(a, b) < 0; }
bool operator>(const SerializedPoint& a, const SerializedPoint& b) { return comparePoints(a, b) > 0; }
bool operator<=(const SerializedPoint& a, const SerializedPoint& b) { return comparePoints(a, b) <= 0; }
bool operator>=(const SerializedPoint& a, const SerializedPoint& b) { return comparePoints(a, b) >= 0; }

// ---------------------------------------------------------------- deleters

void EcPointDeleter::operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
// Wipes the number before releasing it, which matters where a BignumPtr holds the secret scalar
// while it is being drawn.
void BignumDeleter::operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }

// --------------------------------------------------------- hash to curve

namespace {
BN_CTX* threadCtx()
{
  // A BN_CTX must not be used by two threads at once, so each thread creates its own on first use.
  // Calls within a thread share it, and CtxFrame keeps their temporaries apart.
  thread_local ThreadBnCtx holder;
  if (holder.ctx == nullptr) {
    holder.ctx = BN_CTX_new();
    if (holder.ctx == nullptr)
      openSslFailure("Encryptor::getThisThreadBN_CTX", "BN_CTX_new");
  }
  return holder.ctx;
}

FieldElementP256 fieldBytes(const BIGNUM* v)
{
  FieldElementP256 out{};
  // Pads on the left with zeros to 32 big-endian bytes, so 5 becomes 31 zero bytes and 05. A value
  // too large for 32 bytes fails; residues below p fit.
  if (BN_bn2binpad(v, out.data(), FIELD_BYTES) != FIELD_BYTES)
    openSslFailure("hashToCurveP256", "BN_bn2binpad");
  return out;
}
} // namespace

SerializedPoint hashToCurveP256(const std::string& msg, const std::string& dst)
{
  const SswuP256& c = SswuP256::get();
  BN_CTX* ctx = threadCtx();
  EcPointPtr pt = hashToCurvePoint(c.group.get(), msg, dst, ctx);
  return pointText(c.group.get(), pt.get(), ctx, "hashToCurveP256");
}

std::array<FieldElementP256, 2> hashToFieldP256(const std::string& msg, const std::string& dst)
{
  BN_CTX* ctx = threadCtx();
  CtxFrame frame(ctx);
  BIGNUM* u0 = frame.get();
  BIGNUM* u1 = frame.get();
  hashToField(msg, dst, u0, u1, ctx);
  // The byte arrays are filled before the frame's destructor gives u0 and u1 back to the context.
  return {fieldBytes(u0), fieldBytes(u1)};
}

// Maps a single field element without hashing. Applying it to both results of hashToFieldP256 and
// adding the two points gives the point of hashToCurveP256 for the same message and tag.
SerializedPoint mapToCurveSswuP256(const FieldElementP256& u)
{
  const SswuP256& c = SswuP256::get();
  BN_CTX* ctx = threadCtx();
  CtxFrame frame(ctx);
  BIGNUM* ub = frame.get();
  BIGNUM* x = frame.get();
  BIGNUM* y = frame.get();
  if (BN_bin2bn(u.data(), FIELD_BYTES, ub) == nullptr)
    openSslFailure("mapToCurveSswuP256", "BN_bin2bn");
  // A larger value is refused and not reduced, because the sign step reads the parity of u: u + p
  // is the same field element, yet p is odd, so its parity differs and the map would return the
  // opposite point.
  if (BN_cmp(ub, c.p.get()) >= 0)
    throw std::invalid_argument("mapToCurveSswuP256 - the field element is not below the prime");
  mapToCurveSswu(ub, x, y, ctx);
  EcPointPtr pt = pointFromAffine(c.group.get(), x, y, ctx);
  return pointText(c.group.get(), pt.get(), ctx, "mapToCurveSswuP256");
}

// --------------------------------------------------------------- Encryptor

Encryptor::Encryptor(const RecordLinkageConfig& cfg) : config(cfg)
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
  const char* where = "Encryptor::Encryptor";
  const EC_GROUP* group = config.getEcGroup();
  // The hashing constants, the 32-byte coordinates and the text length hold for this one curve
  // only.
  if (EC_GROUP_get_curve_name(group) != NID_X9_62_prime256v1)
    throw std::runtime_error("Encryptor::Encryptor - the configuration's curve is not prime256v1");
  BN_CTX* ctx = getThisThreadBN_CTX();
  BignumPtr s(BN_secure_new());
  if (!s)
    openSslFailure(where, "BN_secure_new");
  // Asks OpenSSL to use its constant-time code paths for this number, and is set before the number
  // receives a value.
  BN_set_flags(s.get(), BN_FLG_CONSTTIME);
  const BIGNUM* order = EC_GROUP_get0_order(group);
  if (order == nullptr)
    openSslFailure(where, "EC_GROUP_get0_order");
  // Uniform in 1 .. order - 1: draw again while the draw is 0.
  do {
    // Zero is excluded because it would send any point to infinity, which has no text form. The
    // upper bound is exclusive, so the order itself is never drawn.
    check(BN_priv_rand_range(s.get(), order), where, "BN_priv_rand_range");
  } while (BN_is_zero(s.get()));
  EcPointPtr pub(EC_POINT_new(group));
  if (!pub)
    openSslFailure(where, "EC_POINT_new");
  // With the scalar in the third argument and no other point given, this multiplies the group's
  // generator.
  check(EC_POINT_mul(group, pub.get(), s.get(), nullptr, nullptr, ctx), where, "EC_POINT_mul");
  // Ownership moves to the raw members only after the last step that can throw. A constructor that
  // throws does not run the destructor, so until here the smart pointers must do the freeing.
  secret = s.release();
  publicPoint = pub.release();
}

Encryptor::~Encryptor()
{
  // The object owns both raw pointers, and both are wiped as they are freed.
  EC_POINT_clear_free(publicPoint);
  BN_clear_free(secret);
}

BN_CTX* Encryptor::getThisThreadBN_CTX() const { return threadCtx(); }

BignumPtr Encryptor::hashToBignum(const Hash256& h) const
{
  // Reads the digest as a big-endian number without reducing it, so the result may exceed the
  // group order or the field prime.
  BignumPtr b(BN_bin2bn(h.bytes.data(), static_cast<int>(h.bytes.size()), nullptr));
  if (!b)
    openSslFailure("Encryptor::hashToBignum", "BN_bin2bn");
  return b;
}

EcPointPtr Encryptor::encryptHashSideA(const Hash256& h) const
{
  const char* where = "Encryptor::encryptHashSideA";
  const EC_GROUP* group = config.getEcGroup();
  BN_CTX* ctx = getThisThreadBN_CTX();
  // The message is the raw digest and not its hexadecimal text; the length is passed because the
  // digest may contain zero bytes.
  const std::string msg(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
  EcPointPtr hashed = hashToCurvePoint(group, msg, HASH_TO_CURVE_DST, ctx);
  EcPointPtr res(EC_POINT_new(group));
  if (!res)
    openSslFailure(where, "EC_POINT_new");
  // Computes secret * H(h). The generator's scalar is null, so only the hashed point contributes.
  check(EC_POINT_mul(group, res.get(), nullptr, hashed.get(), secret, ctx), where,
        "EC_POINT_mul");
  return res;
}

void Encryptor::encryptPointSideB(EC_POINT* p) const
{
  if (p == nullptr)
    throw std::invalid_argument("Encryptor::encryptPointSideB - the point is null");
  const EC_GROUP* group = config.getEcGroup();
  // Multiplies in place, p being input and output. The order of two secrets does not matter: with
  // secrets 2 and 3, both 3 * (2H) and 2 * (3H) are 6H, which is what makes results from both
  // sides comparable.
  check(EC_POINT_mul(group, p, nullptr, p, secret, getThisThreadBN_CTX()),
        "Encryptor::encryptPointSideB", "EC_POINT_mul");
}

void Encryptor::serializePoint(SerializedPoint& out, const EC_POINT* p) const
{
  if (p == nullptr)
    throw std::invalid_argument("Encryptor::serializePoint - the point is null");
  // out is assigned only once the text has been made, so a failure, such as the point at infinity,
  // leaves it as it was.
  out = pointText(config.getEcGroup(), p, getThisThreadBN_CTX(), "Encryptor::serializePoint");
}

void Encryptor::deserializePoint(EC_POINT* p, const SerializedPoint& in) const
{
  const std::string where = "Encryptor::deserializePoint";
  if (p == nullptr)
    throw std::invalid_argument(where + " - the point is null");
  // Lower-case digits are refused although OpenSSL would parse them: together with the checks
  // below, this leaves a point just one accepted text, the one serializePoint writes, so comparing
  // texts amounts to comparing points.
  for (int i = 0; i < SerializedPoint::SIZE; ++i) {
    if (hexValue(in.chars[i]) < 0)
      throw std::invalid_argument(where + " - character " + describeChar(in.chars[i]) +
                                  " at position " + std::to_string(i) +
                                  " is not an upper-case hexadecimal digit");
  }
  // Characters 0 and 1 are the form byte, 2 to 65 the x coordinate and 66 to 129 the y coordinate.
  const std::string text(in.chars.data(), SerializedPoint::SIZE);
  const std::string first = text.substr(0, 2);
  if (first != "06" && first != "07")
    throw std::invalid_argument(where + " - the first byte is " + first +
                                ", expected 06 or 07 (the hybrid form)");
  // Fixed-length upper-case digits compare as the numbers they write.
  const std::string& pHex = SswuP256::get().pHex;
  if (text.compare(2, 64, pHex) >= 0)
    throw std::invalid_argument(where + " - the x coordinate is not below the field prime");
  if (text.compare(66, 64, pHex) >= 0)
    throw std::invalid_argument(where + " - the y coordinate is not below the field prime");
  // The last digit of y decides its parity: a final 'B' is 11, so y is odd and the text must begin
  // with 07.
  const bool yOdd = (hexValue(text[129]) & 1) != 0;
  const bool firstOdd = first == "07";
  if (yOdd != firstOdd)
    throw std::invalid_argument(where + " - the first byte " + first + " says y is " +
                                (firstOdd ? "odd" : "even") + " but y is " +
                                (yOdd ? "odd" : "even"));
  const EC_GROUP* group = config.getEcGroup();
  BN_CTX* ctx = getThisThreadBN_CTX();
  // Parsed into a point of our own: a failed conversion may leave coordinates
  // in its target, which must not reach the caller's point.
  EcPointPtr tmp(EC_POINT_new(group));
  if (!tmp)
    openSslFailure(where, "EC_POINT_new");
  if (EC_POINT_hex2point(group, text.c_str(), tmp.get(), ctx) == nullptr ||
      EC_POINT_is_on_curve(group, tmp.get(), ctx) != 1)
    throw std::invalid_argument(where + " - the point is not on the curve");
  // Reached only after the checks have passed, so a refused text leaves p with its earlier value.
  check(EC_POINT_copy(p, tmp.get()), where.c_str(), "EC_POINT_copy");
}

EcPointPtr Encryptor::newPoint() const
{
  // Created on the configuration's group because OpenSSL's point operations need their points to
  // belong to the group they are given; the result can serve as the target of deserializePoint.
  EcPointPtr pt(EC_POINT_new(config.getEcGroup()));
  if (!pt)
    openSslFailure("Encryptor::newPoint", "EC_POINT_new");
  return pt;
}

Hash256 Encryptor::sha256(const std::string& text)
{
  Hash256 h{};
  if (!digestSha256(text.data(), text.size(), h.bytes.data()))
    throw std::runtime_error("Error calculating sha256");
  return h;
}

} // namespace er
} // namespace kestrova
