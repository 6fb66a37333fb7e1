#include "rlwe/Evaluator.h"

#include "rlwe/GaloisTool.h"
#include "rlwe/HybridKeySwitch.h"
#include "rlwe/NTTKernels.h"
#include "rlwe/Parallel.h"
#include "rlwe/RnsTool.h"
#include "rlwe/Scratch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kestrova::rlwe {

bool areClose(double a, double b)
{
  double m = std::max(std::fabs(a), std::max(std::fabs(b), 1.0));
  return std::fabs(a - b) < 0x1p-52 * m;
}

Evaluator::Evaluator(const Context& context) : context_(context) {}

Evaluator::Evaluator(const Context& context, std::uint64_t plainModulus) : context_(context), plainModulus_(plainModulus)
{
  if (plainModulus != 0 && !context.is_hybrid())
    throw std::invalid_argument("a plaintext modulus needs a context with hybrid key switching");
}

namespace {

// The rows of an element-wise operation: on several threads when they are long enough to be worth a team
// (each row is a few passes over memory).
template <class Body>
void elementRows(std::size_t count, std::size_t n, Body&& body)
{
  if (n >= 4096)
    detail::parallelRows(count, body);
  else
    for (std::size_t i = 0; i < count; ++i)
      body(i);
}

// The out-of-place form of an in-place operation: applies it to a copy of src
// and only then replaces destination, which may be src or another operand.
template <class InPlace>
void inCopy(Ciphertext& destination, const Ciphertext& src, InPlace inPlace)
{
  Ciphertext c = src;
  inPlace(c);
  destination = std::move(c);
}

// The context data of parmsId, a level not above from's.
std::shared_ptr<const ContextData> lowerTarget(const Context& context, const parms_id_type& parmsId,
                                               const ContextData& from)
{
  auto target = context.get_context_data(parmsId);
  if (!target)
    throw std::invalid_argument("parms_id is not valid for encryption parameters");
  if (target->chain_index() > from.chain_index())
    throw std::invalid_argument("cannot switch to higher level modulus");
  return target;
}

// The data level below cd, which must be a data level with one below it.
const ContextData& nextLevel(const Context& context, const ContextData& cd)
{
  const ContextData* next = cd.next_context_data();
  if (!next || cd.chain_index() > context.first_context_data()->chain_index())
    throw std::invalid_argument("end of modulus switching chain reached");
  return *next;
}

// The context data of a plaintext in NTT form whose size matches its level.
std::shared_ptr<const ContextData> checkNttPlain(const Context& context, const Plaintext& plain)
{
  if (!plain.is_ntt_form())
    throw std::invalid_argument("plain is not in NTT form");
  auto cd = context.get_data_context_data(plain.parms_id());
  if (!cd || plain.coeff_count() != cd->coeff_modulus_size() * cd->poly_modulus_degree())
    throw std::invalid_argument("plain is not valid for encryption parameters");
  return cd;
}

} // namespace

std::shared_ptr<const ContextData> Evaluator::checkCiphertext(const Ciphertext& c, const char* name) const
{
  auto cd = context_.get_data_context_data(c.parms_id());
  if (!cd || c.size() < 2 || c.poly_modulus_degree() != cd->poly_modulus_degree() ||
      c.coeff_modulus_size() != cd->coeff_modulus_size() ||
      c.data_size() != c.size() * cd->coeff_modulus_size() * cd->poly_modulus_degree())
    throw std::invalid_argument(std::string(name) + " is not valid for encryption parameters");
  return cd;
}

std::shared_ptr<const ContextData> Evaluator::checkPair(const Ciphertext& a, const Ciphertext& b,
                                                       bool sameScale) const
{
  auto cd = checkCiphertext(a, "encrypted1");
  checkCiphertext(b, "encrypted2");
  if (a.parms_id() != b.parms_id())
    throw std::invalid_argument("encrypted1 and encrypted2 parameter mismatch");
  if (a.is_ntt_form() != b.is_ntt_form())
    throw std::invalid_argument("NTT form mismatch");
  if (sameScale && !areClose(a.scale(), b.scale()))
    throw std::invalid_argument("scale mismatch");
  return cd;
}

std::shared_ptr<const ContextData> Evaluator::checkPlain(const Ciphertext& c, const Plaintext& p,
                                                       const char* mismatch) const
{
  auto cd = checkCiphertext(c, "encrypted");
  // Both operands must be in NTT form; a plaintext in coefficient form is refused as such, not as a
  // plaintext of another level.
  if (!c.is_ntt_form() || !p.is_ntt_form())
    throw std::invalid_argument("NTT form mismatch");
  if (c.parms_id() != p.parms_id())
    throw std::invalid_argument(mismatch);
  if (p.coeff_count() != cd->coeff_modulus_size() * cd->poly_modulus_degree())
    throw std::invalid_argument("plain is not valid for encryption parameters");
  return cd;
}

void Evaluator::checkScaleBound(double scale, const ContextData& cd) const
{
  if (!(scale > 0) || !std::isfinite(scale) ||
      static_cast<int>(std::floor(std::log2(scale))) >= cd.total_coeff_modulus_bit_count())
    throw std::invalid_argument("scale out of bounds");
}

void Evaluator::negate_inplace(Ciphertext& encrypted) const
{
  auto cd = checkCiphertext(encrypted, "encrypted");
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = cd->coeff_modulus_size();
  elementRows(encrypted.size() * L, n, [&](std::size_t item) {
    const std::size_t j = item % L;
    detail::negateRow(encrypted.data(item / L) + j * n, n, cd->coeff_modulus()[j].value());
  });
}

void Evaluator::negate(const Ciphertext& encrypted, Ciphertext& destination) const
{
  inCopy(destination, encrypted, [&](Ciphertext& c) { negate_inplace(c); });
}

namespace {

void addOrSub(Ciphertext& a, const Ciphertext& b, const ContextData& cd, bool subtract)
{
  const std::size_t n = cd.poly_modulus_degree();
  const std::size_t L = cd.coeff_modulus_size();
  const std::size_t sa = a.size(), sb = b.size();
  if (&a == &b) {
    // x + x or x - x on the same object.
    for (std::size_t k = 0; k < sa; ++k) {
      for (std::size_t j = 0; j < L; ++j) {
        std::uint64_t* row = a.data(k) + j * n;
        if (subtract)
          std::fill(row, row + n, 0);
        else
          detail::addRow(row, row, n, cd.coeff_modulus()[j].value());
      }
    }
    return;
  }
  if (sb > sa)
    a.resize(sb);
  elementRows(sb * L, n, [&](std::size_t item) {
    const std::size_t k = item / L, j = item % L;
    const std::uint64_t q = cd.coeff_modulus()[j].value();
    if (subtract)
      detail::subRow(a.data(k) + j * n, b.data(k) + j * n, n, q);
    else
      detail::addRow(a.data(k) + j * n, b.data(k) + j * n, n, q);
  });
}

// Adds or subtracts a plaintext (checked against the ciphertext already) to the
// first polynomial; the scales must match.
void addOrSubPlain(Ciphertext& encrypted, const Plaintext& plain, const ContextData& cd, bool subtract)
{
  if (!areClose(encrypted.scale(), plain.scale()))
    throw std::invalid_argument("scale mismatch");
  const std::size_t n = cd.poly_modulus_degree();
  for (std::size_t j = 0; j < cd.coeff_modulus_size(); ++j) {
    const std::uint64_t q = cd.coeff_modulus()[j].value();
    if (subtract)
      detail::subRow(encrypted.data(0) + j * n, plain.data() + j * n, n, q);
    else
      detail::addRow(encrypted.data(0) + j * n, plain.data() + j * n, n, q);
  }
}

} // namespace

