#ifndef KESTROVA_TESTS_CIRCUIT_RUNTESTUTILS_H_
#define KESTROVA_TESTS_CIRCUIT_RUNTESTUTILS_H_

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/Node.h"
#include "circuit/Runner.h"
#include "circuit/WorkerMetadata.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/CircuitContext.h"
#include "support/ClearTestContext.h"

namespace kestrova {

/// Expects two complex vectors to agree slot by slot within tol.
inline void expectNear(const std::vector<std::complex<double>>& got,
                       const std::vector<std::complex<double>>& want,
                       double tol)
{
  ASSERT_GE(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i].real(), want[i].real(), tol) << "slot " << i;
    EXPECT_NEAR(got[i].imag(), want[i].imag(), tol) << "slot " << i;
  }
}

/// A ciphertext of one value recorded on rec and labelled.
inline CTile encryptLabelled(CircuitContext& rec,
                             double value,
                             const std::string& label)
{
  CTile x(rec);
  Encoder(rec).encodeEncrypt(x, std::vector<double>{value});
  rec.labelCtxt(x, label);
  return x;
}

/// A computation of k branches over one input x: branch b moves a copy of x
/// to CPU device b, multiplies it by an encrypted constant, rotates it by
/// 2^b, adds a scalar, multiplies it by a real plaintext and adds a complex
/// plaintext (constant and plaintexts on device b too), then moves back to
/// CPU 0; the branches are summed. Run directly on a context, or
/// recorded on a circuit-recording context (x labelled "x", the result
/// "out", the constants encrypted without label).
class BranchComputation
{
public:
  BranchComputation(int slots, int k) : slots(slots), k(k) {}

  std::vector<std::complex<double>> inputValues() const
  {
    std::vector<std::complex<double>> v(slots);
    for (int i = 0; i < slots; ++i)
      v[i] = {0.01 * (i % 37) - 0.2, 0.0};
    return v;
  }

  CTile encryptInput(const HeContext& he) const
  {
    CTile x(he);
    Encoder(he).encodeEncrypt(x, inputValues());
    return x;
  }

  /// The result computed directly on he, decrypted.
  std::vector<std::complex<double>> direct(const HeContext& he) const
  {
    CTile x = encryptInput(he);
    CTile res = compute(he, x);
    return Encoder(he).decryptDecodeComplex(res);
  }

  /// Records the computation on rec (already imitating or initialised) and
  /// returns the finished circuit.
  circuit::Circuit record(CircuitContext& rec) const
  {
    CTile x = encryptInput(rec);
    rec.labelCtxt(x, "x");
    CTile res = compute(rec, x);
    rec.labelCtxt(res, "out");
    rec.flush();
    return rec.circuit;
  }

private:
  CTile compute(const HeContext& he, const CTile& x) const
  {
    Encoder enc(he);
    std::vector<double> realVals(slots);
    std::vector<std::complex<double>> complexVals(slots);
    for (int i = 0; i < slots; ++i) {
      realVals[i] = 0.5 + 0.001 * (i % 11);
      complexVals[i] = {0.002 * (i % 5), 0.003 * (i % 7)};
    }
    std::optional<CTile> sum;
    for (int b = 0; b < k; ++b) {
      std::vector<double> constVals(slots, 0.3 + 0.1 * b);
      CTile c(he);
      enc.encodeEncrypt(c, constVals);
      c.toDevice(DEVICE_CPU, b);
      enc.setDefaultDevice(DEVICE_CPU, b);
      PTile pReal(he);
      enc.encode(pReal, realVals);
      PTile pComplex(he);
      enc.encode(pComplex, complexVals);
      enc.setDefaultDevice(DEVICE_CPU, 0);
      CTile t(x);
      t.toDevice(DEVICE_CPU, b);
      t.multiply(c);
      t.rotate(1 << b);
      t.addScalar(0.25 * (b + 1));
      t.multiplyPlain(pReal);
      t.addPlain(pComplex);
      t.toDevice(DEVICE_CPU, 0);
      if (sum)
        sum->add(t);
      else
        sum.emplace(t);
    }
    return *sum;
  }

  int slots;
  int k;
};

/// A recorded branch computation prepared as a model prepares it: the
/// constants handed to a memory cache (and forgotten by the circuit), their
/// input nodes marked to keep their outputs, the cache encrypted.
struct PreparedCircuit
{
  circuit::Circuit circuit;
  /// The constants' values, by input node id.
  std::map<uint64_t, circuit::LeveledRawValues> constants;
  std::unique_ptr<circuit::CtxtCacheMem> cache;

  PreparedCircuit(const HeContext& he, const BranchComputation& comp)
  {
    CircuitContext rec;
    rec.imitate(he);
    circuit = comp.record(rec);
    constants = circuit.getUnlabeledInputs();
    cache = std::make_unique<circuit::CtxtCacheMem>(he);
    circuit.saveUnlabeledInputs(cache.get(), true);
    circuit.reuseParams(true);
    cache->encrypt();
  }
};

