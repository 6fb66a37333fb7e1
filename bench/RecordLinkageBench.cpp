// Record linkage: loading generated records from a stream (parsing, cleaning,
// nickname replacement, shuffling) and shingling every record by a rule of
// two similarity groups on 1 and 8 threads; SHA-256, the commutative
// encryption (side A, side B, serialising and deserialising a point) against
// a bare variable-base P-256 multiplication, on 1 and 8 threads; the band
// digests of one record.
//
// Targets: a digest on 8 threads within 1.5x of its time on 1 (no algorithm
// fetch per call); side A at most 2.5x the bare multiplication; side A and
// side B on 8 threads at least 5x the throughput of 1 thread (idle machine).
//
// The records are 100000 generated lines of four fields (id, first, last,
// dob) from a fixed seed. Shingling only reads shared state (records, field
// index, rule), so the 8-thread time should be well under a fifth of the
// 1-thread time on an idle machine with 8 cores.
//
// Usage: build/bench/bench_RecordLinkage (with KESTROVA_RESOURCES_DIR set to
// the repository's resources/, which holds er/nick_to_name.csv)

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "er/Encryptor.h"
#include "er/MinHash.h"
#include "er/Preprocessor.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"
#include "hebase/utils/ParallelUtils.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

const int NUM_RECORDS = 100000;

const RecordLinkageConfig& config()
{
  static const RecordLinkageConfig c = [] {
    RecordLinkageConfig res;
    res.setRecordsFields({"id", "first", "last", "dob"}, "first");
    res.setNumBandsAndSizeBands(10, 5);
    return res;
  }();
  return c;
}

// NUM_RECORDS CSV lines from a fixed seed.
const std::string& csvText()
{
  static const std::string text = [] {
    const std::vector<std::string> first = {"Alice", "Bob", "Carol", "David", "Emma", "Frank",
                                            "Grace", "Henry", "Irene", "Jim", "Kate", "Liam"};
    const std::vector<std::string> last = {"Smith", "Johnson", "O'Brien", "Garcia", "Lee",
                                           "Miller", "Davis", "\"Martin, Jr.\"", "Wilson"};
    std::mt19937 gen(2026);
    std::ostringstream out;
    for (int i = 0; i < NUM_RECORDS; ++i) {
      out << i << "," << first[gen() % first.size()] << "," << last[gen() % last.size()]
          << (gen() % 1000) << "," << 1940 + gen() % 70 << "-" << 1 + gen() % 12 << "-"
          << 1 + gen() % 28 << "\n";
    }
    return out.str();
  }();
  return text;
}

void BM_LoadRecords(benchmark::State& state)
{
  const std::string& text = csvText();
  for (auto _ : state) {
    Preprocessor p(config());
    std::istringstream in(text);
    p.initFromStream(in, -1);
    benchmark::DoNotOptimize(p.getNumRecords());
  }
  state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}
BENCHMARK(BM_LoadRecords)->Unit(benchmark::kMillisecond);

void BM_ShingleAll(benchmark::State& state)
{
  static const std::unique_ptr<Preprocessor> p = [] {
    auto res = std::make_unique<Preprocessor>(config());
    std::istringstream in(csvText());
    res->initFromStream(in, -1);
    return res;
  }();
  RecordLinkageRule rule(config());
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("last", RL_RULE_SIMILAR, 2, 3);
  rule.setField("dob", RL_RULE_SIMILAR, 1, 2);
  const int threads = static_cast<int>(state.range(0));
  const long n = p->getNumRecords();
  std::vector<std::vector<std::string>> out(n);
  for (auto _ : state) {
    ParallelExceptionCollector errors;
#pragma omp parallel for num_threads(threads) schedule(static)
    for (long i = 0; i < n; ++i)
      errors.run([&] { out[i] = p->breakToShinglesByRule(static_cast<int>(i), rule); });
    errors.rethrow();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ShingleAll)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs op(i) for i in [0, items) per iteration on the given number of
// threads; items per second is the throughput.
const long ITEMS_PER_ROUND = 256;

template <typename Op>
void runThreaded(benchmark::State& state, Op&& op, long items = ITEMS_PER_ROUND)
{
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ParallelExceptionCollector errors;
#pragma omp parallel for num_threads(threads) schedule(static)
    for (long i = 0; i < items; ++i)
      errors.run([&] { op(i); });
    errors.rethrow();
  }
  state.SetItemsProcessed(state.iterations() * items);
}

const std::vector<Hash256>& hashes()
{
  static const std::vector<Hash256> h = [] {
    std::vector<Hash256> res(ITEMS_PER_ROUND);
    for (long i = 0; i < ITEMS_PER_ROUND; ++i)
      res[i] = Encryptor::sha256("record " + std::to_string(i));
    return res;
  }();
  return h;
}

const Encryptor& encryptor()
{
  static const Encryptor e(config());
  return e;
}

