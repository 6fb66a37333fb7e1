// Threshold CKKS on the OpenFHE context, three key-owners (initiator 1, aggregator 2), default
// rotations, depth 3, fraction 50, messages carried as saved bytes, at 8192 and 16384 slots.
//
// - ThresholdInit: the six rounds of the joint key generation. Counters "r<round>_p<id>": the time of
//   that round at that participant (p1 initiator, p2 aggregator, p3 key-owner), per run.
// - SingleInit: init of a single-party context of the same requirement (its key pair, relinearisation
//   and rotation keys). Target: ThresholdInit at most 4x SingleInit.
// - ThresholdDecrypt: the three rounds of a joint decryption of one tile, with per-round counters.
// - Round1MessageSaveLoad: saving and loading the largest message, with its size.
// - PartialDecryptMain / PartialDecryptLead: one partial decryption (with its flooding noise) of a
//   fresh ciphertext; SingleDecrypt: a single-key decryption of the same ciphertext. Target: a partial
//   decryption at most 1.5x a single-key decryption.
//
// Usage: build/bench/bench_OpenFheThreshold [--benchmark_filter=Init|Decrypt]

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/DecryptProtocol.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/InitProtocol.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/Protocol.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "rlwe/CryptoContext.h"

using namespace kestrova;

namespace {

HeConfigRequirement thresholdReq(int slots)
{
  HeConfigRequirement req;
  req.numSlots = slots;
  req.multiplicationDepth = 3;
  req.fractionalPartPrecision = 50;
  req.integerPartPrecision = 10;
  req.securityLevel = 0;
  return req;
}

struct Group
{
  std::vector<std::shared_ptr<OpenFheCkksContext>> he; // participant id - 1
  std::vector<std::shared_ptr<Protocol>> protocol;
  std::vector<std::vector<ProtocolMessage>> inbox;

  explicit Group(int slots)
  {
    for (int id = 1; id <= 3; ++id) {
      HeConfigRequirement req = thresholdReq(slots);
      MultiPartyConfig config;
      config.participantId = id;
      config.keyOwnersIds = {1, 2, 3};
      config.initiatorId = 1;
      config.aggregatorId = 2;
      req.multiPartyConfig = config;
      auto c = std::make_shared<OpenFheCkksContext>();
      c->init(req);
      he.push_back(c);
    }
    inbox.resize(3);
  }

  /// Runs every round; adds the time of each round at each participant to the counters.
  void runAll(std::map<std::string, double>& seconds)
  {
    for (auto& box : inbox)
      box.clear();
    for (int round = 1; protocol[0]->needsAnotherRound() || protocol[1]->needsAnotherRound() ||
                        protocol[2]->needsAnotherRound();
         ++round) {
      std::vector<std::pair<int, std::string>> sent;
      std::vector<MultiPartyRole> roles;
      for (int p = 0; p < 3; ++p) {
        std::vector<ProtocolMessage> out, in;
        in.swap(inbox[p]);
        const auto start = std::chrono::steady_clock::now();
        protocol[p]->executeNextRound(out, in);
        seconds["r" + std::to_string(round) + "_p" + std::to_string(p + 1)] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const ProtocolMessage& m : out) {
          std::ostringstream bytes;
          m.save(bytes);
          sent.emplace_back(p, bytes.str());
          roles.push_back(m.getDestinationRole());
        }
      }
      // Delivered (loaded) only where the destination role is held, as an application routes them.
      for (std::size_t k = 0; k < sent.size(); ++k)
        for (int p = 0; p < 3; ++p) {
          if (p == sent[k].first || !protocol[p]->isRole(roles[k]))
            continue;
          ProtocolMessage m(*he[p]);
          std::istringstream in(sent[k].second);
          m.load(in);
          inbox[p].push_back(std::move(m));
        }
    }
  }
};

void report(benchmark::State& state, const std::map<std::string, double>& seconds)
{
  for (const auto& [name, s] : seconds)
    state.counters[name] = benchmark::Counter(s, benchmark::Counter::kAvgIterations);
}

