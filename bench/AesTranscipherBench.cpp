// AES transciphering on the mockup: one AES-128 CTR batch and one GCM
// authentication at 2048 and 16384 slots, with the tile operations that the
// mockup's tracking counts per batch: multiplications (ciphertext products),
// squarings (the XORs), plaintext products, rotations and bootstraps. The
// counts do not depend on how many blocks fill the batch (bit-slicing); a
// CTR batch makes 10 x 4432 S-box products in its ten SubBytes steps. The
// CTR batch runs with the automatic schedule (gap 4) and the converter's
// own schedule at gaps 5, 8 and 12.
//
// Usage: build/bench/bench_AesTranscipher (a few GB at 16384 slots).
//
//        build/bench/bench_AesTranscipher --real runs instead one AES-128 CTR
//        batch with real bootstrapping on "OpenFHE_CKKS" at security 0 and
//        ring 2^12 (1-2 GB, hours) and prints its time and peak memory. It
//        needs the OpenFHE backend's bootstrapping: without it, it stops with
//        the backend's own error.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesUtils.h"
#include "math/bootstrap/BootstrapConfig.h"

using namespace kestrova;

namespace {

std::vector<std::vector<uint8_t>> randomBlocks(int n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::vector<std::vector<uint8_t>> res(n, std::vector<uint8_t>(16));
  for (auto& block : res)
    for (auto& b : block)
      b = static_cast<uint8_t>(gen());
  return res;
}

// gap 0: the mockup's own chain indexes (gap 4) with automatic bootstrapping.
std::shared_ptr<MockupContext> mockup(int slots, int gap)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 24, 40, 20);
  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  if (gap == 0) {
    req.automaticBootstrapping = true;
  } else {
    req.bootstrapConfig->minChainIndexForBootstrapping = 2;
    req.bootstrapConfig->targetChainIndex = 2 + gap;
  }
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

void reportCounts(benchmark::State& st, const MockupContext& he, double batches)
{
  auto stats = he.getRunStats();
  auto per = [&](RunStats::OperationType t) {
    return stats->getOperationCount(t) / batches;
  };
  st.counters["multiplications"] = per(RunStats::MULTIPLY_RAW);
  st.counters["squarings"] = per(RunStats::SQUARE_RAW);
  st.counters["plainProducts"] = per(RunStats::MULTIPLY_PLAIN_RAW);
  st.counters["rotations"] = per(RunStats::ROTATE);
  st.counters["bootstraps"] =
      per(RunStats::BOOTSTRAP) + per(RunStats::BOOTSTRAP_REAL);
}

// A stream that discards what is written to it and, at every end of line
// (one progress title of the converter per AES round), records the number
// of bootstraps counted so far.
class RoundMarks : public std::streambuf
{
public:
  explicit RoundMarks(const MockupContext& he) : he(he) {}
  std::vector<int> marks;

protected:
  int overflow(int c) override
  {
    if (c == '\n') {
      auto stats = he.getRunStats();
      marks.push_back(stats->getOperationCount(RunStats::BOOTSTRAP) +
                      stats->getOperationCount(RunStats::BOOTSTRAP_REAL));
    }
    return c;
  }

private:
  const MockupContext& he;
};

// One AES-128 ECB encryption of a full batch (the key stream of CTR); prints
// the bootstraps of every round: the schedule of the converter for the gap.
void BM_BootstrapsPerRound(benchmark::State& st)
{
  const int slots = static_cast<int>(st.range(0));
  const int gap = static_cast<int>(st.range(1));
  auto he = mockup(slots, gap);
  AesKey key(*he, VERBOSITY_NONE);
  key.heEncrypt(randomBlocks(1, 1)[0], false);
  const auto plain = randomBlocks(slots, 2);
  for (auto _ : st) {
    RoundMarks marks(*he);
    std::ostream out(&marks);
    AesConverter conv(*he, key, VERBOSITY_LOW, out);
    he->startOperationCountTrack();
    benchmark::DoNotOptimize(conv.encryptAesBatchEcb(plain));
    he->stopOperationCountTrack();
    marks.marks.push_back(
        he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP) +
        he->getRunStats()->getOperationCount(RunStats::BOOTSTRAP_REAL));
    std::cout << "gap " << gap << ", bootstraps per round:";
    for (size_t r = 1; r < marks.marks.size(); ++r)
      std::cout << " " << marks.marks[r] - marks.marks[r - 1];
    std::cout << " (before round 1: " << marks.marks.at(0) << ")" << std::endl;
  }
}
BENCHMARK(BM_BootstrapsPerRound)
    ->ArgNames({"slots", "gap"})
    ->Args({2048, 5})
    ->Args({2048, 8})
    ->Args({2048, 12})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// One AES-128 CTR batch of range(2) blocks (0: a full batch).