void Evaluator::add_inplace(Ciphertext& encrypted1, const Ciphertext& encrypted2) const
{
  auto cd = checkPair(encrypted1, encrypted2, true);
  addOrSub(encrypted1, encrypted2, *cd, false);
}

void Evaluator::add(const Ciphertext& encrypted1, const Ciphertext& encrypted2, Ciphertext& destination) const
{
  addOrSubInto(encrypted1, encrypted2, false, destination);
}

void Evaluator::sub_inplace(Ciphertext& encrypted1, const Ciphertext& encrypted2) const
{
  auto cd = checkPair(encrypted1, encrypted2, true);
  addOrSub(encrypted1, encrypted2, *cd, true);
}

void Evaluator::sub(const Ciphertext& encrypted1, const Ciphertext& encrypted2, Ciphertext& destination) const
{
  addOrSubInto(encrypted1, encrypted2, true, destination);
}

void Evaluator::addOrSubInto(const Ciphertext& a, const Ciphertext& b, bool subtract, Ciphertext& destination) const
{
  if (&destination == &a || &destination == &b) {
    inCopy(destination, a, [&](Ciphertext& c) {
      if (subtract)
        sub_inplace(c, b);
      else
        add_inplace(c, b);
    });
    return;
  }
  // The sums written straight into destination (no copy of the first operand first), once the checks have
  // passed; a polynomial only one operand has is copied (negated when subtracted), as the in-place forms give it.
  auto cd = checkPair(a, b, true);
  const std::size_t n = cd->poly_modulus_degree(), L = cd->coeff_modulus_size();
  const std::size_t sa = a.size(), sb = b.size(), size = std::max(sa, sb);
  destination.resize_for_overwrite(context_, a.parms_id(), size);
  destination.scale() = a.scale();
  destination.is_ntt_form() = a.is_ntt_form();
  elementRows(size * L, n, [&](std::size_t item) {
    const std::size_t k = item / L, j = item % L;
    const std::uint64_t q = cd->coeff_modulus()[j].value();
    std::uint64_t* out = destination.data(k) + j * n;
    const std::uint64_t* ra = k < sa ? a.data(k) + j * n : nullptr;
    const std::uint64_t* rb = k < sb ? b.data(k) + j * n : nullptr;
    if (ra && rb) {
      if (subtract)
        detail::subRow(ra, rb, n, q, out);
      else
        detail::addRow(ra, rb, n, q, out);
    } else {
      const std::uint64_t* only = ra ? ra : rb;
      std::copy(only, only + n, out);
      if (!ra && subtract)
        detail::negateRow(out, n, q);
    }
  });
}

void Evaluator::add_plain_inplace(Ciphertext& encrypted, const Plaintext& plain) const
{
  auto cd = checkPlain(encrypted, plain);
  addOrSubPlain(encrypted, plain, *cd, false);
}

void Evaluator::add_plain(const Ciphertext& encrypted, const Plaintext& plain, Ciphertext& destination) const
{
  inCopy(destination, encrypted, [&](Ciphertext& c) { add_plain_inplace(c, plain); });
}

void Evaluator::sub_plain_inplace(Ciphertext& encrypted, const Plaintext& plain) const
{
  auto cd = checkPlain(encrypted, plain);
  addOrSubPlain(encrypted, plain, *cd, true);
}

void Evaluator::sub_plain(const Ciphertext& encrypted, const Plaintext& plain, Ciphertext& destination) const
{
  inCopy(destination, encrypted, [&](Ciphertext& c) { sub_plain_inplace(c, plain); });
}

void Evaluator::multiply_inplace(Ciphertext& encrypted1, const Ciphertext& encrypted2) const
{
  Ciphertext r;
  product(encrypted1, encrypted2, r);
  encrypted1 = std::move(r);
}

void Evaluator::product(const Ciphertext& encrypted1, const Ciphertext& encrypted2, Ciphertext& r) const
{
  auto cd = checkPair(encrypted1, encrypted2, false);
  if (!encrypted1.is_ntt_form())
    throw std::invalid_argument("encrypted1 must be in NTT form");
  const double newScale = encrypted1.scale() * encrypted2.scale();
  checkScaleBound(newScale, *cd);
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = cd->coeff_modulus_size();
  const std::size_t s1 = encrypted1.size(), s2 = encrypted2.size();
  const std::size_t sr = s1 + s2 - 1;
  if (sr > Ciphertext::kSizeMax)
    throw std::invalid_argument("result ciphertext size is too large");
  const auto& mods = cd->coeff_modulus();
  if (s1 == 2 && s2 == 2) {
    // (a0, a1) * (b0, b1) = (a0 b0, a0 b1 + a1 b0, a1 b1); b may alias a. Every word of r is written, so
    // its storage is reused as it stands (no zero-fill).
    r.resize_for_overwrite(context_, encrypted1.parms_id(), 3);
    r.is_ntt_form() = true;
    elementRows(L, n, [&](std::size_t j) {
      const std::size_t o = j * n;
      const Modulus& q = mods[j];
      const std::uint64_t *a0 = encrypted1.data(0) + o, *a1 = encrypted1.data(1) + o;
      const std::uint64_t *b0 = encrypted2.data(0) + o, *b1 = encrypted2.data(1) + o;
      std::uint64_t *r0 = r.data(0) + o, *r1 = r.data(1) + o, *r2 = r.data(2) + o;
      if (n % 8 == 0 && detail::useIfmaFor(q.value())) {
        detail::tensorRowIfma(a0, a1, b0, b1, n, q.value(), r0, r1, r2);
        return;
      }
      if (n % 4 == 0 && q.bit_count() <= 50 && detail::useAvx2()) {
        detail::tensorRowAvx2(a0, a1, b0, b1, n, q.value(), r0, r1, r2);
        return;
      }
      if (n % 8 == 0 && q.bit_count() <= 61 && detail::useIfmaWide()) {
        detail::tensorRow64Ifma(a0, a1, b0, b1, n, q.value(), r0, r1, r2);
        return;
      }
      if (n % 8 == 0 && q.bit_count() <= 61 && detail::useAvx512()) {
        detail::tensorRow64Avx512(a0, a1, b0, b1, n, q.value(), r0, r1, r2);
        return;
      }
      const std::uint64_t qr0 = q.ratio0(), qr1 = q.ratio1(), qv = q.value();
      for (std::size_t i = 0; i < n; ++i) {
        r0[i] = barrett128(static_cast<u128>(a0[i]) * b0[i], qr0, qr1, qv);
        r1[i] = barrett128(static_cast<u128>(a0[i]) * b1[i] + static_cast<u128>(a1[i]) * b0[i], qr0, qr1, qv);
        r2[i] = barrett128(static_cast<u128>(a1[i]) * b1[i], qr0, qr1, qv);
      }
    });
    r.scale() = newScale;
    return;
  }
  r.resize(context_, encrypted1.parms_id(), sr);
  r.is_ntt_form() = true;
  std::fill(r.data(), r.data() + sr * L * n, std::uint64_t(0)); // the sums below accumulate into r
  elementRows(L, n, [&](std::size_t j) {
    for (std::size_t a = 0; a < s1; ++a) {
      for (std::size_t b = 0; b < s2; ++b)
        detail::mulAddRow(encrypted1.data(a) + j * n, encrypted2.data(b) + j * n, n, mods[j], r.data(a + b) + j * n);
    }
  });
  r.scale() = newScale;
}

