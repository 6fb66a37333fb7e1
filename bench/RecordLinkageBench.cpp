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
// The protocol: one two-party equality iteration on NUM_RECORDS records per
// party (encrypt, apply the key, match; the time of each step of party A as
// counters) on 1 and 8 threads; one similarity iteration on 10000 records
// with 20 bands of 2; saving and loading a package of NUM_RECORDS entries.
// Targets: encrypting and applying the key at 8 threads at least 5x faster
// than at 1; matching (serial) at most 10% of the 8-thread iteration; saving
// and loading the package at most 5% of it.
//
// Usage: build/bench/bench_RecordLinkage (with KESTROVA_RESOURCES_DIR set to
// the repository's resources/, which holds er/nick_to_name.csv)

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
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
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkagePackage.h"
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

// Seconds spent in f.
template <typename F>
double secondsOf(F&& f)
{
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// numRecords CSV lines of random names (distinct people, as a real table
// holds; the few names of csvText would put most records under one band
// point), from a fixed seed.
const std::string& diverseCsvText()
{
  static const std::string text = [] {
    std::mt19937 gen(2027);
    auto name = [&] {
      std::string s(1, static_cast<char>('A' + gen() % 26));
      const int len = 4 + static_cast<int>(gen() % 5);
      for (int k = 0; k < len; ++k)
        s += static_cast<char>('a' + gen() % 26);
      return s;
    };
    std::ostringstream out;
    for (int i = 0; i < NUM_RECORDS; ++i)
      out << i << "," << name() << "," << name() << "," << 1940 + gen() % 70 << "-"
          << 1 + gen() % 12 << "-" << 1 + gen() % 28 << "\n";
    return out.str();
  }();
  return text;
}

// Two managers holding the same first numRecords lines of text each.
struct Parties
{
  Parties(const RecordLinkageConfig& c, const std::string& text, int numRecords) : a(c), b(c)
  {
    std::istringstream inA(text), inB(text);
    a.initRecordsFromStream(inA, numRecords);
    b.initRecordsFromStream(inB, numRecords);
  }
  RecordLinkageManager a;
  RecordLinkageManager b;
};

// One whole iteration of rule between fresh parties; party A's step times as
// counters.
void runProtocolIteration(benchmark::State& state,
                          const RecordLinkageConfig& c,
                          const RecordLinkageRule& rule,
                          const std::string& text,
                          int numRecords,
                          bool similarity)
{
  const int before = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  double encrypt = 0, apply = 0, match = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Parties p(c, text, numRecords);
    p.a.setCurrentRule(rule);
    p.b.setCurrentRule(rule);
    state.ResumeTiming();
    if (similarity) {
      // The equality stage of a similarity-only rule is a no-op.
      p.a.encryptFieldsForEqualRule();
    }
    RecordLinkagePackage pa(rule), pb(rule);
    encrypt += secondsOf([&] {
      pa = similarity ? p.a.encryptFieldsForSimilarRule() : p.a.encryptFieldsForEqualRule();
    });
    pb = similarity ? p.b.encryptFieldsForSimilarRule() : p.b.encryptFieldsForEqualRule();
    apply += secondsOf([&] { p.a.applySecretKeyToRecords(pb); });
    p.b.applySecretKeyToRecords(pa);
    match += secondsOf([&] {
      if (similarity)
        p.a.matchRecordsBySimilarRule(pa, pb);
      else
        p.a.matchRecordsByEqualRule(pa, pb);
    });
    benchmark::DoNotOptimize(p.a.getSimilarityGraph().getRecsA().size());
  }
  omp_set_num_threads(before);
  const double n = static_cast<double>(state.iterations());
  state.counters["encrypt_s"] = encrypt / n;
  state.counters["apply_s"] = apply / n;
  state.counters["match_s"] = match / n;
}

void BM_EqualityIteration(benchmark::State& state)
{
  RecordLinkageRule rule(config());
  rule.setField("first", RL_RULE_EQUAL, 1, 2);
  rule.setField("last", RL_RULE_EQUAL, 1, 2);
  rule.setField("dob", RL_RULE_EQUAL, 1, 2);
  runProtocolIteration(state, config(), rule, diverseCsvText(), NUM_RECORDS, false);
}
BENCHMARK(BM_EqualityIteration)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)
    ->UseRealTime();

// The same iteration on 10000 records per party, the size the Python
// benchmark (bench/python/bench_record_linkage.py) runs it at.
void BM_EqualityIterationSmall(benchmark::State& state)
{
  RecordLinkageRule rule(config());
  rule.setField("first", RL_RULE_EQUAL, 1, 2);
  rule.setField("last", RL_RULE_EQUAL, 1, 2);
  rule.setField("dob", RL_RULE_EQUAL, 1, 2);
  runProtocolIteration(state, config(), rule, diverseCsvText(), 10000, false);
}
BENCHMARK(BM_EqualityIterationSmall)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_SimilarityIteration(benchmark::State& state)
{
  static const RecordLinkageConfig c = [] {
    RecordLinkageConfig res;
    res.setRecordsFields({"id", "first", "last", "dob"}, "first");
    res.setNumBandsAndSizeBands(20, 2);
    return res;
  }();
  RecordLinkageRule rule(c);
  rule.setField("first", RL_RULE_SIMILAR, 1, 3);
  rule.setField("last", RL_RULE_SIMILAR, 1, 3);
  runProtocolIteration(state, c, rule, diverseCsvText(), 10000, true);
}
BENCHMARK(BM_SimilarityIteration)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)
    ->UseRealTime();

// A package of NUM_RECORDS entries of distinct point texts, two indices each.
const RecordLinkagePackage& largePackage()
{
  static const RecordLinkagePackage p = [] {
    RecordLinkageRule rule(config());
    rule.setField("dob", RL_RULE_EQUAL, 1, 2);
    RecordLinkagePackage res(rule);
    std::mt19937_64 gen(7);
    const char* digits = "0123456789ABCDEF";
    for (int i = 0; i < NUM_RECORDS; ++i) {
      SerializedPoint point;
      for (char& ch : point.chars)
        ch = digits[gen() % 16];
      res.getPointToRecords()[point] = {i, i + NUM_RECORDS};
    }
    return res;
  }();
  return p;
}

void BM_PackageSave(benchmark::State& state)
{
  const RecordLinkagePackage& p = largePackage();
  for (auto _ : state) {
    std::ostringstream out;
    p.save(out);
    benchmark::DoNotOptimize(out.tellp());
  }
  state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}
BENCHMARK(BM_PackageSave)->Unit(benchmark::kMillisecond);

void BM_PackageLoad(benchmark::State& state)
{
  const RecordLinkagePackage& p = largePackage();
  std::ostringstream out;
  p.save(out);
  const std::string bytes = out.str();
  RecordLinkagePackage target(p.getRule());
  for (auto _ : state) {
    std::istringstream in(bytes);
    target.load(in);
  }
  state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}
BENCHMARK(BM_PackageLoad)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
