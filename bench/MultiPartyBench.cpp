// Multi-party protocols on the mockup, run the way an application runs them:
// every output message is saved to bytes and loaded on the context of every
// participant holding its destination role. One joint initialisation (six
// rounds) and one joint decryption of a tile tensor of 64 tiles (three
// rounds), among 3 and among 16 participants, all of them key-owners.
//
// Reported: "messages", the deliveries of one run, and "per_message", the
// time of one run divided by them (the engine's validation, copies and
// messages to self, with the saving and loading of each delivered message).
//
// Target: per_message at 16 participants within 1.5x of that at 3.
//
// Usage: build/bench/bench_MultiParty [--benchmark_filter=Init|Decrypt]

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/DecryptProtocol.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/InitProtocol.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/ProtocolMessage.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

using namespace kestrova;

namespace {

// One mockup context per participant 1..n, all key-owners, initiator 1 and
// aggregator 2.
std::vector<std::shared_ptr<MockupContext>> groupContexts(int n)
{
  std::vector<int> owners;
  for (int i = 1; i <= n; ++i)
    owners.push_back(i);
  std::vector<std::shared_ptr<MockupContext>> res;
  for (int id = 1; id <= n; ++id) {
    HeConfigRequirement req = HeConfigRequirement::insecure(16, 4, 20, 30);
    MultiPartyConfig config;
    config.participantId = id;
    config.keyOwnersIds = owners;
    config.initiatorId = 1;
    config.aggregatorId = 2;
    req.multiPartyConfig = config;
    auto he = std::make_shared<MockupContext>();
    he->init(req);
    res.push_back(he);
  }
  return res;
}

// Runs every round of the protocols (one per participant, in the order of
// the contexts); returns the number of delivered messages.
long runGroup(const std::vector<std::shared_ptr<MockupContext>>& contexts,
              const std::vector<std::shared_ptr<Protocol>>& protocols)
{
  const size_t n = protocols.size();
  std::vector<std::vector<ProtocolMessage>> inbox(n);
  long delivered = 0;
  while (protocols[0]->needsAnotherRound()) {
    std::vector<std::pair<size_t, std::string>> sent;
    for (size_t p = 0; p < n; ++p) {
      std::vector<ProtocolMessage> in, out;
      in.swap(inbox[p]);
      protocols[p]->executeNextRound(out, in);
      for (const ProtocolMessage& m : out) {
        std::ostringstream s;
        m.save(s);
        sent.emplace_back(p, s.str());
      }
    }
    for (const auto& [from, bytes] : sent) {
      for (size_t p = 0; p < n; ++p) {
        if (p == from)
          continue;
        ProtocolMessage m(*contexts[p]);
        std::istringstream s(bytes);
        m.load(s);
        if (protocols[p]->isRole(m.getDestinationRole())) {
          inbox[p].push_back(std::move(m));
          ++delivered;
        }
      }
    }
  }
  return delivered;
}

void setCounters(benchmark::State& state, long delivered)
{
  state.counters["messages"] = static_cast<double>(delivered);
  state.counters["per_message"] = benchmark::Counter(
      static_cast<double>(delivered),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Init(benchmark::State& state)
{
  const auto contexts = groupContexts(static_cast<int>(state.range(0)));
  long delivered = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Protocol>> protocols;
    for (const auto& he : contexts)
      protocols.push_back(std::make_shared<InitProtocol>(*he));
    delivered = runGroup(contexts, protocols);
  }
  setCounters(state, delivered);
}
BENCHMARK(BM_Init)->Arg(3)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_Decrypt(benchmark::State& state)
{
  const auto contexts = groupContexts(static_cast<int>(state.range(0)));
  // 64 tiles of 16 slots.
  DoubleTensor vals({16, 64});
  vals.init(std::vector<int>{16, 64}, 0.5);
  CTileTensor input(*contexts[0]);
  TTEncoder(*contexts[0]).encodeEncrypt(input, TTShape({16, 1}), vals);
  long delivered = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Protocol>> protocols;
    for (const auto& he : contexts) {
      auto d = std::make_shared<DecryptProtocol>(*he);
      d->setPlaintextAggregatorId(2);
      protocols.push_back(d);
    }
    std::static_pointer_cast<DecryptProtocol>(protocols[0])->setInput(input);
    delivered = runGroup(contexts, protocols);
  }
  setCounters(state, delivered);
}
BENCHMARK(BM_Decrypt)->Arg(3)->Arg(16)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