void Evaluator::multiply(const Ciphertext& encrypted1, const Ciphertext& encrypted2, Ciphertext& destination) const
{
  // No copy of encrypted1 first: the product is written straight into destination (whose storage is
  // reused) unless it is one of the factors, and built apart then.
  if (&destination != &encrypted1 && &destination != &encrypted2) {
    product(encrypted1, encrypted2, destination);
    return;
  }
  Ciphertext r;
  product(encrypted1, encrypted2, r);
  destination = std::move(r);
}

void Evaluator::square_inplace(Ciphertext& encrypted) const
{
  multiply_inplace(encrypted, encrypted);
}

void Evaluator::square(const Ciphertext& encrypted, Ciphertext& destination) const
{
  inCopy(destination, encrypted, [&](Ciphertext& c) { square_inplace(c); });
}

void Evaluator::multiply_plain_inplace(Ciphertext& encrypted, const Plaintext& plain) const
{
  auto cd = checkPlain(encrypted, plain, "encrypted_ntt and plain_ntt parameter mismatch");
  const double newScale = encrypted.scale() * plain.scale();
  checkScaleBound(newScale, *cd);
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = cd->coeff_modulus_size();
  elementRows(encrypted.size() * L, n, [&](std::size_t item) {
    const std::size_t j = item % L;
    std::uint64_t* row = encrypted.data(item / L) + j * n;
    detail::mulRow(row, plain.data() + j * n, n, cd->coeff_modulus()[j], row);
  });
  encrypted.scale() = newScale;
}

void Evaluator::multiply_plain(const Ciphertext& encrypted, const Plaintext& plain, Ciphertext& destination) const
{
  if (&destination == &encrypted) {
    multiply_plain_inplace(destination, plain);
    return;
  }
  // The products written straight into destination (no copy of encrypted first), whose storage is reused
  // when it has the size already; it changes only once every check has passed.
  auto cd = checkPlain(encrypted, plain, "encrypted_ntt and plain_ntt parameter mismatch");
  const double newScale = encrypted.scale() * plain.scale();
  checkScaleBound(newScale, *cd);
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = cd->coeff_modulus_size();
  destination.resize_for_overwrite(context_, encrypted.parms_id(), encrypted.size());
  destination.is_ntt_form() = true;
  destination.scale() = newScale;
  elementRows(encrypted.size() * L, n, [&](std::size_t item) {
    const std::size_t k = item / L, j = item % L;
    detail::mulRow(encrypted.data(k) + j * n, plain.data() + j * n, n, cd->coeff_modulus()[j],
                   destination.data(k) + j * n);
  });
}

namespace {

constexpr std::size_t kCountedPrimes = 256;
// The largest shared decomposition of hoisted rotations (256 MiB, what the scratch buffers of a thread keep).
constexpr std::size_t kMaxDecompositionWords = std::size_t(32) << 20;
std::atomic<bool> gCounting{false};
std::array<std::atomic<std::uint64_t>, kCountedPrimes + 1> gKeySwitches{};

// divideRoundByLastNtt of several polynomials: rows 0 .. count-1 of each divided by its row count (the
// last prime, of lastTables) with rounding. On several threads each polynomial's rows are split into
// chunks, and every chunk reads its own copy of the last row (so the last rows are left unchanged there,
// and changed on one thread: callers drop them). With outs, polynomial p's quotient goes to outs[p] (count rows)
// plus bases[p] where bases and bases[p] are given (see divideRoundByLastNtt), and polys are only read.
void divideRoundByLast(std::uint64_t* const* polys, std::size_t polyCount, std::size_t count, std::size_t n,
                       const NTTTables* tables, const NTTTables& lastTables, const MulModOperand* invLast,
                       const std::uint64_t* const* bases = nullptr, std::uint64_t* const* outs = nullptr)
{
  auto baseAt = [&](std::size_t p, std::size_t row) -> const std::uint64_t* {
    return bases && bases[p] ? bases[p] + row * n : nullptr;
  };
  auto outAt = [&](std::size_t p, std::size_t row) { return (outs ? outs[p] : polys[p]) + row * n; };
  static detail::LoopCost cost{0};
  detail::RowTeam team(polyCount * count, cost);
  const int threads = team.threads();
  if (threads <= 1) {
    detail::Scratch lastBuf(outs ? n : 0);
    for (std::size_t p = 0; p < polyCount; ++p) {
      std::uint64_t* last = polys[p] + count * n;
      if (outs) {
        std::copy(last, last + n, lastBuf.data());
        last = lastBuf.data();
      }
      detail::divideRoundByLastNtt(polys[p], count, n, tables, last, lastTables, invLast, baseAt(p, 0), outAt(p, 0));
    }
    return;
  }
  // Each chunk repeats the inverse transform of the last row: as few chunks as keep every thread busy.
  const std::size_t perPoly =
      std::min(count, (static_cast<std::size_t>(threads) + polyCount - 1) / polyCount);
  team.run(polyCount * perPoly, [&](std::size_t item) {
    const std::size_t p = item / perPoly, chunk = item % perPoly;
    const std::size_t begin = count * chunk / perPoly, end = count * (chunk + 1) / perPoly;
    if (begin == end)
      return;
    detail::Scratch lastBuf(n);
    const std::uint64_t* last = polys[p] + count * n;
    std::copy(last, last + n, lastBuf.data());
    detail::divideRoundByLastNtt(polys[p] + begin * n, end - begin, n, tables + begin, lastBuf.data(), lastTables,
                                 invLast + begin, baseAt(p, begin), outAt(p, begin));
  });
}

} // namespace

namespace {

// Refuses a switching key that the context's key switch cannot use, before anything is written.
void checkSwitchKey(const Context& context, std::uint64_t plainModulus, const std::vector<PublicKey>& key)
{
  if (!context.using_keyswitching())
    throw std::logic_error("keyswitching is not supported by the context");
  auto kd = context.key_context_data();
  const bool hybrid = context.is_hybrid() && (plainModulus != 0 || !detail::hybridIsClassic(context));
  const std::size_t expected = hybrid ? context.digit_ranges().size() : kd->coeff_modulus_size() - 1;
  if (key.size() != expected)
    throw std::invalid_argument("key switching key is not valid for encryption parameters");
  for (const PublicKey& k : key) {
    if (k.data().parms_id() != kd->parms_id() || k.data().size() != 2)
      throw std::invalid_argument("key switching key is not valid for encryption parameters");
  }
}

} // namespace

void KeySwitchCounter::start()
{
  for (auto& c : gKeySwitches)
    c.store(0, std::memory_order_relaxed);
  gCounting.store(true, std::memory_order_release);
}

std::map<std::size_t, std::uint64_t> KeySwitchCounter::stop()
{
  gCounting.store(false, std::memory_order_release);
  std::map<std::size_t, std::uint64_t> counts;
  for (std::size_t i = 0; i <= kCountedPrimes; ++i) {
    const std::uint64_t c = gKeySwitches[i].load(std::memory_order_relaxed);
    if (c != 0)
      counts[i] = c;
  }
  return counts;
}

