// The encrypted neural network on SEAL CKKS at 8192 slots: the 28 x 28 network of two 3 x 3 convolutions
// (2 filters each, square after the first), a flatten and two dense layers (1152 -> 16 -> 10, square
// between), compiled by the profile search (security off), with random weights.
//
// BM_NeuralNetLatency/threads:<t>/batch:<b>: one batch of the profile searched for the batch size b (1:
// the search's own choice, latency first); encryption, prediction and
// decryption timed separately (counters encrypt_ms, predict_ms, decrypt_ms; the benchmark time is the
// prediction). Target: 8 threads at least 0.6 x 8 times faster than 1 (0.6 x the core count on fewer
// cores).
//
// BM_NeuralNetMemory: resident memory of the network (model_mb: growth of the resident set over the
// initialisation), the peak of one prediction above the resident set before the network was built
// (predict_peak_mb) and the estimate of the profile (estimate_mb: model, input and output memory of its
// measures); peak_ratio = predict_peak_mb / estimate_mb, target 1.3 or less. The same with LAZY_LOADING
// (lazy_model_mb, lazy_predict_ms) against lazy mode NONE: lazy_memory_ratio = lazy_model_mb / model_mb,
// target 0.1 or less; lazy_time_ratio, target 1.5 or less.
//
// BM_NeuralNetMemoryPerNode: the batch-1 prediction run node by node as prediction runs it; prints the
// network's resident memory against the estimate and, per node, its time and the resident set before,
// at the peak of and after the node (MB above the resident set before the network was built).
// BM_NeuralNetLatency also prints, once per batch size, the tiles each node reads, writes and holds as
// weights: the nodes' loops share out tiles (and, with fewer input tiles than threads, the
// convolutions' contributions) among the threads.
//
// BM_NeuralNetProfileChoice: the predict time of the searched profile against fixed layouts. Every layout
// of 8192 slots of every mode is priced by the search's simulation; the KESTROVA_NN_BENCH_FIXED (default 6)
// cheapest by that price are compiled with a fixed layout and run for real once. Counters: chosen_ms,
// best_fixed_ms, ratio (target 1.2 or less), layouts (priced), run (run for real).
//
// BM_NeuralNetPlainTrainingEpoch: one plain training epoch (64 samples, "fitBatchSize" 16, so four
// batches) of the trainable part of the 28 x 28 network: its dense layers on the 1152 features its
// convolutions produce (1152 -> 16, square, 16 -> 10). The convolution and flatten nodes have no plain
// backward step, so the whole network cannot be trained in the clear. Counters: nodes_ms, the plain
// forward and backward steps of every node on the same batches timed alone and summed; ratio =
// epoch time / nodes_ms, target 1.2 or less.
//
// BM_NeuralNetTrainingBatch: one encrypted training batch (forward pass, loss gradient, backward pass,
// weight update) of a transformer-mode network [-1, 1, 4] -> x * w (w [4], trained) -> mean over axis 2,
// batch 4, on the bootstrapping operation-counting mockup. (A product by a [4, 1] weight in its place
// fails the matrix product's shape check in its HE backward step, so it is not timed here.) Counters:
// forward_mults (multiplications of the forward pass alone: ciphertext by ciphertext, by plaintext or
// scalar, and squares), batch_mults and mult_ratio, target 3 or less; batch_ct_mults (ciphertext by
// ciphertext and squares of the batch) and bootstraps of the batch.
//
// Usage: bench_NeuralNet [--benchmark_filter=...] [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetArch.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "hebase/HeContext.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/DoubleTensor.h"

using namespace kestrova;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
  return std::chrono::duration<double, std::milli>(d).count();
}

