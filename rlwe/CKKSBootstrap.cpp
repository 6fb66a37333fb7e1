// CKKS bootstrapping of full slot vectors on the crypto context: the dense-to-sparse key switch, the
// modulus raise, the coefficients-to-slots transform, the modular reduction (a Chebyshev series of a
// scaled cosine and three double-angle steps, on the real and on the imaginary parts), and the
// slots-to-coefficients transform.
//
// Notation: N the ring dimension, n = N/2 the slots, zeta = exp(2 pi i / 2N). Slot k of a plaintext m(X)
// is m(zeta^(5^k)) / scale, so with U[k][j] = zeta^(5^k j) (k, j < n) the slots are
// U (m_lo + i m_hi) / scale, m_lo the coefficients below n and m_hi those above. U^-1 = U^H / n.
//
// U = F P with P the bit-reversal permutation and F the log2(n) butterfly stages of an FFT: splitting the
// coefficients into even and odd ones, slot k and slot k + n/2 are E_k +- zeta^(5^k) O_k with E and O the
// same transform at half the size. Coefficients to slots applies F^-1 only (the slots then hold the
// coefficients in bit-reversed order, which the slot-wise reduction does not mind) and slots to
// coefficients F; each is split into the levels of its level budget, a level being a few stages merged
// into one matrix of a few diagonals, applied with baby-step/giant-step rotations.

#include "rlwe/CKKSBootstrap.h"

#include "rlwe/GaloisTool.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/Parallel.h"
#include "rlwe/RandomGenerator.h"
#include "rlwe/RnsTool.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <utility>