void KeySwitchCounter::record(std::size_t dataPrimes)
{
  if (gCounting.load(std::memory_order_relaxed))
    gKeySwitches[std::min(dataPrimes, kCountedPrimes)].fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The digits of key switching: rows 0 .. L-1 of target (NTT form) in coefficient form.
void coefficientDigits(const std::uint64_t* target, std::size_t L, std::size_t n, const std::vector<NTTTables>& tables,
                       std::uint64_t* digits)
{
  detail::parallelRows(L, [&](std::size_t j) {
    std::copy(target + j * n, target + (j + 1) * n, digits + j * n);
    inverse_ntt_negacyclic_harvey(digits + j * n, tables[j]);
  });
}

// A digit (words below qj, coefficient form) centred into (-qj/2, qj/2], reduced into the prime of tables and
// transformed, into out. Centred digits: uncentred ones have a large mean that the key's errors multiply into a
// structured (and much larger) noise.
void liftDigitNtt(const std::uint64_t* digit, std::uint64_t qj, const NTTTables& tables, std::uint64_t* out)
{
  const std::size_t n = tables.n();
  const Modulus& qr = tables.modulus();
  const std::uint64_t qv = qr.value(), r1 = qr.ratio1();
  if (n >= 16 && qr.bit_count() <= 50 && detail::useAvx2()) {
    detail::nttForwardDigitAvx2(out, tables, digit, qj);
    return;
  }
  const std::uint64_t halfJ = qj >> 1;
  const std::uint64_t qjModR = barrett64(qj, r1, qv);
  const bool vec64 = n % 8 == 0 && detail::useAvx512();
  if (vec64 && n >= 16 && static_cast<u128>(qj) <= 7 * static_cast<u128>(qv)) {
    // The lift made by the transform's first pass (the lifted words stay below 8 q_r).
    detail::nttForwardLiftedAvx512(out, tables, digit, halfJ, 0, qv - qjModR);
    return;
  }
  if (vec64 && qv >= (std::uint64_t(1) << 24) && qjModR != 0) {
    detail::centreLiftRowAvx512(digit, n, qj, qv, out);
  } else if (qj <= qv) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t dv = digit[i];
      const std::uint64_t v = dv > halfJ ? dv + qv - qjModR : dv;
      out[i] = v >= qv ? v - qv : v;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t dv = digit[i];
      const std::uint64_t red = barrett64(dv, r1, qv);
      const std::uint64_t adj = dv > halfJ ? qjModR : 0;
      out[i] = red >= adj ? red - adj : red + qv - adj;
    }
  }
  ntt_negacyclic_harvey(out, tables);
}

// One output row of the classic key switch, for the prime of tables (key row t): o0 = sum_j src_j k0_j and
// o1 = sum_j src_j k1_j mod q over the L digits, src_j digit j lifted into the row's prime in NTT form.
// digitRow(j, buffer) gives src_j (writing it into buffer, n words, when it has to be made); on the AVX2 rows
// addAvx2(acc, k0, k1) adds every digit's products to acc instead (k0[j], k1[j] digit j's key rows).
// Accumulators hold two words per coefficient: for primes below 2^50 the sums of the low and high 52-bit halves
// of the products (IFMA), otherwise the low and high 64-bit words. Reads no row of another output row, so the
// rows may run on several threads.
template <class DigitRow, class AddAvx2>
void keySwitchRow(const NTTTables& tables, std::size_t t, std::size_t L, const std::vector<PublicKey>& key,
                  std::uint64_t* o0, std::uint64_t* o1, DigitRow&& digitRow, AddAvx2&& addAvx2)
{
  const std::size_t n = tables.n();
  const Modulus& qr = tables.modulus();
  const std::uint64_t qv = qr.value();
  const bool vec = n % 8 == 0 && detail::useIfmaFor(qv);
  const bool vec64 = n % 8 == 0 && detail::useAvx512();
  auto k0Row = [&](std::size_t j) { return key[j].data().data(0) + t * n; };
  auto k1Row = [&](std::size_t j) { return key[j].data().data(1) + t * n; };
  detail::Scratch accBuf(5 * n);
  std::uint64_t* l0 = accBuf.data();
  std::uint64_t* h0 = l0 + n;
  std::uint64_t* l1 = h0 + n;
  std::uint64_t* h1 = l1 + n;
  std::uint64_t* tmp = h1 + n;
  if (n >= 16 && qr.bit_count() <= 50 && detail::useAvx2()) {
    // AVX2 (at every level from 1 up, IFMA included): sums kept as doubles, reduced once at the end. It beats
    // the IFMA kernels below, which make a separate pass over memory for the lift, every stage pair and the sums.
    detail::KeySwitchRowAvx2 acc(tables, reinterpret_cast<double*>(l0), reinterpret_cast<double*>(l1));
    std::vector<const std::uint64_t*> kb(L), ka(L);
    for (std::size_t j = 0; j < L; ++j) {
      kb[j] = k0Row(j);
      ka[j] = k1Row(j);
    }
    addAvx2(acc, kb, ka);
    acc.finish(o0, o1);
    return;
  }
  if (vec64 && !vec && n >= 16 && L < 4096 && static_cast<u128>(L) <= ~u128(0) / (static_cast<u128>(qv) * qv)) {
    // 64-bit lanes (primes of 2^50 and above, or AVX-512 without IFMA): every digit row first, then both sums
    // over the digits formed in registers and reduced in one pass.
    detail::Scratch digitsNttBuf(L * n);
    std::vector<const std::uint64_t*> srcs(L), kb(L), ka(L);
    for (std::size_t j = 0; j < L; ++j) {
      kb[j] = k0Row(j);
      ka[j] = k1Row(j);
      srcs[j] = digitRow(j, digitsNttBuf.data() + j * n);
    }
    detail::macCombineRows64Avx512(srcs.data(), kb.data(), ka.data(), L, n, qv, o0, o1);
    return;
  }
  std::fill(l0, l0 + 4 * n, 0);
  for (std::size_t j = 0; j < L; ++j) {
    const std::uint64_t* src = digitRow(j, tmp);
    const std::uint64_t* kbr = k0Row(j);
    const std::uint64_t* kar = k1Row(j);
    if (vec) {
      detail::macRowIfma(src, kbr, kar, n, l0, h0, l1, h1);
    } else if (vec64) {
      detail::macRow64Avx512(src, kbr, kar, n, l0, h0, l1, h1);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        u128 p0 = static_cast<u128>(src[i]) * kbr[i] + l0[i];
        u128 p1 = static_cast<u128>(src[i]) * kar[i] + l1[i];
        l0[i] = static_cast<std::uint64_t>(p0);
        h0[i] += static_cast<std::uint64_t>(p0 >> 64);
        l1[i] = static_cast<std::uint64_t>(p1);
        h1[i] += static_cast<std::uint64_t>(p1 >> 64);
      }
    }
  }
  const std::uint64_t qr0 = qr.ratio0(), qr1 = qr.ratio1();
  if (vec && qv >= (std::uint64_t(1) << 24)) {
    detail::combineRowIfma(l0, h0, n, qv, o0);
    detail::combineRowIfma(l1, h1, n, qv, o1);
  } else if (vec) {
    // value = hi * 2^52 + lo, with hi < 2^56 and lo < 2^58.
    const std::uint64_t c52 = qr.reduce(std::uint64_t(1) << 52);
    for (std::size_t i = 0; i < n; ++i) {
      o0[i] = barrett128(static_cast<u128>(h0[i]) * c52 + l0[i], qr0, qr1, qv);
      o1[i] = barrett128(static_cast<u128>(h1[i]) * c52 + l1[i], qr0, qr1, qv);
    }
  } else if (vec64 && qv >= (std::uint64_t(1) << 24)) {
    detail::combineRow64Avx512(l0, h0, n, qv, o0);
    detail::combineRow64Avx512(l1, h1, n, qv, o1);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      o0[i] = barrett128((static_cast<u128>(h0[i]) << 64) | l0[i], qr0, qr1, qv);
      o1[i] = barrett128((static_cast<u128>(h1[i]) << 64) | l1[i], qr0, qr1, qv);
    }
  }
}