std::shared_ptr<NeuralNetPlain> conv28()
{
  TensorCircuit arch{TensorCircuitConfig()};
  auto in = arch.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 1, 28, 28}, 0)});
  std::shared_ptr<TcNode> prev = in;
  auto add = [&](const std::shared_ptr<TcNode>& n) {
    arch.addNode(n, {prev});
    prev = n;
  };
  auto conv = [] {
    auto c = std::make_shared<ConvolutionNode>();
    c->filterRows = c->filterCols = 3;
    c->numFilters = 2;
    return c;
  };
  auto square = [] {
    auto p = std::make_shared<PolyNode>();
    p->activationType = PolyNode::squareActivation;
    return p;
  };
  auto dense = [](int units) {
    auto f = std::make_shared<FcNode>();
    f->units = units;
    return f;
  };
  add(conv());
  add(square());
  add(conv());
  add(std::make_shared<FlattenNode>());
  add(dense(16));
  add(square());
  add(dense(10));
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  hp.setDouble("minRandValue", -0.1);
  hp.setDouble("maxRandValue", 0.1);
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromArch(hp, arch);
  return plain;
}

// Requirements of the search; a batch above 1 asks for a profile of that batch size.
HeRunRequirements requirements(int batch = 1)
{
  HeRunRequirements r;
  r.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  r.setFixedNumSlots(8192);
  r.setNotSecure();
  if (batch > 1)
    r.optimizeForBatchSize(batch);
  return r;
}

// The plain network, the searched profile and a context of it, made once.
struct Setup
{
  std::shared_ptr<NeuralNetPlain> plain = conv28();
  HeProfile profile;
  std::shared_ptr<HeContext> he;
  std::shared_ptr<DoubleTensor> images;

  explicit Setup(int batchRequirement)
  {
    const std::optional<HeProfile> p = HeModel::compile(*plain, requirements(batchRequirement));
    if (!p.has_value())
      throw std::runtime_error("the profile search found no profile");
    profile = *p;
    he = HeModel::createContext(profile);
    const int batch = std::max(1, profile.getOptimalBatchSize());
    images = std::make_shared<DoubleTensor>(std::vector<int>{batch, 1, 28, 28});
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < images->size(); ++i)
      images->at(i) = u(rng);
  }
};

Setup& setup(int batchRequirement = 1)
{
  static std::map<int, std::unique_ptr<Setup>> made;
  std::unique_ptr<Setup>& s = made[batchRequirement];
  if (!s)
    s = std::make_unique<Setup>(batchRequirement);
  return *s;
}

// Resident set and its peak (kB) from /proc/self/status.
long statusKb(const std::string& key)
{
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0)
      return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Frees what the allocator keeps, then returns the resident set in MB.
double residentMb()
{
  malloc_trim(0);
  return statusKb("VmRSS") / 1024.0;
}