/// Three runs in a row, each setting "x", running, checking "out" against
/// expected within tol and clearing the nodes.
template <class RunnerT, class EncoderT>
void expectThreeRuns(RunnerT& runner,
                     const CTile& x,
                     const EncoderT& enc,
                     const std::vector<std::complex<double>>& expected,
                     double tol)
{
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    runner.setByLabelCopy("x", x);
    runner.run();
    std::shared_ptr<CTile> out = runner.getCTileByLabel("out");
    ASSERT_NE(out, nullptr);
    expectNear(enc.decryptDecodeComplex(*out), expected, tol);
    runner.clearAfterRun();
  }
}

/// A chain of negations (one by default) of the input "x" into "out",
/// recorded on rec.
inline circuit::Circuit negationCircuit(CircuitContext& rec, int negations = 1)
{
  CTile x(rec);
  Encoder(rec).encodeEncrypt(x, std::vector<double>{2});
  rec.labelCtxt(x, "x");
  for (int i = 0; i < negations; ++i)
    x.negate();
  rec.labelCtxt(x, "out");
  rec.flush();
  return rec.circuit;
}

/// A context of the clear test backend with automatic bootstrapping on (from
/// chain index 1 to 4), and x * x at chain index 1 recorded without it ("x"
/// in, "out" out): run with the flag on, the product would bootstrap.
struct AutomaticBootstrappingSquare
{
  std::shared_ptr<ClearTestContext> he;
  circuit::Circuit circuit;

  AutomaticBootstrappingSquare()
  {
    ClearTestOptions opts;
    opts.bootstrappable = true;
    opts.automaticBootstrapping = true;
    opts.minChainIndexForBootstrapping = 1;
    opts.chainIndexAfterBootstrapping = 4;
    he = ClearTestContext::create(opts);
    opts.automaticBootstrapping = false;
    std::shared_ptr<ClearTestContext> plain = ClearTestContext::create(opts);
    CircuitContext rec;
    rec.imitate(*plain);
    CTile x(rec);
    Encoder(rec).encodeEncrypt(x, std::vector<double>{2, 3}, 1);
    rec.labelCtxt(x, "x");
    CTile y(x);
    y.multiply(x);
    rec.labelCtxt(y, "out");
    rec.flush();
    circuit = rec.circuit;
  }

  /// The input {2, 3} at chain index 1.
  CTile input() const
  {
    CTile x(*he);
    Encoder(*he).encodeEncrypt(x, std::vector<double>{2, 3}, 1);
    return x;
  }
};

/// Restores the runner's statistics settings (profiling time and file) when
/// it ends.
struct ProfilingGuard
{
  std::optional<int32_t> time = circuit::Runner::profilingTime;
  std::string file = circuit::Runner::timeStatsFile;
  ~ProfilingGuard()
  {
    circuit::Runner::profilingTime = time;
    circuit::Runner::timeStatsFile = file;
  }
};

/// Installs a test hook for its lifetime: Set is given a function that calls
/// action (which may capture), and null again at the end. One hook of a kind
/// at a time; set it before a run starts.
template <class Arg, void (*Set)(void (*)(Arg&))>
class HookGuard
{
public:
  explicit HookGuard(std::function<void(Arg&)> action)
  {
    current() = std::move(action);
    Set([](Arg& arg) { current()(arg); });
  }
  ~HookGuard()
  {
    Set(nullptr);
    current() = nullptr;
  }
  HookGuard(const HookGuard&) = delete;
  HookGuard& operator=(const HookGuard&) = delete;

private:
  static std::function<void(Arg&)>& current()
  {
    static std::function<void(Arg&)> action;
    return action;
  }
};

/// reduceInputs calls the action on every node its decrement releases, on the
/// releasing thread, between the decrement and the state write (see
/// Node::setReleaseHookForTest); it may be called from every worker at once.
using ReleaseHookGuard = HookGuard<circuit::Node, &circuit::Node::setReleaseHookForTest>;

/// Every run (run, preRun, runAssignments) calls the action on its calling
/// thread once it has been called, before it waits for another run and
/// before it starts (see Runner::setRunStartHookForTest).
using RunStartHookGuard = HookGuard<circuit::Runner, &circuit::Runner::setRunStartHookForTest>;

/// k CPU workers, devices 0 .. k-1.
inline std::vector<circuit::WorkerMetadata> cpuWorkers(int k)
{
  std::vector<circuit::WorkerMetadata> workers;
  for (int i = 0; i < k; ++i)
    workers.emplace_back(DEVICE_CPU, i, 1000000000);
  return workers;
}

} // namespace kestrova

#endif // KESTROVA_TESTS_CIRCUIT_RUNTESTUTILS_H_
