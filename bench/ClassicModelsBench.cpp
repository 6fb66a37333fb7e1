// The classic models' costs against the work they must do:
//
// - BM_KMeansPredict: the encrypted k-means model (4 centroids of 4 features, SEAL CKKS at 8192 slots, layout
//   [4, 4, 512]) predicts one batch through HeModel::predict, against its subtraction, square and sum over
//   dimension 0 called directly on the same input and centroids. Counters direct_ms, model_ms and ratio
//   (target 1.05 or less).
// - BM_KmeansHamming/<threads>: KMeansOpt::kmeansHamming on 20000 rows of 64 values into 16 clusters, at
//   most 10 iterations, groups of 8, on 1 and 4 threads (target: 4 threads at least 2.5 times faster).
//   BM_KmeansHammingTenIterations: the same data, all 10 iterations (no early stop) on one thread, the work
//   bench/python/bench_ai_bindings.py times through Python.
// - BM_AmlFitEnd: Aml::fitEnd of one iteration at 16384 slots and 300 accounts (3 blocks of 128), against the
//   plaintext products, the mask multiplication and the replication it performs, timed alone on the same
//   risks (the plaintexts encoded beforehand). Counters direct_ms, model_ms and ratio (target 1.3 or less).
// - BM_ArimaPredict: the encrypted ARIMA model (p 2, d 0, numValuesUsedForPrediction 16, SEAL CKKS at 4096
//   slots) forecasts one series through HeModel::predict (15 passes of its error recursion), against the
//   operations of one pass (one multiplication, one addition, one subtraction, one rotation) timed alone on
//   the same chain of ciphertexts. Counters per_pass_ms (the model's time divided by its passes), ops_ms (one
//   pass's operations) and ratio (target 1.2 or less).
// - BM_LogisticRegressionPredict: the encrypted logistic regression (32 features, degree-9 sigmoid, SEAL CKKS
//   at 8192 slots, layout [32, 1, 256]) predicts one batch through HeModel::predict, against its
//   multiplyAndSumTo, addTileTensor and sigmoidInPlace called directly on the same input, weights and bias.
//   Counters direct_ms, model_ms and ratio (target 1.05 or less).
// - BM_LogisticRegressionIo: the client-server road of the same logistic regression (32 features, degree-9
//   sigmoid) read from a JSON weights buffer, compiled for SEAL CKKS (insecure, 8192 slots, batch size 8192) on
//   the context the profile calls for: ModelIoEncoder::encodeEncrypt of 8192 samples, HeModel::predict of that
//   one batch and ModelIoEncoder::decryptDecodeOutput of the prediction, each timed alone. Counters
//   encode_encrypt_ms, predict_ms and decrypt_decode_ms; bench/python/bench_ai_bindings.py times the same three
//   steps through Python.
// - BM_LinearRegressionEncodeEncrypt: LinearRegressionEstimator::encodeEncrypt of 100000 x 8 samples and their
//   100000 labels (SEAL CKKS, insecure, 4096 slots); bench/python/bench_ai_bindings.py times the same work
//   through Python.
//
// Usage: bench_ClassicModels [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>

#include <omp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModel.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/aml/Aml.h"
#include "ai/aml/AmlPlain.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansOpt.h"
#include "ai/kmeans/KMeansPlain.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/LinearRegressionEstimator.h"
#include "math/TTFunctionEvaluator.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

using namespace kestrova;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
  return std::chrono::duration<double>(d).count();
}

// Runs the model's operations alone (`ops`) and then the model's prediction in every iteration; gives
// the mean seconds per iteration of each.
template <class Ops>
std::pair<double, double> timeOpsAndModel(benchmark::State& state, HeModel& model,
                                          const HeModel::CInputs& inputs, Ops ops)
{
  double direct = 0;
  double viaModel = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    ops();
    Clock::time_point t1 = Clock::now();
    HeModel::COutputs out = model.predict(inputs);
    benchmark::DoNotOptimize(out);
    Clock::time_point t2 = Clock::now();
    direct += seconds(t1 - t0);
    viaModel += seconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  return {direct / n, viaModel / n};
}

void reportOpsAndModel(benchmark::State& state, const std::pair<double, double>& times)
{
  state.counters["direct_ms"] = times.first * 1e3;
  state.counters["model_ms"] = times.second * 1e3;
  state.counters["ratio"] = times.second / times.first;
}