void resetPeak()
{
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The profile with another lazy mode (and directory), through its JSON form.
HeProfile withLazyMode(const HeProfile& p, LazyMode mode, const std::string& dir)
{
  std::string text = p.toString();
  auto replaceValue = [&](const std::string& key, const std::string& value) {
    const size_t k = text.find("\"" + key + "\"");
    const size_t colon = text.find(':', k);
    const size_t end = text.find_first_of(",\n}", colon);
    text.replace(colon + 1, end - colon - 1, " " + value);
  };
  replaceValue("lazy_mode", std::to_string(static_cast<int>(mode)));
  replaceValue("lazy_load_dir", "\"" + dir + "\"");
  HeProfile res;
  res.fromString(text);
  return res;
}

struct Timings
{
  double encrypt = 0, predict = 0, decrypt = 0;
};

Timings runOnce(const HeModel& model, const std::shared_ptr<DoubleTensor>& x)
{
  Timings t;
  ModelIoEncoder io(model);
  EncryptedData in(model.getHeContext());
  auto t0 = Clock::now();
  io.encodeEncrypt(in, {x});
  auto t1 = Clock::now();
  EncryptedData out(model.getHeContext());
  model.predict(out, in);
  auto t2 = Clock::now();
  benchmark::DoNotOptimize(io.decryptDecodeOutput(out));
  auto t3 = Clock::now();
  t.encrypt = ms(t1 - t0);
  t.predict = ms(t2 - t1);
  t.decrypt = ms(t3 - t2);
  return t;
}

// The tiles each node's forward pass reads and writes and the weight tiles it holds, printed once
// per batch size.
void printTilesPerNode(const NeuralNet& model, int batch)
{
  static std::set<int> printed;
  if (!printed.insert(batch).second)
    return;
  const TensorCircuit& tc = model.getTensorCircuit();
  std::cerr << "tiles per node at batch " << batch << " (inputs -> output, weights):" << std::endl;
  for (int k : tc.getTopologicalOrder()) {
    const TcNode& node = tc.getNode(k);
    if (k == tc.getInputNodeIndex())
      continue; // its shape leaves the batch open: the input's tiles are counted when encrypted
    std::string in;
    for (const TcNode* p : node.getInputNodes())
      in += (in.empty() ? "" : "+") + (p->getIndexId() == tc.getInputNodeIndex()
                                           ? std::string("input")
                                           : std::to_string(p->getOutputMetadata().ttShape.getNumUsedTiles()));
    int weights = 0;
    for (const auto& entry : node.getUsedTilesCiHistogram())
      weights += entry.second;
    std::cerr << "  " << k << " " << node.getTypeAndNameAsString() << ": " << in << " -> "
              << node.getOutputMetadata().ttShape.getNumUsedTiles() << ", " << weights << std::endl;
  }
}

void BM_NeuralNetLatency(benchmark::State& state)
{
  Setup& s = setup(static_cast<int>(state.range(1)));
  const int threads = static_cast<int>(state.range(0));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  NeuralNet model(*s.he);
  model.encodeEncrypt(*s.plain, s.profile);
  printTilesPerNode(model, s.images->getDimSize(0));
  Timings sum;
  for (auto _ : state) {
    const Timings t = runOnce(model, s.images);
    state.SetIterationTime(t.predict / 1000.0);
    sum.encrypt += t.encrypt;
    sum.predict += t.predict;
    sum.decrypt += t.decrypt;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["encrypt_ms"] = sum.encrypt / n;
  state.counters["predict_ms"] = sum.predict / n;
  state.counters["decrypt_ms"] = sum.decrypt / n;
  state.counters["batch"] = s.images->getDimSize(0);
  {
    ModelIoEncoder io(model);
    EncryptedData in(model.getHeContext());
    io.encodeEncrypt(in, {s.images});
    state.counters["input_tiles"] = in.getBatch(0).getItems().at(0)->getNumUsedTiles();
  }
  state.SetLabel(s.profile.getModeName() + " " + s.profile.getTileLayout().toString());
  omp_set_num_threads(saved);
}
BENCHMARK(BM_NeuralNetLatency)
    ->ArgNames({"threads", "batch"})
    ->ArgsProduct({{1, 8}, {1, 64}})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NeuralNetMemory(benchmark::State& state)
{
  Setup& s = setup();
  const ModelMeasures& m = s.profile.getModelMeasures();
  const double estimateMb = (m.modelMemory + m.inputMemory + m.outputMemory) / (1024.0 * 1024.0);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kestrova_nn_bench_lazy";
  std::filesystem::remove_all(dir);
  for (auto _ : state) {
    double modelMb = 0, peakMb = 0, predictMs = 0, lazyModelMb = 0, lazyPredictMs = 0;
    {
      const double before = residentMb();
      NeuralNet model(*s.he);
      model.encodeEncrypt(*s.plain, s.profile);
      modelMb = residentMb() - before;
      resetPeak();
      predictMs = runOnce(model, s.images).predict;
      peakMb = statusKb("VmHWM") / 1024.0 - before;
    }
    {
      const HeProfile lazy = withLazyMode(s.profile, LAZY_LOADING, dir.string());
      const double before = residentMb();
      NeuralNet model(*s.he);
      model.encodeEncrypt(*s.plain, lazy);
      lazyModelMb = residentMb() - before;
      lazyPredictMs = runOnce(model, s.images).predict;
    }
    state.counters["model_mb"] = modelMb;
    state.counters["predict_peak_mb"] = peakMb;
    state.counters["estimate_mb"] = estimateMb;
    state.counters["peak_ratio"] = peakMb / estimateMb;
    state.counters["predict_ms"] = predictMs;
    state.counters["lazy_model_mb"] = lazyModelMb;
    state.counters["lazy_predict_ms"] = lazyPredictMs;
    state.counters["lazy_memory_ratio"] = lazyModelMb / modelMb;
    state.counters["lazy_time_ratio"] = lazyPredictMs / predictMs;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NeuralNetMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// Resident memory and time of each node of one prediction at batch 1, the circuit run node by node as
// prediction runs it (printed): the resident set before the node, its peak during the node and after
// it, above the resident set before the network was built. The allocator is not trimmed between
// nodes (the page faults of trimmed memory would be timed with the nodes).
void BM_NeuralNetMemoryPerNode(benchmark::State& state)
{
  Setup& s = setup();
  const ModelMeasures& m = s.profile.getModelMeasures();
  for (auto _ : state) {
    const double before = residentMb();
    NeuralNet model(*s.he);
    model.encodeEncrypt(*s.plain, s.profile);
    std::cerr << "model " << residentMb() - before << " MB (estimate " << m.modelMemory / 1048576.0
              << ", input " << m.inputMemory / 1048576.0 << ", output " << m.outputMemory / 1048576.0
              << "); used tiles by chain index:";
    for (const auto& [ci, n] : model.getUsedTiles())
      std::cerr << " " << ci << ":" << n;
    std::cerr << std::endl;
    ModelIoEncoder io(model);
    EncryptedData in(model.getHeContext());
    io.encodeEncrypt(in, {s.images});
    const std::vector<std::shared_ptr<const CTileTensor>> items = in.getBatch(0).getItems();
    const TensorCircuit& tc = model.getTensorCircuit();
    tc.resetOutputCache(true);
    auto x = std::make_shared<CTileTensor>(*items.at(0));
    x->setChainIndex(model.getBaseChainIndex());
    dynamic_cast<const InputNode&>(tc.getNode(tc.getInputNodeIndex())).setCachedOutput(x);
    x.reset();
    for (int k : tc.getTopologicalOrder()) {
      if (k == tc.getInputNodeIndex())
        continue;
      resetPeak();
      const double rss = statusKb("VmRSS") / 1024.0;
      const auto t0 = Clock::now();
      tc.getNode(k).forwardHeWrapper();
      const double took = ms(Clock::now() - t0);
      const double peak = statusKb("VmHWM") / 1024.0;
      std::cerr << "  " << k << " " << tc.getNode(k).getTypeAndNameAsString() << ": " << took
                << " ms, MB before " << rss - before << ", peak " << peak - before << ", after "
                << statusKb("VmRSS") / 1024.0 - before << std::endl;
    }
    tc.resetOutputCache(true);
  }
}
BENCHMARK(BM_NeuralNetMemoryPerNode)->Unit(benchmark::kMillisecond)->Iterations(1);

double realPredictMs(const Setup& s, const HeProfile& p)
{
  const std::shared_ptr<HeContext> he = HeModel::createContext(p);
  NeuralNet model(*he);
  model.encodeEncrypt(*s.plain, p);
  const int batch = std::max(1, p.getOptimalBatchSize());
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{batch, 1, 28, 28});
  for (int i = 0; i < x->size(); ++i)
    x->at(i) = s.images->at(i % s.images->size());
  return runOnce(model, x).predict;
}

void BM_NeuralNetProfileChoice(benchmark::State& state)
{
  Setup& s = setup();
  const char* env = std::getenv("KESTROVA_NN_BENCH_FIXED");
  const size_t runFixed = env != nullptr ? static_cast<size_t>(std::atoi(env)) : 6;
  for (auto _ : state) {
    const double chosen = realPredictMs(s, s.profile);
    // Every layout of every mode, priced by the search's own simulation.
    std::vector<HeProfile> priced;
    const HeRunRequirements r = requirements();
    const HeProfileOptimizer opt(*s.plain, r);
    for (const ModelMode& mode : NeuralNetArch::getModelModes(*s.plain))
      for (const TTShape& layout : opt.getAllLayouts(mode, 8192)) {
        std::optional<HeProfile> p;
        try {
          p = opt.evaluateLayout(layout, mode);
        } catch (const std::exception& e) {
          std::cerr << "layout " << layout << " of " << mode.name << ": " << e.what() << std::endl;
        }
        if (p.has_value())
          priced.push_back(*p);
      }
    std::sort(priced.begin(), priced.end(), [](const HeProfile& a, const HeProfile& b) {
      return a.getModelMeasures().predictCpuTime < b.getModelMeasures().predictCpuTime;
    });
    double best = -1;
    size_t run = 0;
    for (const HeProfile& p : priced) {
      if (run == runFixed)
        break;
      HeRunRequirements fixed = requirements();
      fixed.setFixedTileLayout(p.getTileLayout());
      const std::optional<HeProfile> compiled = HeModel::compile(*s.plain, fixed);
      if (!compiled.has_value())
        continue;
      const double t = realPredictMs(s, *compiled);
      std::cerr << "fixed " << compiled->getModeName() << " " << compiled->getTileLayout() << ": " << t
                << " ms" << std::endl;
      best = best < 0 ? t : std::min(best, t);
      ++run;
    }
    state.counters["chosen_ms"] = chosen;
    state.counters["best_fixed_ms"] = best;
    state.counters["ratio"] = best > 0 ? chosen / best : -1;
    state.counters["layouts"] = static_cast<double>(priced.size());
    state.counters["run"] = static_cast<double>(run);
  }
  state.SetLabel(s.profile.getModeName() + " " + s.profile.getTileLayout().toString());
}
BENCHMARK(BM_NeuralNetProfileChoice)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

namespace {

// ----- Training -----

std::shared_ptr<DoubleTensor> uniformTensor(const std::vector<int>& shape, unsigned seed, double lo, double hi)
{
  auto t = std::make_shared<DoubleTensor>(shape);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  for (int i = 0; i < t->size(); ++i)
    t->at(i) = u(rng);
  return t;
}

// A plain network whose epoch can be called directly: the declared fit inputs of a network hold one
// label per sample, the 10 outputs here need 10.
class EpochPlain : public NeuralNetPlain
{
public:
  using NeuralNetPlain::fitImpl;
};

// The dense layers of the 28 x 28 network, in fit mode.
std::shared_ptr<EpochPlain> conv28DenseTail(int fitBatchSize)
{
  TensorCircuit arch{TensorCircuitConfig()};
  auto in = arch.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 1152}, 0)});
  std::shared_ptr<TcNode> prev = in;
  auto add = [&](const std::shared_ptr<TcNode>& n) {
    arch.addNode(n, {prev});
    prev = n;
  };
  auto dense = [](int units) {
    auto f = std::make_shared<FcNode>();
    f->units = units;
    return f;
  };
  auto square = std::make_shared<PolyNode>();
  square->activationType = PolyNode::squareActivation;
  add(dense(16));
  add(square);
  add(dense(10));
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  hp.setTrainable(true);
  hp.setDouble("minRandValue", -0.05);
  hp.setDouble("maxRandValue", 0.05);
  hp.fitHyperParams.setFitBatchSize(fitBatchSize);
  hp.fitHyperParams.setLearningRate(0.01);
  hp.fitHyperParams.setNumberOfEpochs(1);
  auto plain = std::make_shared<EpochPlain>();
  plain->initFromArch(hp, arch);
  return plain;
}