// The classic key switch's division of both sums (rows 0 .. L of rows0 and rows1, the last one the special
// prime's) by the special prime, written to polynomials 0 and 1 of encrypted as base + them.
void divideAndAdd(const Context& context, Ciphertext& encrypted, const detail::SwitchBase& base, std::uint64_t* rows0,
                  std::uint64_t* rows1, std::size_t L, std::size_t n)
{
  const std::vector<NTTTables>& tables = context.ntt_tables();
  std::uint64_t* const polys[2] = {rows0, rows1};
  std::uint64_t* const outs[2] = {encrypted.data(0), encrypted.data(1)};
  divideRoundByLast(polys, 2, L, n, tables.data(), tables.back(), context.inv_special_prime().data(), base.poly, outs);
}

} // namespace

void Evaluator::switchKeyInplace(Ciphertext& encrypted, const detail::SwitchBase& base, const std::uint64_t* target,
                                 const ContextData& cd, const std::vector<PublicKey>& key) const
{
  KeySwitchCounter::record(cd.coeff_modulus_size());
  checkSwitchKey(context_, plainModulus_, key);
  // Hybrid digits of one prime each with one special prime are the classic decomposition: same keys,
  // same result, and the classic path has the fused vector kernels.
  if (usesHybridSwitch()) {
    detail::hybridSwitchKeyInplace(context_, encrypted, base, target, cd, key, plainModulus_);
    return;
  }
  const std::size_t n = cd.poly_modulus_degree();
  const std::size_t L = cd.coeff_modulus_size();
  const std::size_t K = context_.key_context_data()->coeff_modulus_size();
  const std::vector<NTTTables>& tables = context_.ntt_tables();
  const std::size_t R = L + 1;

  // The digits: component j of the target in coefficient form (one inverse NTT each).
  detail::Scratch digitsBuf(L * n);
  std::uint64_t* digits = digitsBuf.data();
  coefficientDigits(target, L, n, tables, digits);

  // One output row at a time (keeps its accumulators in cache): for every digit, lift it into the row's
  // prime, NTT, and accumulate the products with the key. The rows run on several threads outside a parallel
  // region, each thread with its own accumulators.
  detail::Scratch rowsBuf(2 * R * n);
  std::uint64_t* rows0 = rowsBuf.data();
  std::uint64_t* rows1 = rows0 + R * n;
  detail::parallelRows(R, [&](std::size_t r) {
    const std::size_t t = r < L ? r : K - 1;
    auto digitRow = [&](std::size_t j, std::uint64_t* buffer) -> const std::uint64_t* {
      if (r == j)
        return target + j * n;
      liftDigitNtt(digits + j * n, tables[j].modulus().value(), tables[t], buffer);
      return buffer;
    };
    auto addAvx2 = [&](detail::KeySwitchRowAvx2& acc, const std::vector<const std::uint64_t*>& k0,
                       const std::vector<const std::uint64_t*>& k1) {
      for (std::size_t j = 0; j < L; ++j) {
        if (r == j)
          acc.addNtt(target + j * n, k0[j], k1[j]);
        else
          acc.addDigit(digits + j * n, tables[j].modulus().value(), k0[j], k1[j]);
      }
    };
    keySwitchRow(tables[t], t, L, key, rows0 + r * n, rows1 + r * n, digitRow, addAvx2);
  });
  divideAndAdd(context_, encrypted, base, rows0, rows1, L, n);
}

bool Evaluator::usesHybridSwitch() const
{
  return context_.is_hybrid() && (plainModulus_ != 0 || !detail::hybridIsClassic(context_));
}

void Evaluator::apply_galois_hoisted(const Ciphertext& encrypted, const std::vector<std::uint32_t>& galoisElts,
                                     const GaloisKeys& galoisKeys, std::vector<Ciphertext>& destinations) const
{
  // Every check (of the ciphertext, each element and its key) before anything is written.
  std::shared_ptr<const ContextData> cd = checkCiphertext(encrypted, "encrypted");
  std::vector<const std::vector<PublicKey>*> keys;
  for (std::uint32_t elt : galoisElts) {
    checkGaloisOperands(encrypted, elt, galoisKeys);
    keys.push_back(&galoisKeys.key(elt));
    checkSwitchKey(context_, plainModulus_, *keys.back());
  }
  // encrypted may be one of the destinations: read from a copy then.
  Ciphertext copy;
  const Ciphertext* in = &encrypted;
  for (const Ciphertext& d : destinations) {
    if (&d == &encrypted) {
      copy = encrypted;
      in = &copy;
    }
  }
  destinations.resize(galoisElts.size());
  if (galoisElts.empty())
    return;
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = cd->coeff_modulus_size();
  const bool hybrid = usesHybridSwitch();
  const std::size_t decompositionWords =
    (hybrid ? context_.digit_ranges().size() : L) * (L + context_.special_prime_count()) * n;
  if (decompositionWords > kMaxDecompositionWords) {
    // A decomposition larger than a thread's scratch buffers keep: one key switch each.
    for (std::size_t i = 0; i < galoisElts.size(); ++i)
      apply_galois(*in, galoisElts[i], galoisKeys, destinations[i]);
    return;
  }
  const std::uint64_t* c1 = in->data(1);
  auto permuteC0 = [&](std::size_t i, const std::vector<std::uint32_t>& perm) {
    Ciphertext& dest = destinations[i];
    dest.resize_for_overwrite(context_, in->parms_id(), 2); // c0 permuted here, c1 the switch
    dest.is_ntt_form() = true;
    dest.scale() = in->scale();
    detail::parallelRows(L, [&](std::size_t j) {
      GaloisTool::apply_galois_ntt(in->data(0) + j * n, perm, n, dest.data(0) + j * n);
    });
  };
  // Polynomial 0 is the permuted c0 plus the switch's first result; polynomial 1 the second result alone.
  auto baseOf = [&](std::size_t i) { return detail::SwitchBase{{destinations[i].data(0), nullptr}}; };
  if (hybrid) {
    detail::HybridDecomposition decomposition(context_, c1, *cd, plainModulus_);
    for (std::size_t i = 0; i < galoisElts.size(); ++i) {
      KeySwitchCounter::record(L);
      auto perm = context_.galois_ntt_permutation(galoisElts[i]);
      permuteC0(i, *perm);
      decomposition.switchInto(destinations[i], baseOf(i), perm.get(), *keys[i]);
    }
    return;
  }
  // The digits of c1 lifted into every row's prime and transformed once: digit j's row r at (r L + j) n.
  const std::size_t K = context_.key_context_data()->coeff_modulus_size();
  const std::vector<NTTTables>& tables = context_.ntt_tables();
  const std::size_t R = L + 1;
  detail::Scratch liftedBuf(R * L * n);
  std::uint64_t* lifted = liftedBuf.data();
  {
    detail::Scratch digitsBuf(L * n);
    std::uint64_t* digits = digitsBuf.data();
    coefficientDigits(c1, L, n, tables, digits);
    detail::parallelRows(R * L, [&](std::size_t item) {
      const std::size_t r = item / L, j = item % L;
      std::uint64_t* out = lifted + item * n;
      if (r == j)
        std::copy(c1 + j * n, c1 + (j + 1) * n, out);
      else
        liftDigitNtt(digits + j * n, tables[j].modulus().value(), tables[r < L ? r : K - 1], out);
    });
  }
  detail::Scratch rowsBuf(2 * R * n);
  std::uint64_t* rows0 = rowsBuf.data();
  std::uint64_t* rows1 = rows0 + R * n;
  for (std::size_t i = 0; i < galoisElts.size(); ++i) {
    KeySwitchCounter::record(L);
    auto permPtr = context_.galois_ntt_permutation(galoisElts[i]);
    const std::vector<std::uint32_t>& perm = *permPtr;
    permuteC0(i, perm);
    // The automorphism is a permutation of the transformed words, and it commutes with the centred lift: each
    // lifted digit row permuted is the row of the permuted digit.
    detail::parallelRows(R, [&](std::size_t r) {
      const std::size_t t = r < L ? r : K - 1;
      auto digitRow = [&](std::size_t j, std::uint64_t* buffer) -> const std::uint64_t* {
        GaloisTool::apply_galois_ntt(lifted + (r * L + j) * n, perm, n, buffer);
        return buffer;
      };
      auto addAvx2 = [&](detail::KeySwitchRowAvx2& acc, const std::vector<const std::uint64_t*>& k0,
                         const std::vector<const std::uint64_t*>& k1) {
        for (std::size_t j = 0; j < L; ++j)
          acc.addNttPermuted(lifted + (r * L + j) * n, perm.data(), k0[j], k1[j]);
      };
      keySwitchRow(tables[t], t, L, *keys[i], rows0 + r * n, rows1 + r * n, digitRow, addAvx2);
    });
    divideAndAdd(context_, destinations[i], baseOf(i), rows0, rows1, L, n);
  }
}