void BM_KMeansPredict(benchmark::State& state)
{
  SealCkksContext he;
  he.init(HeConfigRequirement::insecure(8192, 2, 40, 20));
  const TTShape layout({4, 4, 512});
  DoubleTensor c({4, 4});
  for (int i = 0; i < c.size(); ++i)
    c.at(i) = 0.1 * (i % 7) - 0.3;
  KMeansPlain plain;
  plain.setCentroids(c);
  KMeans model(he);
  model.encodeEncrypt(plain, HeProfile::createForTest(he.getHeConfigRequirement(), layout, "DEFAULT", 2,
                                                      true, false, NONE, he.getContextFileHeaderCode()));

  const TTEncoder enc(he);
  DoubleTensor x({4, 1, 512});
  for (int i = 0; i < x.size(); ++i)
    x.at(i) = 0.05 * (i % 11) - 0.25;
  auto input = std::make_shared<CTileTensor>(he);
  enc.encodeEncrypt(*input, model.getInputsHeTensorMetadata().at(0).ttShape, x, -1);
  CTileTensor centroids(he);
  DoubleTensor packed = c;
  packed.transpose(0, 1);
  packed.addDim(2, 1);
  enc.encodeEncrypt(centroids, layout.getWithDuplicatedDim(2), packed, -1);
  const HeModel::CInputs inputs = {input};

  reportOpsAndModel(state, timeOpsAndModel(state, model, inputs, [&] {
                      CTileTensor r = *input;
                      r.subTileTensor(centroids);
                      r.square();
                      r.sumOverDim(0);
                      benchmark::DoNotOptimize(r);
                    }));
}

// kmeansHamming on 20000 rows of 64 bits (about one in ten set) into 16 clusters, at most 10 iterations,
// groups of 8, on the given threads, stopping after patience unchanged iterations (0: never).
void runKmeansHamming(benchmark::State& state, const std::vector<float>& arr, int threads, int patience)
{
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  std::vector<int> labels, sizes;
  for (auto _ : state) {
    KMeansOpt::kmeansHamming(16, arr, 20000, 64, 10, 8, patience, labels, sizes);
    benchmark::DoNotOptimize(labels);
  }
  omp_set_num_threads(before);
}

void BM_KmeansHamming(benchmark::State& state)
{
  std::mt19937 gen(11);
  std::bernoulli_distribution bit(0.1);
  std::vector<float> arr(20000 * 64);
  for (float& v : arr)
    v = bit(gen) ? 1.0f : 0.0f;
  runKmeansHamming(state, arr, static_cast<int>(state.range(0)), 1);
}

// All 10 iterations on one thread, on bits bench/python/bench_ai_bindings.py makes the same way (element i
// is set when the low 32 bits of i * 2654435761 are below 2^32 / 10): the work it times through Python.
void BM_KmeansHammingTenIterations(benchmark::State& state)
{
  std::vector<float> arr(20000 * 64);
  for (size_t i = 0; i < arr.size(); ++i)
    arr[i] = static_cast<uint32_t>(i * 2654435761u) < 429496730u ? 1.0f : 0.0f;
  runKmeansHamming(state, arr, 1, 0);
}

// The shapes Aml lays its blocks in at 16384 slots (tiles [128, 128, 1]).
TTShape amlBenchShape(const std::vector<int>& originalSizes, bool duplicateDim0)
{
  TTShape shape({128, 128, 1});
  for (int d = 0; d < 3; ++d)
    if (originalSizes[d] != -1)
      shape.getDim(d).setOriginalSize(originalSizes[d], false);
  if (duplicateDim0)
    shape.getDim(0).setFullyDuplicated();
  return shape;
}