// The plain forward and backward steps of every node on the batches of the epoch, each timed alone.
double nodeStepsMs(NeuralNetPlain& plain, const DoubleTensor& x, int fitBatchSize)
{
  const TensorCircuit& tc = plain.getTensorCircuit();
  const int input = tc.getInputNodeIndex();
  double total = 0;
  for (int start = 0; start < x.getDimSize(0); start += fitBatchSize) {
    const DoubleTensor batch = x.getSlice(0, start, fitBatchSize);
    std::vector<DoubleTensor> outputs(tc.getNumNodes());
    plain.fitForwardPass(outputs, batch);
    for (int i : tc.getTopologicalOrder()) {
      if (i == input)
        continue;
      const TcNode& node = tc.getNode(i);
      std::vector<DoubleTensor> inputs;
      for (const TcNode* p : node.getInputNodes())
        inputs.push_back(outputs.at(p->getIndexId()));
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(node.tcComputeForwardPlainWrapper(inputs));
      // The gradient's values do not change the work; the output has its shape.
      benchmark::DoNotOptimize(node.tcComputeBackwardPlainWrapper(outputs.at(i), inputs));
      auto t2 = Clock::now();
      total += ms(t2 - t0);
      node.resetPlainGradients();
    }
  }
  return total;
}

void BM_NeuralNetPlainTrainingEpoch(benchmark::State& state)
{
  const int fitBatchSize = 16;
  const auto plain = conv28DenseTail(fitBatchSize);
  const auto x = uniformTensor({64, 1152}, 7, 0, 1);
  const auto t = uniformTensor({64, 10}, 8, -1, 1);
  double epochMs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    plain->fitImpl({x, t});
    const double e = ms(Clock::now() - t0);
    state.SetIterationTime(e / 1000.0);
    epochMs += e;
  }
  epochMs /= static_cast<double>(state.iterations());
  double nodesMs = 0;
  const int rounds = 5;
  for (int r = 0; r < rounds; ++r)
    nodesMs += nodeStepsMs(*plain, *x, fitBatchSize);
  nodesMs /= rounds;
  state.counters["epoch_ms"] = epochMs;
  state.counters["nodes_ms"] = nodesMs;
  state.counters["ratio"] = epochMs / nodesMs;
}
BENCHMARK(BM_NeuralNetPlainTrainingEpoch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

int countMultiplications(const RunStats& stats)
{
  return stats.getOperationCount(RunStats::MULTIPLY_RAW) +
         stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW) +
         stats.getOperationCount(RunStats::SQUARE_RAW);
}