void Evaluator::rotate_vector_hoisted(const Ciphertext& encrypted, const std::vector<int>& steps,
                                      const GaloisKeys& galoisKeys, std::vector<Ciphertext>& destinations) const
{
  checkCiphertext(encrypted, "encrypted");
  const std::size_t n = context_.poly_modulus_degree();
  const long slots = static_cast<long>(n / 2);
  // The steps with their own key share one decomposition; 0 is a copy; the others are composed one by one.
  std::vector<std::uint32_t> elts;
  std::vector<std::size_t> hoisted, composed, copies;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (std::labs(static_cast<long>(steps[i])) >= slots)
      throw std::invalid_argument("step count too large");
    if (steps[i] == 0) {
      copies.push_back(i);
      continue;
    }
    const std::uint32_t elt = GaloisTool::get_elt_from_step(steps[i], n);
    if (galoisKeys.has_key(elt)) {
      elts.push_back(elt);
      hoisted.push_back(i);
    } else {
      composed.push_back(i);
    }
  }
  std::vector<Ciphertext> out(steps.size());
  std::vector<Ciphertext> rotated;
  apply_galois_hoisted(encrypted, elts, galoisKeys, rotated);
  for (std::size_t k = 0; k < hoisted.size(); ++k)
    out[hoisted[k]] = std::move(rotated[k]);
  for (std::size_t i : composed)
    rotate_vector(encrypted, steps[i], galoisKeys, out[i]);
  for (std::size_t i : copies)
    out[i] = encrypted;
  destinations = std::move(out);
}

std::shared_ptr<const ContextData> Evaluator::checkRelinearize(const Ciphertext& encrypted,
                                                               const RelinKeys& relinKeys) const
{
  auto cd = checkCiphertext(encrypted, "encrypted");
  if (encrypted.size() == 2)
    return nullptr;
  if (encrypted.size() > 3 || !relinKeys.has_key(2))
    throw std::invalid_argument("not enough relinearization keys");
  if (relinKeys.parms_id() != context_.key_parms_id())
    throw std::invalid_argument("relin_keys is not valid for encryption parameters");
  if (!encrypted.is_ntt_form())
    throw std::invalid_argument("encrypted must be in NTT form");
  checkSwitchKey(context_, plainModulus_, relinKeys.key(2));
  return cd;
}

void Evaluator::relinearize_inplace(Ciphertext& encrypted, const RelinKeys& relinKeys) const
{
  auto cd = checkRelinearize(encrypted, relinKeys);
  if (!cd)
    return;
  // The switch reads c2 and writes c0 and c1 only: c2 is dropped afterwards, not copied first.
  switchKeyInplace(encrypted, detail::SwitchBase{{encrypted.data(0), encrypted.data(1)}}, encrypted.data(2), *cd,
                   relinKeys.key(2));
  encrypted.resize(2);
}

void Evaluator::switch_key_inplace(Ciphertext& encrypted, const std::vector<PublicKey>& key) const
{
  auto cd = checkCiphertext(encrypted, "encrypted");
  if (encrypted.size() != 2)
    throw std::invalid_argument("encrypted must have two polynomials to switch its key");
  if (!encrypted.is_ntt_form())
    throw std::invalid_argument("encrypted must be in NTT form");
  checkSwitchKey(context_, plainModulus_, key);
  detail::Scratch c1Buf(encrypted.poly_words());
  std::copy(encrypted.data(1), encrypted.data(1) + encrypted.poly_words(), c1Buf.data());
  switchKeyInplace(encrypted, detail::SwitchBase{{encrypted.data(0), nullptr}}, c1Buf.data(), *cd, key);
}

void Evaluator::relinearize(const Ciphertext& encrypted, const RelinKeys& relinKeys, Ciphertext& destination) const
{
  if (&destination == &encrypted) {
    relinearize_inplace(destination, relinKeys);
    return;
  }
  auto cd = checkRelinearize(encrypted, relinKeys);
  if (!cd) {
    destination = encrypted;
    return;
  }
  // c0 and c1 plus the switch of c2 written straight into destination (its storage reused; no copy of the
  // ciphertext), once every check has passed.
  destination.resize_for_overwrite(context_, encrypted.parms_id(), 2);
  destination.is_ntt_form() = true;
  destination.scale() = encrypted.scale();
  switchKeyInplace(destination, detail::SwitchBase{{encrypted.data(0), encrypted.data(1)}}, encrypted.data(2), *cd,
                   relinKeys.key(2));
}

std::shared_ptr<const ContextData> Evaluator::checkRescale(const Ciphertext& encrypted, const ContextData*& next) const
{
  auto cd = checkCiphertext(encrypted, "encrypted");
  next = &nextLevel(context_, *cd);
  if (!encrypted.is_ntt_form())
    throw std::invalid_argument("encrypted must be in NTT form");
  return cd;
}