void BM_AmlFitEnd(benchmark::State& state)
{
  const int n = 300;
  const double delta = 0.3;
  SealCkksContext he;
  he.init(HeConfigRequirement::insecure(16384, 3, 40, 20));
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> account(0, n - 1);
  std::uniform_int_distribution<int> amount(1, 1000);
  std::ostringstream csv;
  for (int t = 0; t < 3000; ++t)
    csv << account(gen) << "," << account(gen) << "," << amount(gen) << "\n";
  PlainModelHyperParams hp;
  hp.setTrainable(true);
  hp.setNumAccounts(n);
  hp.setAmlDelta(delta);
  hp.setAmlIterations(1);
  hp.fitHyperParams.setFitBatchSize(1);
  AmlPlain plain;
  plain.init(hp, {std::make_shared<std::istringstream>(csv.str())}, {"t.csv"});
  const HeProfile profile = HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({128, 128, 1}),
                                                     "Default", 2, true, false, NONE,
                                                     he.getContextFileHeaderCode());

  const TTEncoder enc(he);
  DoubleTensor r({1, n, 1});
  for (int a = 0; a < n; ++a)
    r.at(0, a, 0) = 0.001 * a;
  auto risks = std::make_shared<CTileTensor>(he);
  enc.encodeEncrypt(*risks, amlBenchShape({1, n, -1}, true), r, -1);

  // The plaintext blocks of one even iteration, encoded beforehand.
  const TTShape matrixShape = amlBenchShape({128, n, 1}, false);
  std::vector<double> incoming(n, 0);
  for (const auto& [source, destinations] : plain.getTransactions())
    for (const auto& [destination, a] : destinations)
      incoming[destination] += a;
  std::vector<PTileTensor> scaling, weights;
  for (int k = 0; k < 3; ++k) {
    DoubleTensor d(std::vector<int>{128, n, 1});
    DoubleTensor w(std::vector<int>{128, n, 1});
    for (int j = 0; j < 128 && k * 128 + j < n; ++j)
      d.at(j, k * 128 + j) = 1 - delta;
    for (const auto& [source, destinations] : plain.getTransactions())
      for (const auto& [destination, a] : destinations)
        if (destination / 128 == k)
          w.at(destination % 128, source) = delta / incoming[destination] * a;
    scaling.emplace_back(he);
    weights.emplace_back(he);
    enc.encode(scaling.back(), matrixShape, d, risks->getChainIndex());
    enc.encode(weights.back(), matrixShape, w, risks->getChainIndex());
  }

  double direct = 0;
  double viaModel = 0;
  for (auto _ : state) {
    Aml model(he);
    model.encodeEncrypt(plain, profile);
    model.fitImpl({risks}, nullptr);
    Clock::time_point t0 = Clock::now();
    std::vector<CTileTensor> scaled, product;
    for (int k = 0; k < 3; ++k) {
      scaled.push_back(risks->getMatrixMultiplication(scaling[k], 1));
      product.push_back(risks->getMultiplyPlainAndSum(weights[k], 1));
    }
    CTileTensor res = CTileTensor::combineAlongDim(scaled, 0);
    res.resizeOriginalDim(0, n);
    CTileTensor p = CTileTensor::combineAlongDim(product, 0);
    p.resizeOriginalDim(0, n);
    res.add(p);
    res.clearUnknowns();
    res.duplicateOverDim(1);
    benchmark::DoNotOptimize(res);
    Clock::time_point t1 = Clock::now();
    model.fitEnd();
    Clock::time_point t2 = Clock::now();
    direct += seconds(t1 - t0);
    viaModel += seconds(t2 - t1);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = direct / iterations * 1e3;
  state.counters["model_ms"] = viaModel / iterations * 1e3;
  state.counters["ratio"] = viaModel / direct;
}

void BM_ArimaPredict(benchmark::State& state)
{
  const int slots = 4096;
  const int numValues = 16;
  const int p = 2;
  const int passes = numValues - p + 1;
  SealCkksContext he;
  he.init(HeConfigRequirement::insecure(slots, passes + 3, 40, 20));
  PlainModelHyperParams hp;
  hp.setP(p);
  hp.setNumValuesUsedForPrediction(numValues);
  hp.setMu(0.2);
  hp.setPhi({0.5, -0.2});
  hp.setTheta1(0.3);
  ArimaPlain plain;
  plain.init(hp, {}, {});
  Arima model(he);
  model.encodeEncrypt(plain, HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({slots, 1}),
                                                      "Default", -1, true, false, NONE,
                                                      he.getContextFileHeaderCode()));
  DoubleTensor x({numValues, 1});
  for (int i = 0; i < numValues; ++i)
    x.at(i) = 0.1 * (i % 5) - 0.2;
  auto input = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*input, model.getInputsHeTensorMetadata().at(0).ttShape, x,
                              model.getBaseChainIndex());
  const HeModel::CInputs inputs = {input};
  const Encoder enc(he);
  CTile theta1(he), ar(he);
  enc.encodeEncrypt(theta1, 0.3, model.getBaseChainIndex());
  enc.encodeEncrypt(ar, 0.1, model.getBaseChainIndex() - 1);
  const CTile series = input->getTileByFlatIndex(0);

  // The passes of the recursion, alone: resid * theta1, + ar, x - result, rotation.
  const auto times = timeOpsAndModel(state, model, inputs, [&] {
    CTile resid = series;
    CTile result(he);
    for (int i = 0; i < passes; ++i) {
      result = ar;
      if (i > 0) {
        resid.multiply(theta1);
        result.add(resid);
      }
      if (i + 1 < passes) {
        resid = series;
        resid.sub(result);
        resid.rotate(-1);
      }
    }
    benchmark::DoNotOptimize(result);
  });
  state.counters["per_pass_ms"] = times.second / passes * 1e3;
  state.counters["ops_ms"] = times.first / passes * 1e3;
  state.counters["ratio"] = times.second / times.first;
}