void BM_CtrBatch(benchmark::State& st)
{
  const int slots = static_cast<int>(st.range(0));
  const int gap = static_cast<int>(st.range(1));
  const int numBlocks = st.range(2) == 0 ? slots : static_cast<int>(st.range(2));
  auto he = mockup(slots, gap);
  AesKey key(*he, VERBOSITY_NONE);
  key.heEncrypt(randomBlocks(1, 1)[0], false);
  AesConverter conv(*he, key);
  const auto cipher = randomBlocks(numBlocks, 2);
  std::vector<std::vector<uint8_t>> counters;
  AesUtils::generateCounters(counters, AesUtils::getEmptyIv(), numBlocks, false);
  double batches = 0;
  for (auto _ : st) {
    he->startOperationCountTrack();
    benchmark::DoNotOptimize(conv.doDecryptAesBatchCtr(cipher, counters));
    he->stopOperationCountTrack();
    ++batches;
  }
  reportCounts(st, *he, batches);
}
BENCHMARK(BM_CtrBatch)
    ->ArgNames({"slots", "gap", "blocks"})
    ->Args({2048, 0, 0})
    ->Args({2048, 0, 1})
    ->Args({2048, 5, 0})
    ->Args({2048, 8, 0})
    ->Args({2048, 12, 0})
    ->Args({16384, 0, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The GHASH and tag comparison of a full batch of blocks.
void BM_GcmAuthentication(benchmark::State& st)
{
  const int slots = static_cast<int>(st.range(0));
  auto he = mockup(slots, 0);
  const auto plainKey = randomBlocks(1, 3)[0];
  AesKey key(*he, VERBOSITY_NONE);
  key.heEncrypt(plainKey, false);
  auto table = std::make_shared<AesHTable>(*he, VERBOSITY_NONE);
  table->heEncrypt(plainKey, 0);
  AesConverter conv(*he, key);
  conv.setHTable(table);
  const auto iv = AesUtils::getEmptyIv();
  const auto encryptedIv = conv.encryptAesBatchEcb({iv});
  const auto cipher = randomBlocks(slots - 1, 4);
  double batches = 0;
  for (auto _ : st) {
    CTile auth(*he);
    he->startOperationCountTrack();
    conv.authenticateAesBlocks(auth, cipher, std::vector<uint8_t>(16, 0),
                               encryptedIv, 0, encryptedIv[0]->getChainIndex());
    he->stopOperationCountTrack();
    ++batches;
  }
  reportCounts(st, *he, batches);
}
BENCHMARK(BM_GcmAuthentication)
    ->ArgNames({"slots"})
    ->Arg(2048)
    ->Arg(16384)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// One AES-128 CTR batch on a real bootstrappable backend.
int runReal()
{
  try {
    const std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext("OpenFHE_CKKS");
    HeConfigRequirement req = HeConfigRequirement::insecure(2048, 30, 40, 10);
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    req.multiplicationDepth = he->getBestFeasibleMulDepth(req);
    he->init(req);
    AesKey key(*he, VERBOSITY_NONE);
    key.heEncrypt(randomBlocks(1, 1)[0], false);
    AesConverter conv(*he, key);
    const int numBlocks = he->slotCount();
    const auto cipher = randomBlocks(numBlocks, 2);
    std::vector<std::vector<uint8_t>> counters;
    AesUtils::generateCounters(counters, AesUtils::getEmptyIv(), numBlocks, false);
    const auto start = std::chrono::steady_clock::now();
    const auto res = conv.doDecryptAesBatchCtr(cipher, counters);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "AES-128 CTR batch of " << numBlocks << " blocks on OpenFHE_CKKS: " << seconds
              << " s, peak memory " << usage.ru_maxrss / 1024 << " MB, " << res.size()
              << " tiles" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_AesTranscipher --real: " << e.what() << std::endl;
    return 1;
  }
}

} // namespace

int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--real") == 0)
      return runReal();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
