// CKKS bootstrapping of full slot vectors on the crypto context: the dense-to-sparse key switch, the
// modulus raise, the coefficients-to-slots transform, the modular reduction (a Chebyshev series of a
// scaled cosine and three double-angle steps, on the real and on the imaginary parts), and the
// slots-to-coefficients transform.
//
// Notation: N the ring dimension, n = N/2 the slots, zeta = exp(2 pi i / 2N). Slot k of a plaintext m(X)
// is m(zeta^(5^k)) / scale, so with U[k][j] = zeta^(5^k j) (k, j < n) the slots are
// U (m_lo + i m_hi) / scale, m_lo the coefficients below n and m_hi those above. U^-1 = U^H / n.

#include "rlwe/CKKSBootstrap.h"

#include "rlwe/GaloisTool.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/RandomGenerator.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace kestrova::rlwe::fhe {


namespace {

// The Hamming weight of the ephemeral sparse secret; a raised coefficient is m + q0 I with |I| <= (h+1)/2.
constexpr std::size_t kSparseWeight = 32;
// The bound the modular reduction's input range assumes: |I| < kOverflowBound.
constexpr double kOverflowBound = 17.0;
// Double-angle steps after the series.
constexpr int kDoubleAngles = 3;
// Degree of the Chebyshev series: depth 6 for its basis, one more for its coefficients.
constexpr std::uint32_t kSeriesDegree = 59;
// Levels of the pipeline besides the start: 2 for coefficients-to-slots, 7 + 3 + 2 for the reduction
// and its cubic correction, and the last (deferred) one for slots-to-coefficients.
constexpr std::uint32_t kPipelineLevels = 15;
constexpr double kPi = 3.14159265358979323846;
// The message bits below q0 the modular reduction works with (|y| <= 2^-8 for values in [-1, 1]); the
// sine's cubic term is corrected, its fifth-order term is 2^-30 of y.
constexpr int kMessageBits = 8;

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


} // namespace

namespace bootstrapping {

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
  std::vector<rlwe::Ciphertext> baby(b);
  baby[0] = in;
#pragma omp parallel for schedule(dynamic)
  for (std::int64_t j = 1; j < static_cast<std::int64_t>(b); ++j)
    guarded([&] {
      evaluator.apply_galois(in, GaloisTool::get_elt_from_step(static_cast<int>(j), N), galois,
                             baby[static_cast<std::size_t>(j)]);
    });
  if (failure)
    std::rethrow_exception(failure);
  std::vector<rlwe::Ciphertext> giant(G);
#pragma omp parallel for schedule(dynamic)
  for (std::int64_t gi = 0; gi < static_cast<std::int64_t>(G); ++gi)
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
  if (failure)
    std::rethrow_exception(failure);
  rlwe::Ciphertext out = std::move(giant[0]);
  for (std::uint32_t g = 1; g < G; ++g)
    evaluator.add_inplace(out, giant[g]);
  return out;
}