void BM_LogisticRegressionPredict(benchmark::State& state)
{
  SealCkksContext he;
  he.init(HeConfigRequirement::insecure(8192, 8, 40, 20));
  const int features = 32;
  const TTShape layout({features, 1, 256});
  DoubleTensor w({features, 1, 1});
  for (int i = 0; i < features; ++i)
    w.at(i) = 0.02 * (i % 9) - 0.08;
  PlainModelHyperParams hp;
  hp.setLogisticRegressionActivation(SIGMOID_POLY_9);
  LogisticRegressionPlain plain;
  plain.initFromTensor(hp, w, 0.1);
  LogisticRegression model(he);
  model.encodeEncrypt(plain, HeProfile::createForTest(he.getHeConfigRequirement(), layout, "DEFAULT", 2, true,
                                                      false, NONE, he.getContextFileHeaderCode()));

  const TTEncoder enc(he);
  DoubleTensor x({features, 1, 256});
  for (int i = 0; i < x.size(); ++i)
    x.at(i) = 0.05 * (i % 13) - 0.3;
  auto input = std::make_shared<CTileTensor>(he);
  enc.encodeEncrypt(*input, model.getInputsHeTensorMetadata().at(0).ttShape, x,
                    model.getInputsHeTensorMetadata().at(0).chainIndex);
  const HeModel::CInputs inputs = {input};
  const TTFunctionEvaluator evaluator(he);

  reportOpsAndModel(state, timeOpsAndModel(state, model, inputs, [&] {
                      CTileTensor r = *input;
                      model.getWeights()->multiplyAndSumTo(r, 0);
                      r.addTileTensor(*model.getBias());
                      evaluator.sigmoidInPlace(r, SIGMOID_DEGREE_9_POLYNOMIAL);
                      benchmark::DoNotOptimize(r);
                    }));
}

void BM_LogisticRegressionIo(benchmark::State& state)
{
  const int features = 32, samples = 8192;
  std::string weights = "{\"coef_\": [[";
  for (int i = 0; i < features; ++i)
    weights += (i > 0 ? ", " : "") + std::to_string(0.02 * (i % 9) - 0.08);
  weights += "]], \"intercept_\": [0.1]}";
  PlainModelHyperParams hp;
  hp.setLogisticRegressionActivation(SIGMOID_POLY_9);
  const std::shared_ptr<PlainModel> plain =
      PlainModel::create(hp, {std::make_shared<std::istringstream>(weights)}, {"w.json"});
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  req.setNotSecure();
  req.setFixedNumSlots(8192);
  req.optimizeForBatchSize(samples);
  const HeProfile profile = HeModel::compile(*plain, req).value();
  const std::shared_ptr<HeContext> he = HeModel::createContext(profile);
  const std::shared_ptr<HeModel> model = plain->getEmptyHeModel(*he);
  model->encodeEncrypt(*plain, profile);
  const ModelIoEncoder encoder(*model);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{samples, features});
  for (int i = 0; i < x->size(); ++i)
    x->at(i) = 0.05 * (i % 13) - 0.3;

  double encodeEncrypt = 0, predict = 0, decryptDecode = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    EncryptedData in(*he);
    encoder.encodeEncrypt(in, {x});
    Clock::time_point t1 = Clock::now();
    EncryptedData out(*he);
    model->predict(out, in);
    Clock::time_point t2 = Clock::now();
    std::shared_ptr<const DoubleTensor> y = encoder.decryptDecodeOutput(out);
    benchmark::DoNotOptimize(y);
    Clock::time_point t3 = Clock::now();
    encodeEncrypt += seconds(t1 - t0);
    predict += seconds(t2 - t1);
    decryptDecode += seconds(t3 - t2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["encode_encrypt_ms"] = encodeEncrypt / n * 1e3;
  state.counters["predict_ms"] = predict / n * 1e3;
  state.counters["decrypt_decode_ms"] = decryptDecode / n * 1e3;
}

void BM_LinearRegressionEncodeEncrypt(benchmark::State& state)
{
  SealCkksContext he;
  he.init(HeConfigRequirement::insecure(4096, 8, 40, 20));
  const LinearRegressionEstimator estimator(he);
  const int rows = 100000, features = 8;
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{rows, features});
  auto y = std::make_shared<DoubleTensor>(std::vector<int>{rows, 1});
  for (int i = 0; i < x->size(); ++i)
    x->at(i) = 0.001 * (i % 997) - 0.5;
  for (int i = 0; i < y->size(); ++i)
    y->at(i) = 0.002 * (i % 499) - 0.5;
  for (auto _ : state) {
    std::vector<std::shared_ptr<const CTileTensor>> out;
    estimator.encodeEncrypt(out, {x, y});
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_KMeansPredict)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KmeansHamming)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KmeansHammingTenIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AmlFitEnd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArimaPredict)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogisticRegressionPredict)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogisticRegressionIo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinearRegressionEncodeEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
