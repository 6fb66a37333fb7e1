/*
 * Builds groups of multi-party participants and drives their protocols in lockstep, passing
 * messages between contexts as saved bytes. A constructor gives each id a context made from the
 * shared group settings; startInit or startDecrypt must then attach protocols before a round can
 * run. runRound empties the inboxes into the round, serialises the outputs and fills the inboxes
 * for the next round, and runAll repeats this until nobody needs another. A separate byte scan
 * finds coefficient data inside saved objects.
 */
#include "support/ProtocolGroup.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "hebase/DecryptProtocol.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/InitProtocol.h"
#include "hebase/openfhe/OpenFheCkksContext.h"

namespace kestrova {

std::shared_ptr<MockupContext> multiPartyMockup(const MultiPartyConfig& config)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 4, 20, 30);
  req.multiPartyConfig = config;
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

std::vector<std::pair<std::size_t, std::size_t>> coefficientRanges(const std::string& bytes,
                                                                   std::uint64_t n)
{
  // Copies with memcpy because a record may start at an unaligned offset; the caller must keep at
  // + 8 within bytes.
  const auto u64At = [&bytes](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // The 65 header bytes are the 32 of the level id, four 8-byte fields (polynomial count, ring
  // degree, prime count, scale) and the flag byte, so this bound keeps the reads below in range.
  for (std::size_t p = 0; p + 65 <= bytes.size(); ++p) {
    const std::uint64_t size = u64At(p + 32), count = u64At(p + 48);
    if (u64At(p + 40) != n || size < 1 || size > 3 || count < 1 || count > 16 ||
        static_cast<unsigned char>(bytes[p + 64]) > 1)
      continue;
    // With n = 16, 2 polynomials and 3 primes the body takes 2 * 16 * 3 * 8 = 768 bytes, so a
    // header at 0 gives the range [65, 833).
    const std::size_t begin = p + 65, end = begin + size * n * count * 8;
    if (end > bytes.size())
      continue;
    ranges.emplace_back(begin, end);
    // The loop's ++p then lands on end, so coefficients are not searched for headers and ranges
    // cannot overlap.
    p = end - 1;
  }
  return ranges;
}

std::function<std::shared_ptr<HeContext>(const MultiPartyConfig&)>
openFheThresholdContexts(int numSlots, int depth, RotationSetType rotations, const std::vector<int>& steps)
{
  // Captures by value, steps included, because the returned maker is called after this function's
  // arguments are gone.
  return [=](const MultiPartyConfig& config) -> std::shared_ptr<HeContext> {
    HeConfigRequirement req;
    req.numSlots = numSlots;
    req.multiplicationDepth = depth;
    req.fractionalPartPrecision = 50;
    req.integerPartPrecision = 10;
    req.securityLevel = 0;
    req.publicFunctions.setRotate(rotations);
    if (!steps.empty())
      req.publicFunctions.setRotationSteps(steps);
    req.multiPartyConfig = config;
    auto he = std::make_shared<OpenFheCkksContext>();
    he->init(req);
    return he;
  };
}

MultiPartyConfig groupConfig(int id,
                             const std::vector<int>& keyOwners,
                             int initiator,
                             int aggregator)
{
  MultiPartyConfig c;
  c.participantId = id;
  c.keyOwnersIds = keyOwners;
  c.initiatorId = initiator;
  c.aggregatorId = aggregator;
  return c;
}

ProtocolGroup::ProtocolGroup(const std::vector<int>& ids,
                             const std::vector<int>& keyOwners,
                             int initiator,
                             int aggregator)
    : ids(ids)
{
  // The ids must be distinct: a repeated one would share a map entry but still run twice in a
  // round.
  for (int id : ids) {
    Participant& p = participants[id];
    p.id = id;
    p.he = multiPartyMockup(groupConfig(id, keyOwners, initiator, aggregator));
    p.context = p.he;
  }
}

ProtocolGroup::ProtocolGroup(const std::vector<int>& ids,
                             const std::vector<int>& keyOwners,
                             int initiator,
                             int aggregator,
                             const ContextMaker& makeContext)
    : ids(ids)
{
  for (int id : ids) {
    Participant& p = participants[id];
    p.id = id;
    p.context = makeContext(groupConfig(id, keyOwners, initiator, aggregator));
  }
}

void ProtocolGroup::startInit()
{
  for (int id : ids)
    at(id).protocol = std::make_shared<InitProtocol>(*at(id).context);
}

void ProtocolGroup::startDecrypt(int plaintextAggregatorId)
{
  // Replaces the protocols but keeps the contexts, so the decrypt run works on whatever an earlier
  // init run left in them.
  for (int id : ids) {
    auto d = std::make_shared<DecryptProtocol>(*at(id).context);
    d->setPlaintextAggregatorId(plaintextAggregatorId);
    at(id).protocol = d;
  }
}

std::vector<int> ProtocolGroup::runRound()
{
  std::vector<int> counts;
  std::vector<std::pair<int, std::string>> sent;
  for (int id : ids) {
    Participant& p = at(id);
    std::vector<ProtocolMessage> inputs;
    // Leaves the inbox empty, so what is delivered below belongs to the next round alone.
    inputs.swap(p.inbox);
    p.lastResult = p.protocol->executeNextRound(p.outputs, inputs);
    counts.push_back(static_cast<int>(p.outputs.size()));
    for (const ProtocolMessage& m : p.outputs) {
      std::ostringstream out;
      m.save(out);
      sent.emplace_back(id, out.str());
    }
  }
  // Delivered once every participant has run the round: the init protocol
  // changes the context ids in round 2.
  for (const auto& [from, bytes] : sent) {
    for (int id : ids) {
      Participant& p = at(id);
      if (id == from)
        continue;
      // The destination role is known once the bytes are loaded, so the message is loaded at each
      // other participant and dropped where the role is not held.
      ProtocolMessage m(*p.context);
      std::istringstream in(bytes);
      m.load(in);
      if (p.protocol->isRole(m.getDestinationRole()))
        p.inbox.push_back(std::move(m));
    }
  }
  return counts;
}

std::vector<std::vector<int>> ProtocolGroup::runAll()
{
  std::vector<std::vector<int>> res;
  for (;;) {
    bool more = false;
    // One participant in need is enough; runRound then executes the round at all of them.
    for (int id : ids)
      more = more || at(id).protocol->needsAnotherRound();
    if (!more)
      return res;
    res.push_back(runRound());
  }
}

ProtocolGroup::Participant& ProtocolGroup::at(int id)
{
  auto it = participants.find(id);
  if (it == participants.end())
    throw std::out_of_range("no participant " + std::to_string(id));
  return it->second;
}

InitProtocol& ProtocolGroup::init(int id)
{
  // The reference cast throws std::bad_cast when the participant runs another protocol. A protocol
  // must have been started, as the pointer is null before that.
  return dynamic_cast<InitProtocol&>(*at(id).protocol);
}

DecryptProtocol& ProtocolGroup::decrypt(int id)
{
  return dynamic_cast<DecryptProtocol&>(*at(id).protocol);
}

} // namespace kestrova