Ciphertext modularReduction(const CryptoContextImpl& cc, const Ciphertext& x, const std::vector<double>& coef)
{
  if (coef.size() < 2 || coef.size() > 65)
    throw std::invalid_argument("modularReduction: the series must have 2 to 65 coefficients");
  const std::uint32_t deg = static_cast<std::uint32_t>(coef.size() - 1);
  std::vector<Ciphertext> T(deg + 1);
  T[1] = x;
  for (std::uint32_t k = 2; k <= deg; ++k) {
    std::uint32_t a = 1;
    while (2 * a < k)
      a *= 2;
    // k = a + b with b <= a: T_k = 2 T_a T_b - T_(a-b) (T_0 = 1), of depth ceil(log2 k).
    const std::uint32_t bb = k - a;
    Ciphertext prod = cc.EvalMult(T[a], T[bb]);
    prod = cc.EvalAdd(prod, prod);
    T[k] = a == bb ? cc.EvalAdd(prod, -1.0) : cc.EvalSub(prod, T[a - bb]);
  }
  Ciphertext sum;
  for (std::uint32_t k = 1; k <= deg; ++k) {
    if (std::fabs(coef[k]) < 0x1p-45)
      continue;
    Ciphertext term = cc.EvalMult(T[k], coef[k]);
    sum = sum ? cc.EvalAdd(sum, term) : term;
  }
  if (!sum)
    throw std::invalid_argument("modularReduction: the series has no significant coefficient");
  sum = cc.EvalAdd(sum, coef[0]);
  for (int i = 0; i < kDoubleAngles; ++i) {
    Ciphertext sq = cc.EvalMult(sum, sum);
    sq = cc.EvalAdd(sq, sq);
    sum = cc.EvalAdd(sq, -1.0);
  }
  // sum = sin(2 pi y) for the small y left: 2 pi y = sum + sum^3 / 6 up to 3 sum^5 / 40.
  Ciphertext cube = cc.EvalMult(cc.EvalMult(sum, 1.0 / 6), cc.EvalMult(sum, sum));
  return cc.EvalAdd(sum, cube);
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
  return levelBudget[0] + levelBudget[1] + 10;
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
  p->startLevel = depth - kPipelineLevels;
  std::uint32_t chosen = 1;
  while (chosen * chosen < n)
    chosen *= 2;
  std::set<int> steps;
  for (int t = 0; t < 2; ++t) {
    if (dim1[t] != 0 && (dim1[t] > n || (dim1[t] & (dim1[t] - 1)) != 0))
      throw std::invalid_argument("EvalBootstrapSetup: the baby-step dimension " + std::to_string(dim1[t]) +
                                  " is not a power of two up to the slot count");
    const std::uint32_t b = dim1[t] != 0 ? dim1[t] : chosen;
    p->babySteps[t] = b;
    for (std::uint32_t j = 1; j < b; ++j)
      steps.insert(static_cast<int>(j));
    for (std::uint32_t g = b; g < n; g += b)
      steps.insert(static_cast<int>(g));
  }
  p->rotations.assign(steps.begin(), steps.end());
  const long double K = kOverflowBound;
  const long double pi = 3.141592653589793238462643383279502884L;
  p->chebyshev = bootstrapping::chebyshevCoefficients(
      [&](long double x) { return std::cos(2 * pi * (K * x - 0.25L) / (1 << kDoubleAngles)); }, kSeriesDegree);
  const std::uint32_t M = 2 * params_.ringDim;
  p->pow5.resize(n);
  std::uint64_t e = 1;
  for (std::uint32_t k = 0; k < n; ++k) {
    p->pow5[k] = static_cast<std::uint32_t>(e);
    e = e * 5 % M;
  }
  p->roots.resize(M);
  for (std::uint32_t k = 0; k < M; ++k) {
    const long double a = 2 * pi * k / M;
    p->roots[k] = {static_cast<double>(std::cos(a)), static_cast<double>(std::sin(a))};
  }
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
  sparse.create_switch_key(secretKey->key, keys->denseToSparse.data()[0]);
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
  const std::uint32_t N = params_.ringDim, n = N / 2, d = params_.multiplicativeDepth;
  if (!switchKeys || !galois || !galois->has_key(2 * N - 1) || !EvalKeyMaps::GetEvalMultKey(tag))
    throw std::runtime_error("EvalBootstrap: the bootstrapping keys of key tag " + tag + " are missing");
  for (int r : bp.rotations) {
    if (!galois->has_key(GaloisTool::get_elt_from_step(r, N)))
      throw std::runtime_error("EvalBootstrap: the bootstrapping keys of key tag " + tag + " are missing");
  }

  // To the lowest level, then to the sparse secret, the raised modulus and back to the secret key.
  Ciphertext c = ciphertext->Clone();
  RelinearizeInPlace(c);
  if (c->noiseScaleDeg == 2) {
    if (GetLevel(*c) >= d)
      throw std::invalid_argument("EvalBootstrap: a ciphertext of degree 2 at the lowest level cannot be rescaled");
    rescaleDegreeTwo(*c);
  }
  // The message is brought to about 2^-kMessageBits of q0: a small message is multiplied by a power of two
  // (exact), a large one shrinks where a level is left; the slots-to-coefficients step undoes it.
  const double q0Bits = std::log2(static_cast<double>(moduliQ_[0]));
  const int shift =
      std::max(-30, kMessageBits - static_cast<int>(std::floor(q0Bits - std::log2(c->ct.scale()))));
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

  const auto& roots = bp.roots;
  const auto& pow5 = bp.pow5;
  const std::uint32_t M = 2 * N;
  // z -> U^H z / (2n): twice its real part is t_lo / (q0 K), twice its imaginary part t_hi / (q0 K).
  auto encodingEntry = [&](std::uint32_t k, std::uint32_t j) {
    const std::uint32_t e = static_cast<std::uint32_t>((static_cast<std::uint64_t>(pow5[j]) * k) % M);
    return std::conj(roots[e]) / static_cast<double>(2 * n);
  };
  const double decodingFactor = q0 / (2 * kPi * inputScale);
  auto decodingEntry = [&](std::uint32_t k, std::uint32_t j) {
    const std::uint32_t e = static_cast<std::uint32_t>((static_cast<std::uint64_t>(pow5[k]) * j) % M);
    return roots[e] * decodingFactor;
  };

  auto transform = [&](int which, const rlwe::Ciphertext& in, const bootstrapping::MatrixEntry& entry,
                       double scale) {
    return bootstrapping::linearTransform(encoder_, evaluator_, *galois, bp.babySteps[which], in, entry, scale);
  };

  // Coefficients to slots, rescaled twice onto the factor of its level.
  const std::uint32_t l0 = bp.startLevel;
  const double qa = static_cast<double>(moduliQ_[d - l0]), qb = static_cast<double>(moduliQ_[d - l0 - 1]);
  const double encScale = GetScalingFactorReal(l0 + 2) * qa * qb / c->ct.scale();
  rlwe::Ciphertext w = transform(0, c->ct, encodingEntry, encScale);
  evaluator_.rescale_to_next_inplace(w);
  evaluator_.rescale_to_next_inplace(w);
  w.scale() = GetScalingFactorReal(l0 + 2);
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

  Ciphertext gr = bootstrapping::modularReduction(*this, re, bp.chebyshev),
             gi = bootstrapping::modularReduction(*this, im, bp.chebyshev);
  if (GetLevel(*gr) != GetLevel(*gi) || gr->noiseScaleDeg != gi->noiseScaleDeg)
    throw std::logic_error("EvalBootstrap: the two reductions ended apart");
  timesI(gi->ct, 1);
  Ciphertext u = EvalAdd(gr, gi);
  if (u->noiseScaleDeg == 2)
    rescaleDegreeTwo(*u);

  // Slots to coefficients at the factor of the level; the result keeps degree 2 (rescale deferred).
  const std::uint32_t lu = GetLevel(*u);
  if (lu != bp.depth - 1)
    throw std::logic_error("EvalBootstrap: the slots-to-coefficients step is at level " + std::to_string(lu) +
                           " instead of " + std::to_string(bp.depth - 1));
  auto r = std::make_shared<CiphertextImpl>();
  r->keyTag = tag;
  r->ct = transform(1, u->ct, decodingEntry, GetScalingFactorReal(lu));
  r->noiseScaleDeg = 2;
  return r;
}

} // namespace kestrova::rlwe::fhe