void BM_ThresholdInit(benchmark::State& state)
{
  Group g(static_cast<int>(state.range(0)));
  std::map<std::string, double> seconds;
  for (auto _ : state) {
    g.protocol.clear();
    for (int p = 0; p < 3; ++p)
      g.protocol.push_back(std::make_shared<InitProtocol>(*g.he[p]));
    g.runAll(seconds);
  }
  report(state, seconds);
}
BENCHMARK(BM_ThresholdInit)->Arg(8192)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleInit(benchmark::State& state)
{
  const HeConfigRequirement req = thresholdReq(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    OpenFheCkksContext he;
    he.init(req);
    benchmark::DoNotOptimize(he.hasSecretKey());
  }
}
BENCHMARK(BM_SingleInit)->Arg(8192)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThresholdDecrypt(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  Group g(slots);
  for (int p = 0; p < 3; ++p)
    g.protocol.push_back(std::make_shared<InitProtocol>(*g.he[p]));
  std::map<std::string, double> ignored, seconds;
  g.runAll(ignored);
  CTile tile(*g.he[0]);
  Encoder(*g.he[0]).encodeEncrypt(tile, std::vector<double>(slots, 0.5));
  for (auto _ : state) {
    g.protocol.clear();
    for (int p = 0; p < 3; ++p) {
      auto d = std::make_shared<DecryptProtocol>(*g.he[p]);
      d->setPlaintextAggregatorId(2);
      if (p == 0)
        d->setInput(tile);
      g.protocol.push_back(d);
    }
    g.runAll(seconds);
  }
  report(state, seconds);
}
BENCHMARK(BM_ThresholdDecrypt)->Arg(8192)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Saving and loading the initiator's round-1 message (public key, switching key and the rotation keys).
void BM_Round1MessageSaveLoad(benchmark::State& state)
{
  Group g(static_cast<int>(state.range(0)));
  InitProtocol init(*g.he[0]);
  std::vector<ProtocolMessage> out, in;
  init.executeNextRound(out, in);
  const ProtocolMessage& m = out.at(0);
  for (auto _ : state) {
    std::stringstream bytes;
    m.save(bytes);
    ProtocolMessage back(*g.he[2]);
    back.load(bytes);
    state.counters["bytes"] = static_cast<double>(bytes.str().size());
  }
}
BENCHMARK(BM_Round1MessageSaveLoad)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Single
{
  OpenFheCkksContext he;
  std::shared_ptr<rlwe::fhe::CiphertextImpl> ct;

  explicit Single(int slots)
  {
    he.init(thresholdReq(slots));
    CTile tile(he);
    Encoder(he).encodeEncrypt(tile, std::vector<double>(slots, 0.5));
    ct = dynamic_cast<const OpenFheDcrtCiphertext&>(tile.getImpl()).getCiphertext();
  }
};

void BM_PartialDecryptMain(benchmark::State& state)
{
  Single s(static_cast<int>(state.range(0)));
  const auto& cc = *s.he.getFields().cryptoContext;
  for (auto _ : state)
    benchmark::DoNotOptimize(cc.MultipartyDecryptMain({s.ct}, s.he.getFields().keys.secretKey, 3));
}
BENCHMARK(BM_PartialDecryptMain)->Arg(8192)->Arg(16384)->Unit(benchmark::kMillisecond);

void BM_PartialDecryptLead(benchmark::State& state)
{
  Single s(static_cast<int>(state.range(0)));
  const auto& cc = *s.he.getFields().cryptoContext;
  for (auto _ : state)
    benchmark::DoNotOptimize(cc.MultipartyDecryptLead({s.ct}, s.he.getFields().keys.secretKey, 3));
}
BENCHMARK(BM_PartialDecryptLead)->Arg(8192)->Arg(16384)->Unit(benchmark::kMillisecond);

void BM_SingleDecrypt(benchmark::State& state)
{
  Single s(static_cast<int>(state.range(0)));
  const auto& cc = *s.he.getFields().cryptoContext;
  for (auto _ : state) {
    rlwe::fhe::Plaintext p;
    cc.Decrypt(s.ct, s.he.getFields().keys.secretKey, &p);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_SingleDecrypt)->Arg(8192)->Arg(16384)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