// Points of side A, as texts.
const std::vector<SerializedPoint>& pointTexts()
{
  static const std::vector<SerializedPoint> t = [] {
    std::vector<SerializedPoint> res(ITEMS_PER_ROUND);
    for (long i = 0; i < ITEMS_PER_ROUND; ++i)
      encryptor().serializePoint(res[i], encryptor().encryptHashSideA(hashes()[i]).get());
    return res;
  }();
  return t;
}

void BM_Sha256(benchmark::State& state)
{
  // Many digests per region, so that the region's start does not dominate.
  const long items = 1L << 16;
  std::vector<Hash256> out(items);
  runThreaded(state, [&](long i) { out[i] = Encryptor::sha256("1_abc_0_0 shingle"); }, items);
}
BENCHMARK(BM_Sha256)->Arg(1)->Arg(8)->UseRealTime();

void BM_SideA(benchmark::State& state)
{
  const Encryptor& e = encryptor();
  runThreaded(state, [&](long i) { benchmark::DoNotOptimize(e.encryptHashSideA(hashes()[i])); });
}
BENCHMARK(BM_SideA)->Arg(1)->Arg(8)->UseRealTime();

void BM_SideB(benchmark::State& state)
{
  const Encryptor& e = encryptor();
  std::vector<EcPointPtr> points(ITEMS_PER_ROUND);
  for (long i = 0; i < ITEMS_PER_ROUND; ++i)
    points[i] = e.encryptHashSideA(hashes()[i]);
  runThreaded(state, [&](long i) { e.encryptPointSideB(points[i].get()); });
}
BENCHMARK(BM_SideB)->Arg(1)->Arg(8)->UseRealTime();

void BM_SerializePoint(benchmark::State& state)
{
  const Encryptor& e = encryptor();
  std::vector<EcPointPtr> points(ITEMS_PER_ROUND);
  for (long i = 0; i < ITEMS_PER_ROUND; ++i)
    points[i] = e.encryptHashSideA(hashes()[i]);
  std::vector<SerializedPoint> out(ITEMS_PER_ROUND);
  runThreaded(state, [&](long i) { e.serializePoint(out[i], points[i].get()); });
}
BENCHMARK(BM_SerializePoint)->Arg(1)->Arg(8)->UseRealTime();

void BM_DeserializePoint(benchmark::State& state)
{
  const Encryptor& e = encryptor();
  std::vector<EcPointPtr> points(ITEMS_PER_ROUND);
  for (long i = 0; i < ITEMS_PER_ROUND; ++i)
    points[i] = e.newPoint();
  const std::vector<SerializedPoint>& texts = pointTexts();
  runThreaded(state, [&](long i) { e.deserializePoint(points[i].get(), texts[i]); });
}
BENCHMARK(BM_DeserializePoint)->Arg(1)->Arg(8)->UseRealTime();

// The yardstick: OpenSSL's variable-base multiplication of a P-256 point.
void BM_BareMultiplication(benchmark::State& state)
{
  const EC_GROUP* group = config().getEcGroup();
  BIGNUM* scalar = BN_new();
  BN_rand_range(scalar, EC_GROUP_get0_order(group));
  std::vector<EC_POINT*> points(ITEMS_PER_ROUND);
  for (long i = 0; i < ITEMS_PER_ROUND; ++i) {
    points[i] = encryptor().newPoint().release();
    encryptor().deserializePoint(points[i], pointTexts()[i]);
  }
  const int threads = static_cast<int>(state.range(0));
  std::vector<BN_CTX*> ctxs(threads);
  for (auto& c : ctxs)
    c = BN_CTX_new();
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (long i = 0; i < ITEMS_PER_ROUND; ++i)
      EC_POINT_mul(group, points[i], nullptr, points[i], scalar, ctxs[omp_get_thread_num()]);
  }
  state.SetItemsProcessed(state.iterations() * ITEMS_PER_ROUND);
  for (auto& c : ctxs)
    BN_CTX_free(c);
  for (EC_POINT* p : points)
    EC_POINT_free(p);
  BN_free(scalar);
}
BENCHMARK(BM_BareMultiplication)->Arg(1)->Arg(8)->UseRealTime();

// The band digests of one record of 50 shingles, 20 bands of 2.
void BM_BandDigests(benchmark::State& state)
{
  static const RecordLinkageConfig c = [] {
    RecordLinkageConfig res;
    res.setRecordsFields({"id", "first", "last", "dob"}, "first");
    res.setNumBandsAndSizeBands(20, 2);
    return res;
  }();
  const MinHash m(c);
  std::vector<std::string> shingles;
  for (int i = 0; i < 50; ++i)
    shingles.push_back(std::to_string(1 + i % 3) + "_s" + std::to_string(i) + "_0_0");
  for (auto _ : state)
    benchmark::DoNotOptimize(m.genBandHashes(shingles));
}
BENCHMARK(BM_BandDigests)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