namespace kestrova::rlwe::fhe {


namespace {

// The Hamming weight of the ephemeral sparse secret; a raised coefficient is m + q0 I with I the rounded
// sum of h + 1 values about uniform in [-1/2, 1/2] (standard deviation 1.66), |I| <= (h + 1) / 2.
constexpr std::size_t kSparseWeight = 32;
// The bound the modular reduction's input range assumes: |I| < kOverflowBound. 14.5 is 8.7 standard
// deviations: a coefficient passes it with probability about 2^-58. (The worst case 17 would cost the
// series of 32 coefficients 5 bits: its error on [-1, 1] is 2^-36 at 15, 2^-31 at 17.)
constexpr double kOverflowBound = 15.0;
// Double-angle steps after the series.
constexpr int kDoubleAngles = 3;
// Degree of the Chebyshev series: 32 coefficients, evaluated at depth 5.
constexpr std::uint32_t kSeriesDegree = 31;
// Levels of the modular reduction: 5 for the series, 3 double angles and 2 for the cubic correction.
constexpr std::uint32_t kReductionLevels = 10;
// Series coefficients below this are left out.
constexpr double kNegligible = 0x1p-45;
constexpr double kPi = 3.14159265358979323846;
// The message bits below q0 the modular reduction works with (a coefficient |y| <= 2^-b for values in
// [-1, 1], reached by a constant vector). Every bit less gains a bit against the noise (amplified by the
// 2^b) and costs about four against the sine's inversion: its cubic s + b s^3 (b fitted) leaves 2^-20 of
// the values at 6 bits, 2^-16 at 5 (Taylor's s + s^3 / 6 would leave 2^-17 and 2^-13). So 5 bits where
// the noise keeps fewer than kFineNoiseBits bits anyway, 6 where it keeps more.
constexpr int kMessageBits = 5;
constexpr double kFineNoiseBits = 17.5;

std::mutex& keyMapMutex()
{
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<const BootstrapKeys>>& keyMap()
{
  static std::map<std::string, std::shared_ptr<const BootstrapKeys>> m;
  return m;
}


std::uint32_t log2Exact(std::uint32_t n)
{
  std::uint32_t e = 0;
  while ((1u << e) < n)
    ++e;
  return e;
}

// v rotated left by s: entry k is v[(k + s) mod n].
std::vector<std::complex<double>> rotated(const std::vector<std::complex<double>>& v, long s)
{
  const long n = static_cast<long>(v.size());
  std::vector<std::complex<double>> r(v.size());
  const long t = ((s % n) + n) % n;
  for (long k = 0; k < n; ++k)
    r[static_cast<std::size_t>(k)] = v[static_cast<std::size_t>((k + t) % n)];
  return r;
}

// An offset mod n, signed in (-n/2, n/2].
long signedOffset(long off, long n)
{
  off = ((off % n) + n) % n;
  return off > n / 2 ? off - n : off;
}

// A matrix on the slots as diagonals by offset (in slots): M x = sum_d D_d (.) rot(x, d).
using Diagonals = std::map<long, std::vector<std::complex<double>>>;

// A applied after B: (A B)_(a+b) += A_a (.) rot(B_b, a).
Diagonals compose(const Diagonals& A, const Diagonals& B, long n)
{
  Diagonals C;
  for (const auto& [a, da] : A)
    for (const auto& [b, db] : B) {
      const std::vector<std::complex<double>> rb = rotated(db, a);
      auto& dc = C[signedOffset(a + b, n)];
      if (dc.empty())
        dc.assign(static_cast<std::size_t>(n), 0.0);
      for (long k = 0; k < n; ++k)
        dc[static_cast<std::size_t>(k)] += da[static_cast<std::size_t>(k)] * rb[static_cast<std::size_t>(k)];
    }
  return C;
}

// One butterfly stage of half-length h of F (or of F^-1): pairs (i, i + h) in blocks of 2h, twiddles
// w_k = zeta_4n^((5^k mod 8h) n / 2h) for the k-th pair of a block.
Diagonals butterflyStage(std::uint32_t n, std::uint32_t h, bool inverse)
{
  const long double pi = 3.141592653589793238462643383279502884L;
  const std::uint32_t L = 2 * h;
  const std::uint64_t M = 4 * static_cast<std::uint64_t>(n);
  std::vector<std::complex<double>> w(h);
  std::uint64_t g = 1; // 5^k mod 4L
  for (std::uint32_t k = 0; k < h; ++k) {
    const std::uint64_t e = g * (n / L) % M;
    const long double a = 2 * pi * static_cast<long double>(e) / static_cast<long double>(M);
    w[k] = {static_cast<double>(std::cos(a)), static_cast<double>(std::sin(a))};
    g = g * 5 % (4 * static_cast<std::uint64_t>(L));
  }
  const long nn = n;
  Diagonals D;
  auto& d0 = D[0];
  auto& dp = D[signedOffset(h, nn)];
  auto& dm = D[signedOffset(-static_cast<long>(h), nn)];
  // +h and -h coincide when h = n / 2: the two halves of a block then fill disjoint slots.
  d0.assign(n, 0.0);
  dp.assign(n, 0.0);
  dm.assign(n, 0.0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t k = i % L;
    if (k < h) { // out_i = x_i + w_k x_(i+h), or (x_i + x_(i+h)) / 2
      d0[i] = inverse ? 0.5 : 1.0;
      dp[i] = inverse ? std::complex<double>(0.5) : w[k];
    } else { // out_i = x_(i-h) - w x_i, or (x_(i-h) - x_i) / 2w
      const std::complex<double> wk = w[k - h];
      d0[i] = inverse ? -0.5 / wk : -wk;
      dm[i] = inverse ? 0.5 / wk : std::complex<double>(1.0);
    }
  }
  return D;
}

} // namespace

namespace bootstrapping {

std::vector<int> TransformLevel::rotations(std::uint32_t slots) const
{
  std::set<int> steps;
  const long n = slots;
  for (const auto& entry : diagonals) {
    const long j = entry.first;
    const long b = babyStep;
    const long g = (j >= 0 ? j : j - b + 1) / b, r = j - g * b;
    for (long s : {r * static_cast<long>(stride), g * b * static_cast<long>(stride)}) {
      const long t = ((s % n) + n) % n;
      if (t != 0)
        steps.insert(static_cast<int>(t));
    }
  }
  return {steps.begin(), steps.end()};
}

std::vector<TransformLevel> specialFftLevels(std::uint32_t slots, std::uint32_t levels, bool inverse,
                                             std::uint32_t babyStep)
{
  if (slots == 0 || (slots & (slots - 1)) != 0 || levels == 0)
    throw std::invalid_argument("specialFftLevels: the slot count must be a power of two and the levels positive");
  const std::uint32_t n = slots, stages = log2Exact(n);
  const long nn = n;
  // Stage s (0-based) has half-length 2^s; F applies them from s = 0 up, F^-1 from the top down.
  std::vector<TransformLevel> out(levels);
  std::uint32_t next = 0;
  for (std::uint32_t l = 0; l < levels; ++l) {
    const std::uint32_t count = stages / levels + (l < stages % levels ? 1 : 0);
    Diagonals D;
    D[0].assign(n, 1.0);
    std::uint32_t smallest = n;
    for (std::uint32_t i = 0; i < count; ++i, ++next) {
      const std::uint32_t s = inverse ? stages - 1 - next : next;
      smallest = std::min(smallest, 1u << s);
      D = compose(butterflyStage(n, 1u << s, inverse), D, nn);
    }
    TransformLevel& level = out[l];
    level.stages = count;
    level.stride = count == 0 ? 1 : smallest;
    long lo = 0, hi = 0;
    for (auto& [off, diag] : D) {
      if (off % static_cast<long>(level.stride) != 0)
        throw std::logic_error("specialFftLevels: an offset off the level's stride");
      const long j = off / static_cast<long>(level.stride);
      lo = std::min(lo, j);
      hi = std::max(hi, j);
      level.diagonals[static_cast<int>(j)] = std::move(diag);
    }
    // The baby step: the given one, or the power of two with the fewest rotations (ties: the larger).
    std::uint32_t span = 1;
    while (span < static_cast<std::uint32_t>(hi - lo + 1))
      span *= 2;
    if (babyStep != 0) {
      level.babyStep = std::min(babyStep, span);
    } else {
      std::uint32_t chosen = 1;
      std::size_t best = SIZE_MAX;
      for (std::uint32_t b = 1; b <= span; b *= 2) {
        level.babyStep = b;
        const std::size_t cost = level.rotations(n).size();
        if (cost <= best) {
          best = cost;
          chosen = b;
        }
      }
      level.babyStep = chosen;
    }
  }
  return out;
}

void encodeLevel(const CKKSEncoder& encoder, TransformLevel& level, const parms_id_type& parms, double scale)
{
  const long b = level.babyStep, stride = level.stride;
  std::vector<std::pair<int, const std::vector<std::complex<double>>*>> list;
  for (const auto& [j, diag] : level.diagonals)
    list.emplace_back(j, &diag);
  std::vector<rlwe::Plaintext> out(list.size());
  detail::parallelRows(list.size(), [&](std::size_t i) {
    const long j = list[i].first;
    const long g = (j >= 0 ? j : j - b + 1) / b;
    encoder.encode(rotated(*list[i].second, -g * b * stride), parms, scale, out[i]);
  });
  level.scale = scale;
  level.encoded.clear();
  for (std::size_t i = 0; i < list.size(); ++i)
    level.encoded.emplace(list[i].first, std::move(out[i]));
}

std::vector<std::complex<double>> applyLevel(const TransformLevel& level, const std::vector<std::complex<double>>& in)
{
  const long n = static_cast<long>(in.size());
  std::vector<std::complex<double>> out(in.size());
  for (const auto& [j, diag] : level.diagonals) {
    const long off = static_cast<long>(j) * static_cast<long>(level.stride);
    for (long k = 0; k < n; ++k)
      out[static_cast<std::size_t>(k)] +=
          diag[static_cast<std::size_t>(k)] * in[static_cast<std::size_t>((((k + off) % n) + n) % n)];
  }
  return out;
}

rlwe::Ciphertext applyLevel(const CKKSEncoder& encoder, const Evaluator& evaluator, const GaloisKeys& galois,
                            const TransformLevel& level, const rlwe::Ciphertext& in, double scale,
                            const rlwe::Context* context)
{
  const std::size_t N = in.poly_modulus_degree();
  const long n = static_cast<long>(N / 2);
  const long b = level.babyStep, stride = level.stride;
  auto rotate = [&](const rlwe::Ciphertext& x, long s, rlwe::Ciphertext& out) {
    const long t = ((s % n) + n) % n;
    if (t == 0)
      out = x;
    else
      evaluator.apply_galois(x, GaloisTool::get_elt_from_step(static_cast<int>(t), N), galois, out);
  };
  // acc += the products of the babies with their diagonals, row by row (no product ciphertext): acc holds an
  // earlier product of the same level and scale, and each of its rows is read and written once for all the
  // products. Split over a row team when the giant steps run one after the other (on the calling thread inside
  // the side-by-side loop).
  auto multiplyPlainAccumulate = [&](const std::vector<std::pair<const rlwe::Ciphertext*, const rlwe::Plaintext*>>& terms,
                                     rlwe::Ciphertext& acc) {
    auto cd = context->get_data_context_data(acc.parms_id());
    for (const auto& [x, pt] : terms) {
      if (!cd || acc.parms_id() != x->parms_id() || pt->parms_id() != x->parms_id() || acc.size() != x->size() ||
          !areClose(acc.scale(), x->scale() * pt->scale()))
        throw std::logic_error("applyLevel: a diagonal product apart from the sum it joins");
    }
    const std::size_t rows = cd->coeff_modulus_size(), N = cd->poly_modulus_degree();
    detail::parallelRows(acc.size() * rows, [&](std::size_t i) {
      const std::size_t k = i / rows, j = i % rows;
      for (const auto& [x, pt] : terms)
        detail::mulAddRow(x->data(k) + j * N, pt->data() + j * N, N, cd->coeff_modulus()[j], acc.data(k) + j * N);
    });
  };
  // Diagonal j = g b + r (0 <= r < b) by giant step g.
  std::map<long, std::vector<std::pair<long, const std::vector<std::complex<double>>*>>> byGiant;
  std::set<long> babies;
  for (const auto& [j, diag] : level.diagonals) {
    const long g = (j >= 0 ? j : j - b + 1) / b, r = j - g * b;
    byGiant[g].emplace_back(r, &diag);
    babies.insert(r);
  }
  if (byGiant.empty())
    throw std::invalid_argument("applyLevel: the level has no diagonal");
  const bool precomputed = level.encoded.size() == level.diagonals.size() && !level.encoded.empty() &&
                           level.encoded.begin()->second.parms_id() == in.parms_id() &&
                           areClose(level.encoded.begin()->second.scale(), scale);
  std::exception_ptr failure;
  std::mutex failureMutex;
  auto guarded = [&](auto&& f) {
    try {
      f();
    } catch (...) {
      std::lock_guard<std::mutex> lock(failureMutex);
      if (!failure)
        failure = std::current_exception();
    }
  };
  const std::vector<long> babyList(babies.begin(), babies.end());
  std::map<long, rlwe::Ciphertext> baby;
  for (long r : babyList)
    baby[r];
  // Giant steps side by side (see below which); each operation's rows take the threads the others leave in
  // the budget (with fewer giant steps than threads, the rows of the first ones split further).
  const std::size_t team = static_cast<std::size_t>(detail::rowThreads(std::numeric_limits<std::size_t>::max()));
  auto forEach = [&](std::size_t count, auto&& body) {
    if (count >= 2 && team > 1) {
      detail::parallelRows(count, [&](std::size_t i) { guarded([&] { body(i); }); });
    } else {
      for (std::size_t i = 0; i < count && !failure; ++i)
        guarded([&] { body(i); });
    }
  };
  {
    // The baby steps are rotations of one ciphertext: one shared decomposition for all of them. The step 0 is
    // in itself: no copy.
    std::vector<std::uint32_t> elts;
    std::vector<long> rotatedBabies;
    for (long r : babyList) {
      const long t = ((r * stride) % n + n) % n;
      if (t != 0) {
        elts.push_back(GaloisTool::get_elt_from_step(static_cast<int>(t), N));
        rotatedBabies.push_back(r);
      }
    }
    std::vector<rlwe::Ciphertext> rotated;
    evaluator.apply_galois_hoisted(in, elts, galois, rotated);
    for (std::size_t k = 0; k < rotatedBabies.size(); ++k)
      baby.at(rotatedBabies[k]) = std::move(rotated[k]);
  }
  auto babyOf = [&](long r) -> const rlwe::Ciphertext& {
    return ((r * stride) % n + n) % n == 0 ? in : baby.at(r);
  };
  std::vector<std::pair<long, const std::vector<std::pair<long, const std::vector<std::complex<double>>*>>*>> giants;
  for (const auto& entry : byGiant)
    giants.emplace_back(entry.first, &entry.second);
  std::vector<rlwe::Ciphertext> sums(giants.size());
  // Giant step gi's sum of products with the encoded diagonals (before its rotation).
  auto encodedSum = [&](std::size_t gi, rlwe::Ciphertext& acc) {
    const long g = giants[gi].first;
    const auto& terms = *giants[gi].second;
    evaluator.multiply_plain(babyOf(terms[0].first), level.encoded.at(static_cast<int>(g * b + terms[0].first)), acc);
    std::vector<std::pair<const rlwe::Ciphertext*, const rlwe::Plaintext*>> rest;
    for (std::size_t t = 1; t < terms.size(); ++t)
      rest.emplace_back(&babyOf(terms[t].first), &level.encoded.at(static_cast<int>(g * b + terms[t].first)));
    if (!rest.empty())
      multiplyPlainAccumulate(rest, acc);
  };
  auto turns = [&](std::size_t gi) { return ((giants[gi].first * b * stride) % n + n) % n != 0; };
  // The giant steps to run side by side. With a team and the diagonals encoded, their sums come first, one
  // after the other, each spread over the whole team (side by side with the sums, the giant step without a
  // rotation finished first and its thread waited for the others' key switches); then the rotations, side by
  // side on a team of two threads, on more one after the other, each key switch on the whole team (at 2^16,
  // key switches side by side crowd each other's digits and keys out of the shared cache).
  std::vector<std::size_t> order(giants.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  std::vector<rlwe::Ciphertext> summed;
  if (precomputed && context && team > 1 && giants.size() >= 2) {
    summed.resize(giants.size());
    order.clear();
    for (std::size_t gi = 0; gi < giants.size(); ++gi) {
      encodedSum(gi, summed[gi]);
      if (turns(gi))
        order.push_back(gi);
      else
        sums[gi] = std::move(summed[gi]);
    }
    if (team > 2) {
      for (std::size_t gi : order) {
        rotate(summed[gi], giants[gi].first * b * stride, sums[gi]);
        summed[gi].release();
      }
      order.clear();
    }
  }
  forEach(order.size(), [&](std::size_t k) {
    const std::size_t gi = order[k];
    const long g = giants[gi].first;
    if (!summed.empty()) {
      rotate(summed[gi], g * b * stride, sums[gi]);
      summed[gi].release();
      return;
    }
    rlwe::Ciphertext acc;
    rlwe::Plaintext pt;
    if (precomputed && context) {
      encodedSum(gi, acc);
      if (!turns(gi))
        sums[gi] = std::move(acc);
      else
        rotate(acc, g * b * stride, sums[gi]);
      return;
    }
    bool first = true;
    for (const auto& [r, diag] : *giants[gi].second) {
      // The diagonal rotated right by the giant step, which the giant rotation then undoes.
      const rlwe::Plaintext* use = nullptr;
      if (precomputed) {
        use = &level.encoded.at(static_cast<int>(g * b + r));
      } else {
        encoder.encode(rotated(*diag, -g * b * stride), in.parms_id(), scale, pt);
        use = &pt;
      }
      if (first) {
        evaluator.multiply_plain(babyOf(r), *use, acc);
        first = false;
      } else if (context) {
        multiplyPlainAccumulate({{&babyOf(r), use}}, acc);
      } else {
        rlwe::Ciphertext term;
        evaluator.multiply_plain(babyOf(r), *use, term);
        evaluator.add_inplace(acc, term);
      }
    }
    if (!turns(gi))
      sums[gi] = std::move(acc);
    else
      rotate(acc, g * b * stride, sums[gi]);
  });
  if (failure)
    std::rethrow_exception(failure);
  rlwe::Ciphertext out = std::move(sums[0]);
  for (std::size_t i = 1; i < sums.size(); ++i)
    evaluator.add_inplace(out, sums[i]);
  return out;
}

std::vector<double> chebyshevCoefficients(const std::function<long double(long double)>& f, std::uint32_t degree)
{
  const std::uint32_t m = degree + 1;
  std::vector<long double> values(m);
  const long double pi = 3.141592653589793238462643383279502884L;
  for (std::uint32_t j = 0; j < m; ++j)
    values[j] = f(std::cos(pi * (j + 0.5L) / m));
  std::vector<double> c(m);
  for (std::uint32_t k = 0; k < m; ++k) {
    long double s = 0;
    for (std::uint32_t j = 0; j < m; ++j)
      s += values[j] * std::cos(pi * k * (j + 0.5L) / m);
    c[k] = static_cast<double>(2 * s / m);
  }
  c[0] /= 2;
  return c;
}

rlwe::Ciphertext linearTransform(const CKKSEncoder& encoder, const Evaluator& evaluator, const GaloisKeys& galois,
                                 std::uint32_t babyStep, const rlwe::Ciphertext& in, const MatrixEntry& entry,
                                 double scale)
{
  const std::size_t N = in.poly_modulus_degree();
  const std::uint32_t n = static_cast<std::uint32_t>(N / 2);
  const std::uint32_t b = std::min(babyStep, n), G = (n + b - 1) / b;
  // A failure inside a parallel loop is kept and rethrown after it (an exception may not leave it).
  std::exception_ptr failure;
  std::mutex failureMutex;
  auto guarded = [&](auto&& f) {
    try {
      f();
    } catch (...) {
      std::lock_guard<std::mutex> lock(failureMutex);
      if (!failure)
        failure = std::current_exception();
    }
  };
  // The baby steps 1 .. b-1: rotations of one ciphertext, from one shared decomposition.
  std::vector<std::uint32_t> babyElts;
  for (std::uint32_t i = 1; i < b; ++i)
    babyElts.push_back(GaloisTool::get_elt_from_step(static_cast<int>(i), N));
  std::vector<rlwe::Ciphertext> rotated;
  evaluator.apply_galois_hoisted(in, babyElts, galois, rotated);
  std::vector<rlwe::Ciphertext> baby(b);
  baby[0] = in;
  for (std::uint32_t i = 1; i < b; ++i)
    baby[i] = std::move(rotated[i - 1]);
  std::vector<rlwe::Ciphertext> giant(G);
  detail::parallelRows(G, [&](std::size_t gi) {
    guarded([&] {
      const std::uint32_t g = static_cast<std::uint32_t>(gi);
      rlwe::Ciphertext acc, term;
      std::vector<std::complex<double>> diag(n);
      rlwe::Plaintext pt;
      for (std::uint32_t j = 0; j < b && g * b + j < n; ++j) {
        const std::uint32_t i = g * b + j;
        // The diagonal i rotated right by g b: entry k is diagonal i's entry k - g b.
        for (std::uint32_t k = 0; k < n; ++k) {
          const std::uint32_t row = (k + n - g * b) % n;
          diag[k] = entry(row, (row + i) % n);
        }
        encoder.encode(diag, in.parms_id(), scale, pt);
        if (j == 0) {
          evaluator.multiply_plain(baby[j], pt, acc);
        } else {
          evaluator.multiply_plain(baby[j], pt, term);
          evaluator.add_inplace(acc, term);
        }
      }
      if (g > 0)
        evaluator.apply_galois_inplace(acc, GaloisTool::get_elt_from_step(static_cast<int>(g * b), N), galois);
      giant[g] = std::move(acc);
    });
  });
  if (failure)
    std::rethrow_exception(failure);
  rlwe::Ciphertext out = std::move(giant[0]);
  for (std::uint32_t g = 1; g < G; ++g)
    evaluator.add_inplace(out, giant[g]);
  return out;
}

namespace {

// A value while a series is evaluated: ct plus constant (ct null: the constant alone).
struct SeriesValue
{
  Ciphertext ct;
  double constant = 0;
};

// sum c[k] T_k with powers[e] = T_(2^e): split at the largest T_m, m <= degree, by
// T_(m+j) = 2 T_m T_j - T_(m-j): p = q + T_m r.
SeriesValue evaluateSeries(const CryptoContextImpl& cc, const std::vector<Ciphertext>& powers, std::vector<double> c)
{
  while (c.size() > 1 && std::fabs(c.back()) < kNegligible)
    c.pop_back();
  const std::size_t deg = c.size() - 1;
  if (deg == 0)
    return {nullptr, c[0]};
  if (deg == 1)
    return {cc.EvalMult(powers[0], c[1]), c[0]};
  std::size_t m = 1, e = 0;
  while (2 * m <= deg) {
    m *= 2;
    ++e;
  }
  std::vector<double> q(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(m)), r(deg - m + 1, 0.0);
  r[0] = c[m];
  for (std::size_t k = m + 1; k <= deg; ++k) {
    r[k - m] += 2 * c[k];
    q[2 * m - k] -= c[k];
  }
  SeriesValue hi = evaluateSeries(cc, powers, std::move(r));
  // T_m r as one product: r's constant joins r before it (r is this call's own).
  Ciphertext prod;
  if (hi.ct) {
    if (std::fabs(hi.constant) >= kNegligible)
      cc.EvalAddInPlace(hi.ct, hi.constant);
    prod = cc.EvalMult(powers[e], hi.ct);
  } else if (std::fabs(hi.constant) >= kNegligible) {
    prod = cc.EvalMult(powers[e], hi.constant);
  }
  while (q.size() > 1 && std::fabs(q.back()) < kNegligible)
    q.pop_back();
  if (prod && q.size() == 2) {
    // q = q0 + q1 x put in at the level and scale of the product: added without a rescale.
    cc.EvalAddInPlace(prod, cc.EvalLinearAt(powers[0], q[1], 0.0, cc.GetLevel(*prod), prod->GetScalingFactor()));
    return {prod, q[0]};
  }
  const SeriesValue lo = evaluateSeries(cc, powers, std::move(q));
  if (!prod)
    return lo;
  return {lo.ct ? cc.EvalAdd(lo.ct, prod) : prod, lo.constant};
}

} // namespace

Ciphertext chebyshevSeries(const CryptoContextImpl& cc, const Ciphertext& x, const std::vector<double>& coef)
{
  if (coef.size() < 2 || coef.size() > 65)
    throw std::invalid_argument("chebyshevSeries: the series must have 2 to 65 coefficients");
  // T_(2m) = 2 T_m^2 - 1; each power, x included, rescaled once here rather than by every product it enters
  // (the caller's x is left as it is).
  Ciphertext x1 = x;
  if (x1 && x1->GetNoiseScaleDeg() == 2) {
    x1 = x->Clone();
    cc.RescaleDegreeTwoInPlace(x1);
  }
  std::vector<Ciphertext> powers = {x1};
  for (std::size_t m = 2; m < coef.size(); m *= 2) {
    Ciphertext t = cc.EvalMult(powers.back(), powers.back());
    cc.MultByIntegerInPlace(t, 2);
    cc.EvalAddInPlace(t, -1.0);
    cc.RescaleDegreeTwoInPlace(t);
    powers.push_back(std::move(t));
  }
  SeriesValue v = evaluateSeries(cc, powers, coef);
  if (!v.ct)
    throw std::invalid_argument("chebyshevSeries: the series has no significant coefficient");
  cc.EvalAddInPlace(v.ct, v.constant); // a ciphertext of the series' own, never x or a power
  return v.ct;
}

std::pair<double, double> sineInversion(double bound)
{
  if (!(bound > 0 && bound <= 0.125))
    return {1.0, 1.0 / 6};
  // s + b s^3 with b the least largest error max |arcsin(s) - s - b s^3| over |s| <= S: a convex function
  // of b (a maximum of absolute values of affine ones), so a ternary search finds it. The linear
  // coefficient stays 1: a fit with another one would scale every small coefficient, that is every slot,
  // by it.
  const long double pi = 3.141592653589793238462643383279502884L;
  const long double S = std::sin(2 * pi * bound);
  constexpr int kPoints = 512;
  auto worst = [&](long double b) {
    long double e = 0;
    for (int i = 1; i <= kPoints; ++i) {
      const long double s = S * i / kPoints;
      e = std::max(e, std::fabs(std::asin(s) - s - b * s * s * s));
    }
    return e;
  };
  long double lo = 1.0L / 6, hi = 1.0L / 6 + 0.1L * S * S; // Taylor's 1/6 plus at most 3 S^2 / 40 and more
  for (int it = 0; it < 100; ++it) {
    const long double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
    if (worst(m1) < worst(m2))
      hi = m2;
    else
      lo = m1;
  }
  return {1.0, static_cast<double>((lo + hi) / 2)};
}

Ciphertext modularReduction(const CryptoContextImpl& cc, const Ciphertext& x, const std::vector<double>& coef,
                            double factor, double messageBound)
{
  Ciphertext sum = chebyshevSeries(cc, x, coef);
  for (int i = 0; i < kDoubleAngles; ++i) {
    sum = cc.EvalMult(sum, sum);
    cc.MultByIntegerInPlace(sum, 2);
    cc.EvalAddInPlace(sum, -1.0);
  }
  // sum = sin(2 pi y) for the small y left: 2 pi y = a sum + b sum^3. sum enters three products: rescaled
  // once.
  const auto [a, b] = sineInversion(messageBound);
  cc.RescaleDegreeTwoInPlace(sum);
  Ciphertext cube = cc.EvalMult(cc.EvalMult(sum, factor * b), cc.EvalMult(sum, sum));
  cc.EvalAddInPlace(cube, cc.EvalLinearAt(sum, factor * a, 0.0, cc.GetLevel(*cube), cube->GetScalingFactor()));
  return cube;
}

std::size_t keepLowestLevel(const rlwe::Context& context, std::vector<rlwe::PublicKey>& key)
{
  auto kd = context.key_context_data();
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  const std::size_t special = context.is_hybrid() ? context.special_prime_count() : 1;
  std::size_t cleared = 0;
  for (std::size_t j = 0; j < key.size(); ++j) {
    rlwe::Ciphertext& c = key[j].data();
    if (c.size() != 2 || c.parms_id() != kd->parms_id())
      continue;
    for (std::size_t part = 0; part < 2; ++part)
      for (std::size_t i = 0; i < K; ++i) {
        if (j == 0 && (i == 0 || i >= K - special))
          continue;
        std::uint64_t* row = c.data(part) + i * n;
        if (std::any_of(row, row + n, [](std::uint64_t w) { return w != 0; })) {
          std::fill(row, row + n, std::uint64_t(0));
          ++cleared;
        }
      }
  }
  return cleared;
}

} // namespace bootstrapping

void BootstrapKeyMaps::Insert(const std::string& tag, std::shared_ptr<const BootstrapKeys> keys)
{
  std::lock_guard<std::mutex> lock(keyMapMutex());
  keyMap()[tag] = std::move(keys);
}

std::shared_ptr<const BootstrapKeys> BootstrapKeyMaps::Get(const std::string& tag)
{
  std::lock_guard<std::mutex> lock(keyMapMutex());
  auto it = keyMap().find(tag);
  return it == keyMap().end() ? nullptr : it->second;
}

void BootstrapKeyMaps::Erase(const std::string& tag)
{
  std::lock_guard<std::mutex> lock(keyMapMutex());
  keyMap().erase(tag);
}

void BootstrapKeyMaps::Clear()
{
  std::lock_guard<std::mutex> lock(keyMapMutex());
  keyMap().clear();
}

std::uint32_t CryptoContextImpl::GetBootstrapDepth(const std::vector<std::uint32_t>& levelBudget)
{
  if (levelBudget.size() != 2 || levelBudget[0] < 1 || levelBudget[1] < 1 || levelBudget[0] > 8 ||
      levelBudget[1] > 8)
    throw std::invalid_argument("EvalBootstrapSetup: the level budget must hold two values in [1, 8]");
  return levelBudget[0] + levelBudget[1] + kReductionLevels;
}

std::uint32_t CryptoContextImpl::GetBootstrapResultLevel() const
{
  if (!bootstrap_)
    throw std::runtime_error("EvalBootstrap: bootstrapping is not set up for this crypto context");
  return bootstrap_->depth - 1;
}

void CryptoContextImpl::EvalBootstrapSetup(const std::vector<std::uint32_t>& levelBudget,
                                           const std::vector<std::uint32_t>& dim1, std::uint32_t numSlots)
{
  const std::uint32_t depth = GetBootstrapDepth(levelBudget);
  if (dim1.size() != 2)
    throw std::invalid_argument("EvalBootstrapSetup: the baby-step dimensions must hold two values");
  const std::uint32_t n = GetSlotCount();
  if (numSlots == 0)
    numSlots = n;
  if (numSlots != n)
    throw std::invalid_argument("EvalBootstrapSetup: only full slot vectors are bootstrapped (slots " +
                                std::to_string(numSlots) + ", slot count " + std::to_string(n) + ")");
  if (params_.multiplicativeDepth < depth)
    throw std::invalid_argument("EvalBootstrapSetup: bootstrapping needs a depth of at least " +
                                std::to_string(depth) + ", the crypto context has " +
                                std::to_string(params_.multiplicativeDepth));
  auto p = std::make_shared<BootstrapPrecomp>();
  p->levelBudget = levelBudget;
  p->dim1 = dim1;
  p->slots = numSlots;
  p->depth = depth;
  // Coefficients to slots from the top level, the reduction, slots to coefficients ending deferred.
  p->startLevel = 0;
  for (int t = 0; t < 2; ++t) {
    if (dim1[t] != 0 && (dim1[t] > n || (dim1[t] & (dim1[t] - 1)) != 0))
      throw std::invalid_argument("EvalBootstrapSetup: the baby-step dimension " + std::to_string(dim1[t]) +
                                  " is not a power of two up to the slot count");
  }
  p->coeffsToSlots = bootstrapping::specialFftLevels(n, levelBudget[0], true, dim1[0]);
  p->slotsToCoeffs = bootstrapping::specialFftLevels(n, levelBudget[1], false, dim1[1]);
  // Coefficients to slots computes half of U^-1 (the conjugate then splits real and imaginary parts).
  for (auto& entry : p->coeffsToSlots.front().diagonals)
    for (auto& v : entry.second)
      v *= 0.5;
  // The scales of the levels' diagonals, and the diagonals encoded at them. Coefficients to slots starts
  // from the raised ciphertext read at scale q0 K: its values are small against that scale, so the
  // diagonals' scales share the room evenly (each level the same share of
  // (final factor) (primes dropped) / (q0 K)) and the last lands on the factor of its level. Slots to
  // coefficients keeps the factor of every level, the last level's result at degree 2.
  const std::uint32_t d = params_.multiplicativeDepth;
  // The values shrink by about sqrt 2 per inverse butterfly stage, and a diagonal's rounding errs in
  // proportion to the values it multiplies: the earlier levels get more of the room, half a bit per stage
  // that follows them.
  double x = std::log2(static_cast<double>(moduliQ_[0])) + std::log2(kOverflowBound);
  const std::size_t cts = p->coeffsToSlots.size();
  std::vector<double> magnitude(cts);
  for (std::size_t i = 0, stagesBefore = 0; i < cts; ++i) {
    magnitude[i] = -0.5 * static_cast<double>(stagesBefore);
    stagesBefore += p->coeffsToSlots[i].stages;
  }
  for (std::size_t i = 0; i < cts; ++i) {
    const std::uint32_t l = p->startLevel + static_cast<std::uint32_t>(i);
    const std::uint32_t end = p->startLevel + static_cast<std::uint32_t>(cts);
    double room = std::log2(GetScalingFactorReal(end)) - x, mean = 0;
    for (std::uint32_t k = l; k < end; ++k)
      room += std::log2(static_cast<double>(moduliQ_[d - k]));
    for (std::size_t k = i; k < cts; ++k)
      mean += magnitude[k] / static_cast<double>(cts - i);
    const double logScale = room / static_cast<double>(cts - i) + magnitude[i] - mean;
    bootstrapping::encodeLevel(encoder_, p->coeffsToSlots[i], parmsOfLevel(l), std::exp2(logScale));
    x += logScale - std::log2(static_cast<double>(moduliQ_[d - l]));
  }
  const std::size_t stc = p->slotsToCoeffs.size();
  for (std::size_t i = 0; i < stc; ++i) {
    const std::uint32_t l = depth - static_cast<std::uint32_t>(stc - i);
    const double scale = i + 1 == stc ? GetScalingFactorReal(l)
                                      : GetScalingFactorReal(l + 1) * static_cast<double>(moduliQ_[d - l]) /
                                            GetScalingFactorReal(l);
    bootstrapping::encodeLevel(encoder_, p->slotsToCoeffs[i], parmsOfLevel(l), scale);
  }
  std::set<int> steps;
  for (const auto* transform : {&p->coeffsToSlots, &p->slotsToCoeffs})
    for (const auto& level : *transform)
      for (int r : level.rotations(n))
        steps.insert(r);
  p->rotations.assign(steps.begin(), steps.end());
  const long double K = kOverflowBound;
  const long double pi = 3.141592653589793238462643383279502884L;
  p->chebyshev = bootstrapping::chebyshevCoefficients(
      [&](long double x) { return std::cos(2 * pi * (K * x - 0.25L) / (1 << kDoubleAngles)); }, kSeriesDegree);
  bootstrap_ = p;
}

void CryptoContextImpl::EvalBootstrapKeyGen(const PrivateKey& secretKey, std::uint32_t numSlots) const
{
  if (!secretKey)
    throw std::invalid_argument("Key is nullptr");
  if (!bootstrap_)
    throw std::runtime_error("EvalBootstrapKeyGen: bootstrapping is not set up for this crypto context");
  if (numSlots != 0 && numSlots != bootstrap_->slots)
    throw std::invalid_argument("EvalBootstrapKeyGen: the slot count " + std::to_string(numSlots) +
                                " is not that of the set-up (" + std::to_string(bootstrap_->slots) + ")");
  EvalAtIndexKeyGen(secretKey, bootstrap_->rotations);
  KeyGenerator dense(context_, secretKey->key);
  GaloisKeys conj;
  dense.create_galois_keys({2 * params_.ringDim - 1}, conj);
  EvalKeyMaps::InsertEvalAutomorphismKey(secretKey->keyTag, conj);
  KeyGenerator sparse(context_, randomSeed(), kSparseWeight);
  auto keys = std::make_shared<BootstrapKeys>();
  for (RelinKeys* rk : {&keys->denseToSparse, &keys->sparseToDense}) {
    rk->parms_id() = context_.key_parms_id();
    rk->data().resize(1);
  }
  // Samples under the sparse secret only modulo q0 and P: the switch to it happens at the lowest level.
  sparse.create_lowest_level_switch_key(secretKey->key, keys->denseToSparse.data()[0]);
  dense.create_switch_key(sparse.secret_key(), keys->sparseToDense.data()[0]);
  BootstrapKeyMaps::Insert(secretKey->keyTag, keys);
}

Ciphertext CryptoContextImpl::EvalBootstrap(const Ciphertext& ciphertext) const
{
  checkCiphertext(ciphertext, "EvalBootstrap");
  if (!bootstrap_)
    throw std::runtime_error("EvalBootstrap: bootstrapping is not set up for this crypto context");
  const BootstrapPrecomp& bp = *bootstrap_;
  const std::string& tag = ciphertext->keyTag;
  auto switchKeys = BootstrapKeyMaps::Get(tag);
  auto galois = EvalKeyMaps::GetEvalAutomorphismKeys(tag);
  const std::uint32_t N = params_.ringDim, d = params_.multiplicativeDepth;
  if (!switchKeys || !galois || !galois->has_key(2 * N - 1) || !EvalKeyMaps::GetEvalMultKey(tag))
    throw std::runtime_error("EvalBootstrap: the bootstrapping keys of key tag " + tag + " are missing");
  for (int r : bp.rotations) {
    if (!galois->has_key(GaloisTool::get_elt_from_step(r, N)))
      throw std::runtime_error("EvalBootstrap: the bootstrapping keys of key tag " + tag +
                               " lack the rotation by " + std::to_string(r) +
                               " (made for another bootstrapping set-up?)");
  }

  // To the lowest level, then to the sparse secret, the raised modulus and back to the secret key.
  Ciphertext c = ciphertext->Clone();
  RelinearizeInPlace(c);
  if (c->noiseScaleDeg == 2) {
    if (GetLevel(*c) >= d)
      throw std::invalid_argument("EvalBootstrap: a ciphertext of degree 2 at the lowest level cannot be rescaled");
    rescaleDegreeTwo(*c);
  }
  // The message is brought to about 2^-messageBits of q0: a small message is multiplied by a power of two
  // (exact), a large one shrinks where a level is left; the slots-to-coefficients step undoes it.
  const double q0Bits = std::log2(static_cast<double>(moduliQ_[0]));
  // The bits the noise alone leaves with the message kMessageBits below q0 (the measured model: the
  // rescaling noise of a level under the uniform ternary secret, sqrt(N / 18) sqrt(N / 2) / factor in the
  // real part of a slot, is amplified about 2^12 by the modular reduction (its series, double angles and
  // the 2^5 of the message) and sqrt(N) by slots to coefficients; the maximum over the slots lies about
  // 1.8 bits above the deviation).
  const double logN = std::log2(static_cast<double>(N));
  const double noiseBits = std::log2(GetScalingFactorReal(bp.startLevel + static_cast<std::uint32_t>(bp.coeffsToSlots.size()))) -
                           0.5 * (logN - std::log2(18.0)) - 0.5 * (logN - 1) - 12 - 0.5 * logN - 1.8;
  const int messageBits = noiseBits >= kFineNoiseBits ? kMessageBits + 1 : kMessageBits;
  // The shift that puts the message messageBits below q0 (a tenth of a bit above is let through: with q0
  // just below a power of two, as the prime search gives it, a floor of the bit count lost a whole bit).
  const int shift =
      std::max(-30, static_cast<int>(std::ceil(messageBits - 0.1 + std::log2(c->ct.scale()) - q0Bits)));
  const bool shrink = shift > 0 && GetLevel(*c) < d;
  if (shrink) {
    c = EvalMult(c, std::ldexp(1.0, -shift));
    rescaleDegreeTwo(*c);
  } else if (shift < 0) {
    MultByIntegerInPlace(c, std::uint64_t(1) << -shift); // exact, no level
  }
  // The scale at which the coefficients hold the input values.
  const double inputScale = shrink || shift < 0 ? std::ldexp(c->ct.scale(), -shift) : c->ct.scale();
  evaluator_.mod_switch_to_inplace(c->ct, parmsOfLevel(d));
  const double q0 = static_cast<double>(moduliQ_[0]);
  evaluator_.switch_key_inplace(c->ct, switchKeys->denseToSparse.key(2));
  evaluator_.mod_raise_inplace(c->ct, parmsOfLevel(bp.startLevel), true);
  evaluator_.switch_key_inplace(c->ct, switchKeys->sparseToDense.key(2));
  // Read at scale q0 K, the slots are U (t_lo + i t_hi) / (q0 K) for the raised coefficients t.
  c->ct.scale() = q0 * kOverflowBound;

  // One level of a transform at chain level l, multiplied by diagonals at scale ptScale and rescaled
  // (or, for the last level of slots to coefficients, left at degree 2 with the factor of its level
  // squared).
  auto levelOf = [&](const rlwe::Ciphertext& x) {
    return d + 1 - static_cast<std::uint32_t>(context_.get_data_context_data(x.parms_id())->coeff_modulus_size());
  };
  auto transformLevel = [&](const bootstrapping::TransformLevel& level, rlwe::Ciphertext& x, double ptScale) {
    x = bootstrapping::applyLevel(encoder_, evaluator_, *galois, level, x, ptScale, &context_);
  };

  // Coefficients to slots at the scales of the set-up (from the raised ciphertext at scale q0 K), the last
  // level landing on the factor of its level.
  rlwe::Ciphertext w = c->ct;
  std::uint32_t lastLevel = 0;
  for (std::size_t i = 0; i < bp.coeffsToSlots.size(); ++i) {
    lastLevel = levelOf(w);
    transformLevel(bp.coeffsToSlots[i], w, bp.coeffsToSlots[i].scale);
    if (i + 1 < bp.coeffsToSlots.size())
      evaluator_.rescale_to_next_inplace(w);
  }
  // The conjugation and the split into real and imaginary parts come before the last rescale: its key
  // switch then adds its noise at the large scale, and each part takes the noise of one rescale (rather
  // than twice that of the halved values and the conjugation's on top).
  rlwe::Ciphertext wc;
  evaluator_.apply_galois(w, 2 * N - 1, *galois, wc);
  // Slots times i (or -i) is the product with X^(N/2) (or -X^(N/2)): exact, no level.
  auto timesI = [&](rlwe::Ciphertext& x, double sign) {
    rlwe::Plaintext mono;
    encoder_.encode(std::complex<double>(0, sign), x.parms_id(), 1.0, mono);
    evaluator_.multiply_plain_inplace(x, mono);
  };
  auto re = std::make_shared<CiphertextImpl>();
  auto im = std::make_shared<CiphertextImpl>();
  re->keyTag = im->keyTag = tag;
  evaluator_.add(w, wc, re->ct);
  evaluator_.sub(w, wc, im->ct);
  timesI(im->ct, -1);
  for (rlwe::Ciphertext* part : {&re->ct, &im->ct}) {
    evaluator_.rescale_to_next_inplace(*part);
    part->scale() = GetScalingFactorReal(lastLevel + 1);
  }

  // The reduction also scales 2 pi e back to the input's values: e q0 / inputScale, halved here and
  // doubled by taking the real part.
  const double decodingFactor = q0 / (2 * kPi * inputScale);
  // The two reductions run side by side (each is a chain of products). Each ends by adding its conjugate
  // before its last rescale (the key switch's noise lands at the large scale): the polynomial has real
  // coefficients, so the imaginary parts of every noise it took on stay imaginary and are dropped there,
  // half of the noise.
  Ciphertext gr, gi;
  std::exception_ptr failures[2];
  // Side by side on a team of two threads; on more, one after the other, each operation on the whole team
  // (each operation's row loops then take the threads).
  auto reduction = [&](int part) {
    try {
      Ciphertext g =
          bootstrapping::modularReduction(*this, part == 0 ? re : im, bp.chebyshev, decodingFactor / 2, inputScale / q0);
      rlwe::Ciphertext conj;
      evaluator_.apply_galois(g->ct, 2 * N - 1, *galois, conj);
      evaluator_.add_inplace(g->ct, conj);
      (part == 0 ? gr : gi) = std::move(g);
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  if (detail::rowThreads(std::numeric_limits<std::size_t>::max()) == 2) {
    detail::parallelRows(2, [&](std::size_t part) { reduction(static_cast<int>(part)); });
  } else {
    for (int part = 0; part < 2; ++part)
      reduction(part);
  }
  for (const auto& f : failures)
    if (f)
      std::rethrow_exception(f);
  if (GetLevel(*gr) != GetLevel(*gi) || gr->noiseScaleDeg != gi->noiseScaleDeg)
    throw std::logic_error("EvalBootstrap: the two reductions ended apart");
  timesI(gi->ct, 1);
  Ciphertext u = EvalAdd(gr, gi);
  if (u->noiseScaleDeg == 2)
    rescaleDegreeTwo(*u);

  // Slots to coefficients; the result keeps degree 2 (its last rescale deferred).
  const std::uint32_t lu = GetLevel(*u);
  const std::uint32_t expected = bp.depth - static_cast<std::uint32_t>(bp.slotsToCoeffs.size());
  if (lu != expected)
    throw std::logic_error("EvalBootstrap: the slots-to-coefficients step is at level " + std::to_string(lu) +
                           " instead of " + std::to_string(expected));
  auto r = std::make_shared<CiphertextImpl>();
  r->keyTag = tag;
  r->ct = u->ct;
  for (std::size_t i = 0; i < bp.slotsToCoeffs.size(); ++i) {
    const std::uint32_t l = levelOf(r->ct);
    transformLevel(bp.slotsToCoeffs[i], r->ct, bp.slotsToCoeffs[i].scale);
    if (i + 1 < bp.slotsToCoeffs.size()) {
      evaluator_.rescale_to_next_inplace(r->ct);
      r->ct.scale() = GetScalingFactorReal(l + 1);
    }
  }
  r->noiseScaleDeg = 2;
  return r;
}

} // namespace kestrova::rlwe::fhe