void BM_NeuralNetTrainingBatch(benchmark::State& state)
{
  auto he = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 12, 40, 20);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->targetChainIndex = 10;
  req.bootstrapConfig->minChainIndexForBootstrapping = 3;
  he->init(req);

  TensorCircuit arch{TensorCircuitConfig()};
  auto in = arch.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 1, 4}, 0)});
  auto mul = std::make_shared<MulUnaryNode>();
  mul->setPlainWeightShape(0, {4});
  arch.addNode(mul, {in});
  auto mean = std::make_shared<ReduceMeanNode>();
  mean->axis = 2;
  arch.addNode(mean, {mul});
  PlainModelHyperParams hp;
  hp.setInitRandomWeights(true);
  hp.setTrainable(true);
  hp.setModelSubclass("bert");
  hp.fitHyperParams.setFitBatchSize(4);
  hp.fitHyperParams.setLearningRate(0.1);
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromArch(hp, arch);
  NeuralNet model(*he);
  model.encodeEncrypt(*plain, HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({4, 4, 4}),
                                                       ModelMode::TRANSFORMER_MODE, 2, true, false, NONE,
                                                       he->getContextFileHeaderCode()));
  ModelIoEncoder io(model);
  EncryptedData data(*he);
  io.encodeEncrypt(data, {uniformTensor({4, 1, 4}, 9, -1, 1), uniformTensor({4, 1}, 10, -1, 1)});
  // The inputs as fit hands them to the batch: brought to the model's chain index.
  const HeModel::CInputs items = model.validateCiAndBootstrapInputs(data.getBatch(0).getItems());

  int forwardMults = 0, batchMults = 0, bootstraps = 0, batchCtMults = 0;
  for (auto _ : state) {
    model.getTensorCircuit().resetOutputCache(false);
    he->startOperationCountTrack();
    model.fitForwardPass(*items.at(0));
    he->stopOperationCountTrack();
    forwardMults = countMultiplications(*he->getRunStats());

    auto t0 = Clock::now();
    he->startOperationCountTrack();
    model.fitImpl(items, nullptr);
    model.fitBatchEnd();
    he->stopOperationCountTrack();
    state.SetIterationTime(ms(Clock::now() - t0) / 1000.0);
    batchMults = countMultiplications(*he->getRunStats());
    bootstraps = he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP);
    batchCtMults = he->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW) +
                   he->getRunStats()->getOperationCount(RunStats::SQUARE_RAW);
  }
  state.counters["forward_mults"] = forwardMults;
  state.counters["batch_mults"] = batchMults;
  state.counters["mult_ratio"] = forwardMults == 0 ? 0.0 : static_cast<double>(batchMults) / forwardMults;
  state.counters["bootstraps"] = bootstraps;
  state.counters["batch_ct_mults"] = batchCtMults;
}
BENCHMARK(BM_NeuralNetTrainingBatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