void Evaluator::rescale_to_next_inplace(Ciphertext& encrypted) const
{
  if (encrypted.size() >= 2 && encrypted.poly_modulus_degree() >= 4096) {
    // The quotients into a new ciphertext (its storage from the freed blocks), which then takes this one's
    // place: the rows of the second and later polynomials need not move down by a row afterwards, a pass over
    // the ciphertext on one thread.
    Ciphertext out;
    rescale_to_next(encrypted, out);
    encrypted = std::move(out);
    return;
  }
  const ContextData* next = nullptr;
  auto cd = checkRescale(encrypted, next);
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = cd->coeff_modulus_size();
  const NTTTables* tables = cd->small_ntt_tables();
  std::vector<std::uint64_t*> polys(encrypted.size());
  for (std::size_t k = 0; k < encrypted.size(); ++k)
    polys[k] = encrypted.data(k);
  divideRoundByLast(polys.data(), polys.size(), L - 1, n, tables, tables[L - 1], cd->inv_last_coeff_mod().data());
  encrypted.drop_to_level(context_, next->parms_id());
  encrypted.scale() = encrypted.scale() / static_cast<double>(cd->coeff_modulus()[L - 1].value());
}

void Evaluator::rescale_to_next(const Ciphertext& encrypted, Ciphertext& destination) const
{
  if (&destination == &encrypted) {
    rescale_to_next_inplace(destination);
    return;
  }
  // The quotients written straight into destination at the next level (no copy of encrypted, no zero-fill),
  // once every check has passed.
  const ContextData* next = nullptr;
  auto cd = checkRescale(encrypted, next);
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = cd->coeff_modulus_size();
  const std::size_t size = encrypted.size();
  const NTTTables* tables = cd->small_ntt_tables();
  destination.resize_for_overwrite(context_, next->parms_id(), size);
  destination.is_ntt_form() = true;
  destination.scale() = encrypted.scale() / static_cast<double>(cd->coeff_modulus()[L - 1].value());
  std::vector<std::uint64_t*> polys(size), outs(size);
  for (std::size_t k = 0; k < size; ++k) {
    polys[k] = const_cast<std::uint64_t*>(encrypted.data(k)); // only read: the quotients go to outs
    outs[k] = destination.data(k);
  }
  divideRoundByLast(polys.data(), size, L - 1, n, tables, tables[L - 1], cd->inv_last_coeff_mod().data(), nullptr,
                    outs.data());
}

void Evaluator::rescale_to_inplace(Ciphertext& encrypted, const parms_id_type& parmsId) const
{
  auto cd = checkCiphertext(encrypted, "encrypted");
  lowerTarget(context_, parmsId, *cd);
  while (encrypted.parms_id() != parmsId)
    rescale_to_next_inplace(encrypted);
}

void Evaluator::dropLastPrime(Ciphertext& encrypted, const ContextData& cd) const
{
  encrypted.drop_to_level(context_, nextLevel(context_, cd).parms_id());
}

void Evaluator::mod_switch_to_next_inplace(Ciphertext& encrypted) const
{
  auto cd = checkCiphertext(encrypted, "encrypted");
  dropLastPrime(encrypted, *cd);
}

void Evaluator::mod_switch_to_next(const Ciphertext& encrypted, Ciphertext& destination) const
{
  inCopy(destination, encrypted, [&](Ciphertext& c) { mod_switch_to_next_inplace(c); });
}

std::shared_ptr<const ContextData> Evaluator::modSwitchTarget(const Ciphertext& encrypted,
                                                             const parms_id_type& parmsId) const
{
  auto cd = checkCiphertext(encrypted, "encrypted");
  auto target = lowerTarget(context_, parmsId, *cd);
  if (target->chain_index() == cd->chain_index())
    return nullptr;
  if (cd->chain_index() > context_.first_context_data()->chain_index())
    throw std::invalid_argument("encrypted is not valid for encryption parameters");
  return target;
}

void Evaluator::mod_switch_to_inplace(Ciphertext& encrypted, const parms_id_type& parmsId) const
{
  if (modSwitchTarget(encrypted, parmsId))
    encrypted.drop_to_level(context_, parmsId);
}

void Evaluator::mod_switch_to(const Ciphertext& encrypted, const parms_id_type& parmsId, Ciphertext& destination) const
{
  if (&destination == &encrypted) {
    mod_switch_to_inplace(destination, parmsId);
    return;
  }
  // The kept rows copied straight into destination (no copy of the dropped ones, no move afterwards).
  if (modSwitchTarget(encrypted, parmsId))
    destination.assign_at_level(context_, encrypted, parmsId);
  else
    destination = encrypted;
}

void Evaluator::mod_switch_to_next_inplace(Plaintext& plain) const
{
  auto cd = checkNttPlain(context_, plain);
  const ContextData* next = &nextLevel(context_, *cd);
  plain.resize(next->coeff_modulus_size() * next->poly_modulus_degree());
  plain.parms_id() = next->parms_id();
}

void Evaluator::mod_switch_to_inplace(Plaintext& plain, const parms_id_type& parmsId) const
{
  auto cd = checkNttPlain(context_, plain);
  auto target = lowerTarget(context_, parmsId, *cd);
  plain.resize(target->coeff_modulus_size() * target->poly_modulus_degree());
  plain.parms_id() = parmsId;
}

void Evaluator::mod_raise_inplace(Ciphertext& encrypted, const parms_id_type& parmsId, bool centred) const
{
  auto cd = checkCiphertext(encrypted, "encrypted");
  if (cd->chain_index() != 0)
    throw std::invalid_argument("encrypted must be at the lowest level to raise its modulus");
  if (!encrypted.is_ntt_form())
    throw std::invalid_argument("encrypted must be in NTT form");
  auto target = context_.get_context_data(parmsId);
  if (!target)
    throw std::invalid_argument("parms_id is not valid for encryption parameters");
  if (target->chain_index() > context_.first_context_data()->chain_index())
    throw std::invalid_argument("cannot raise the modulus to the key level");
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = target->coeff_modulus_size();
  const NTTTables* tables = target->small_ntt_tables();
  const std::uint64_t q0 = cd->coeff_modulus()[0].value();
  const std::size_t size = encrypted.size();
  Ciphertext r(context_, parmsId, size);
  std::vector<std::uint64_t> coeffs(size * n);
  for (std::size_t k = 0; k < size; ++k) {
    const std::uint64_t* src = encrypted.data(k);
    std::copy(src, src + n, coeffs.begin() + static_cast<std::ptrdiff_t>(k * n));
    inverse_ntt_negacyclic_harvey(coeffs.data() + k * n, tables[0]);
    std::copy(src, src + n, r.data(k));
  }
  detail::parallelRows(size * (L - 1), [&](std::size_t item) {
    const std::size_t k = item / (L - 1), j = 1 + item % (L - 1);
    const std::uint64_t* lifted = coeffs.data() + k * n;
    const Modulus& q = target->coeff_modulus()[j];
    std::uint64_t* row = r.data(k) + j * n;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t a = lifted[i];
      if (centred && a > q0 / 2) {
        std::uint64_t neg = q.reduce(q0 - a);
        row[i] = neg == 0 ? 0 : q.value() - neg;
      } else {
        row[i] = q.reduce(a);
      }
    }
    ntt_negacyclic_harvey(row, tables[j]);
  });
  r.scale() = encrypted.scale();
  r.is_ntt_form() = true;
  encrypted = std::move(r);
}

std::shared_ptr<const ContextData> Evaluator::checkGaloisOperands(const Ciphertext& encrypted, std::uint32_t galoisElt,
                                                               const GaloisKeys& galoisKeys) const
{
  auto cd = checkCiphertext(encrypted, "encrypted");
  if (!GaloisTool::is_valid_elt(galoisElt, cd->poly_modulus_degree()))
    throw std::invalid_argument("Galois element is not valid");
  if (encrypted.size() != 2)
    throw std::invalid_argument("encrypted size must be 2");
  if (!encrypted.is_ntt_form())
    throw std::invalid_argument("encrypted must be in NTT form");
  if (galoisKeys.parms_id() != context_.key_parms_id())
    throw std::invalid_argument("galois_keys is not valid for encryption parameters");
  return cd;
}

void Evaluator::apply_galois_inplace(Ciphertext& encrypted, std::uint32_t galoisElt, const GaloisKeys& galoisKeys) const
{
  auto cd = checkGaloisOperands(encrypted, galoisElt, galoisKeys);
  const std::size_t n = cd->poly_modulus_degree();
  const std::vector<PublicKey>& key = galoisKeys.key(galoisElt);
  checkSwitchKey(context_, plainModulus_, key);
  const std::size_t L = cd->coeff_modulus_size();
  auto permPtr = context_.galois_ntt_permutation(galoisElt);
  const std::vector<std::uint32_t>& perm = *permPtr;
  detail::Scratch c1Buf(L * n);
  std::uint64_t* c1 = c1Buf.data();
  detail::parallelRows(L, [&](std::size_t j) {
    detail::Scratch rowBuf(n);
    std::uint64_t* row = rowBuf.data();
    GaloisTool::apply_galois_ntt(encrypted.data(1) + j * n, perm, n, c1 + j * n);
    std::uint64_t* c0 = encrypted.data(0) + j * n;
    GaloisTool::apply_galois_ntt(c0, perm, n, row);
    std::copy(row, row + n, c0);
  });
  switchKeyInplace(encrypted, detail::SwitchBase{{encrypted.data(0), nullptr}}, c1, *cd, key);
}

void Evaluator::apply_galois(const Ciphertext& encrypted, std::uint32_t galoisElt, const GaloisKeys& galoisKeys,
                             Ciphertext& destination) const
{
  if (&destination == &encrypted) {
    apply_galois_inplace(destination, galoisElt, galoisKeys);
    return;
  }
  // The permuted rows written straight into destination (no copy of encrypted first), once every check of
  // the in-place form (and of the key) has passed.
  auto cd = checkGaloisOperands(encrypted, galoisElt, galoisKeys);
  const std::size_t n = cd->poly_modulus_degree();
  const std::vector<PublicKey>& key = galoisKeys.key(galoisElt);
  checkSwitchKey(context_, plainModulus_, key);
  const std::size_t L = cd->coeff_modulus_size();
  auto permPtr = context_.galois_ntt_permutation(galoisElt);
  const std::vector<std::uint32_t>& perm = *permPtr;
  detail::Scratch c1Buf(L * n);
  std::uint64_t* c1 = c1Buf.data();
  destination.resize_for_overwrite(context_, encrypted.parms_id(), 2); // c0 permuted here, c1 the switch
  destination.is_ntt_form() = true;
  destination.scale() = encrypted.scale();
  detail::parallelRows(L, [&](std::size_t j) {
    GaloisTool::apply_galois_ntt(encrypted.data(1) + j * n, perm, n, c1 + j * n);
    GaloisTool::apply_galois_ntt(encrypted.data(0) + j * n, perm, n, destination.data(0) + j * n);
  });
  switchKeyInplace(destination, detail::SwitchBase{{destination.data(0), nullptr}}, c1, *cd, key);
}

void Evaluator::rotate_vector_inplace(Ciphertext& encrypted, int steps, const GaloisKeys& galoisKeys) const
{
  checkCiphertext(encrypted, "encrypted");
  const std::size_t n = context_.poly_modulus_degree();
  const long slots = static_cast<long>(n / 2);
  if (std::labs(static_cast<long>(steps)) >= slots)
    throw std::invalid_argument("step count too large");
  if (steps == 0)
    return;
  std::uint32_t elt = GaloisTool::get_elt_from_step(steps, n);
  if (galoisKeys.has_key(elt)) {
    apply_galois_inplace(encrypted, elt, galoisKeys);
    return;
  }
  // Compose the rotation from signed powers of two that have keys.
  int k = steps > 0 ? steps : static_cast<int>(slots + steps);
  std::vector<int> terms = GaloisTool::decompose_step(k, n);
  std::vector<std::uint32_t> elts;
  for (int t : terms) {
    std::uint32_t e = GaloisTool::get_elt_from_step(t, n);
    if (!galoisKeys.has_key(e))
      throw std::invalid_argument("Galois key not present");
    elts.push_back(e);
  }
  if (elts.empty())
    throw std::invalid_argument("Galois key not present");
  Ciphertext c = encrypted;
  for (std::uint32_t e : elts)
    apply_galois_inplace(c, e, galoisKeys);
  encrypted = std::move(c);
}

void Evaluator::rotate_vector(const Ciphertext& encrypted, int steps, const GaloisKeys& galoisKeys,
                              Ciphertext& destination) const
{
  checkCiphertext(encrypted, "encrypted");
  const std::size_t n = context_.poly_modulus_degree();
  if (&destination != &encrypted && steps != 0 && std::labs(static_cast<long>(steps)) < static_cast<long>(n / 2)) {
    const std::uint32_t elt = GaloisTool::get_elt_from_step(steps, n);
    if (galoisKeys.has_key(elt)) {
      apply_galois(encrypted, elt, galoisKeys, destination);
      return;
    }
  }
  inCopy(destination, encrypted, [&](Ciphertext& c) { rotate_vector_inplace(c, steps, galoisKeys); });
}

void Evaluator::complex_conjugate_inplace(Ciphertext& encrypted, const GaloisKeys& galoisKeys) const
{
  apply_galois_inplace(encrypted, static_cast<std::uint32_t>(2 * context_.poly_modulus_degree() - 1), galoisKeys);
}

void Evaluator::complex_conjugate(const Ciphertext& encrypted, const GaloisKeys& galoisKeys,
                                  Ciphertext& destination) const
{
  apply_galois(encrypted, static_cast<std::uint32_t>(2 * context_.poly_modulus_degree() - 1), galoisKeys, destination);
}

void Evaluator::transform_to_ntt_inplace(Ciphertext& encrypted) const
{
  auto cd = checkCiphertext(encrypted, "encrypted");
  if (encrypted.is_ntt_form())
    throw std::invalid_argument("encrypted is already in NTT form");
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = cd->coeff_modulus_size();
  detail::parallelRows(encrypted.size() * L, [&](std::size_t item) {
    ntt_negacyclic_harvey(encrypted.data(item / L) + (item % L) * n, cd->small_ntt_tables()[item % L]);
  });
  encrypted.is_ntt_form() = true;
}

void Evaluator::transform_from_ntt_inplace(Ciphertext& encrypted) const
{
  auto cd = checkCiphertext(encrypted, "encrypted");
  if (!encrypted.is_ntt_form())
    throw std::invalid_argument("encrypted is not in NTT form");
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = cd->coeff_modulus_size();
  detail::parallelRows(encrypted.size() * L, [&](std::size_t item) {
    inverse_ntt_negacyclic_harvey(encrypted.data(item / L) + (item % L) * n, cd->small_ntt_tables()[item % L]);
  });
  encrypted.is_ntt_form() = false;
}

} // namespace kestrova::rlwe
