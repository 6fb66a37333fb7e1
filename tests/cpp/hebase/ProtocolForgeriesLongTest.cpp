// Every 4-byte word of every delivered protocol message forged, one forgery per run: the joint
// initialisation and the joint decryption on the mockup and on the OpenFHE CKKS context, three
// participants that are all key-owners (initiator 1, aggregator and plaintext aggregator 2, ciphertext
// holder 3). A forged word is the little-endian 32-bit word plus one. Each run delivers the messages as
// saved bytes, the forged one in place of the original at its receiver, finishes the protocol and checks
// what the group computed (one context id, the joint keys at work at every participant, the decrypted
// values). A forgery ends one of five ways:
//   refused on load     the message's loader refuses the bytes;
//   refused on arrival  the receiver's round refuses the message (before it changes anything);
//   refused later       another round or participant fails after the receiver took the message;
//   no effect           the protocol completes with the right result;
//   changed             the protocol completes with another result, and no error.
// Polynomial coefficients of keys, shares and ciphertexts (raw 64-bit words in the records) are forged at
// three words per polynomial array (first, middle, last), the shares' other fields at every fourth byte,
// the header and the common fields at every byte.
//
// The forgeries that the message format cannot reveal, because only an authenticated transport can, are
// listed in knownUnrefusable; every other forgery must be refused on load or on arrival, or have no
// effect.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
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
#include "hebase/ProtocolMessage.h"
#include "hebase/PublicFunctions.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "support/ProtocolGroup.h"

using namespace kestrova;

namespace {

enum Outcome
{
  kRefusedOnLoad,
  kRefusedOnArrival,
  kRefusedLater,
  kNoEffect,
  kChanged,
  kOutcomes
};

const char* const outcomeNames[kOutcomes] = {"refused on load", "refused on arrival", "refused later",
                                             "no effect", "changed"};

/// A delivered message as the honest run saw it.
struct Delivery
{
  int round = 0; // the round that receives it
  int from = 0;
  int to = 0;
  std::size_t size = 0;
  std::size_t headerSize = 0;  // the saved-object header
  std::size_t baseEnd = 0;     // the end of the common fields (the context-id field ends there)
  std::vector<std::pair<std::size_t, std::size_t>> coefficients; // [begin, end) of polynomial arrays
};

struct Forgery
{
  std::size_t delivery = 0;
  std::size_t offset = 0;
};

std::string savedBytes(const ProtocolMessage& m)
{
  std::ostringstream out;
  m.save(out);
  return out.str();
}

/// The size of the common fields of a message, and with whole: of its body (common fields and shares).
std::size_t bodySize(const AbstractProtocolMessage& m, bool whole)
{
  std::ostringstream out;
  if (whole)
    m.save(out);
  else
    m.AbstractProtocolMessage::save(out);
  return out.str().size();
}

/// The name of the field a word of a delivered message belongs to.
std::string fieldOf(const Delivery& d, std::size_t offset)
{
  for (const auto& [b, e] : d.coefficients)
    if (offset >= b && offset < e)
      return "share or ciphertext coefficients";
  // A word is named after the field of its first byte.
  if (offset < 4)
    return "header: magic number";
  if (offset < 8)
    return "header: version";
  if (offset + 4 < d.headerSize)
    return "header: class name";
  if (offset < d.headerSize)
    return "header: context id";
  const std::size_t body = offset - d.headerSize;
  static const char* const routing[] = {"protocol type", "source participant id", "destination role",
                                        "to-be-received-on round"};
  if (body < 16)
    return routing[body / 4];
  if (offset + 4 < d.baseEnd)
    return "encrypted payload (flags and record)";
  if (offset < d.baseEnd)
    return "context-id field";
  return "shares (flags, counts, indexes, key tags, record frames)";
}

/// The offsets forged in a message: a word at every byte of the header and the common fields, every
/// fourth byte of the shares, three words per polynomial array.
std::vector<std::size_t> forgedOffsets(const Delivery& d)
{
  std::vector<std::size_t> res;
  for (std::size_t o = 0; o + 4 <= d.size; o += o < d.baseEnd ? 1 : 4) {
    bool data = false, sampled = false;
    for (const auto& [b, e] : d.coefficients) {
      if (o + 4 > b && o < e) {
        data = true;
        const std::size_t mid = b + ((e - b) / 2 / 8) * 8;
        sampled = o == b || o == mid || o + 8 == e;
      }
    }
    if (!data || sampled)
      res.push_back(o);
  }
  return res;
}

/// A group of three key-owners running one protocol, the messages travelling as bytes.
class ForgeryRun
{
public:
  struct Member
  {
    int id = 0;
    std::shared_ptr<HeContext> he;
    std::shared_ptr<Protocol> protocol;
    std::vector<ProtocolMessage> inbox;
    bool allTrue = true;
  };

  std::vector<Member> members;
  std::uint64_t ringDegree = 0; // of the engine's polynomials (0: none)

  /// Runs the protocols to their end; the delivery numbered forgery->delivery carries the forged word.
  /// Records the deliveries of the run when log is given. Returns the refusal, or kNoEffect when every
  /// round went through (the caller judges the result).
  Outcome drive(const Forgery* forgery, std::vector<Delivery>* log)
  {
    std::size_t k = 0;
    int arrivalRound = -1, arrivalReceiver = -1;
    for (;;) {
      bool more = false;
      for (Member& p : members)
        more = more || p.protocol->needsAnotherRound();
      if (!more)
        return kNoEffect;
      std::vector<std::pair<int, ProtocolMessage>> sent;
      for (Member& p : members) {
        std::vector<ProtocolMessage> in, out;
        in.swap(p.inbox);
        const int round = p.protocol->getCurrentRound();
        try {
          p.allTrue = p.protocol->executeNextRound(out, in) && p.allTrue;
        } catch (const std::exception&) {
          return p.id == arrivalReceiver && round == arrivalRound ? kRefusedOnArrival : kRefusedLater;
        }
        for (ProtocolMessage& m : out)
          sent.emplace_back(p.id, std::move(m));
      }
      for (const auto& [from, m] : sent) {
        const std::string bytes = savedBytes(m);
        for (Member& p : members) {
          if (p.id == from || !p.protocol->isRole(m.getDestinationRole()))
            continue;
          std::string b = bytes;
          if (log) {
            Delivery d;
            d.round = m.getToBeReceivedOnRound();
            d.from = from;
            d.to = p.id;
            d.size = bytes.size();
            d.headerSize = bytes.size() - bodySize(*m.impl, true);
            d.baseEnd = d.headerSize + bodySize(*m.impl, false);
            d.coefficients = coefficientRanges(bytes, ringDegree);
            log->push_back(d);
          }
          const bool forged = forgery && forgery->delivery == k;
          if (forged) {
            std::uint32_t w;
            std::memcpy(&w, &b[forgery->offset], 4);
            ++w;
            std::memcpy(&b[forgery->offset], &w, 4);
            arrivalRound = m.getToBeReceivedOnRound();
            arrivalReceiver = p.id;
          }
          ++k;
          ProtocolMessage loaded(*p.he);
          try {
            std::istringstream in(b);
            loaded.load(in);
          } catch (const std::exception&) {
            return forged ? kRefusedOnLoad : kRefusedLater;
          }
          p.inbox.push_back(std::move(loaded));
        }
      }
    }
  }
};

// ----- The scenarios -----

std::shared_ptr<HeContext> mockupContext(const MultiPartyConfig& config)
{
  return multiPartyMockup(config);
}

using ContextMaker = std::function<std::shared_ptr<HeContext>(const MultiPartyConfig&)>;

const ContextMaker openFheContext = openFheThresholdContexts(1024, 2, CUSTOM_ROTATIONS, {1});

ForgeryRun newGroup(const ContextMaker& make, bool openFhe)
{
  ForgeryRun run;
  run.ringDegree = openFhe ? 2048 : 0;
  for (int id : {1, 2, 3}) {
    ForgeryRun::Member m;
    m.id = id;
    m.he = make(groupConfig(id, {1, 2, 3}, 1, 2));
    run.members.push_back(std::move(m));
  }
  return run;
}

void startInit(ForgeryRun& run)
{
  for (auto& m : run.members)
    m.protocol = std::make_shared<InitProtocol>(*m.he);
}

std::vector<double> values(int n)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::sin(0.37 * i + 0.2);
  return v;
}

double maxError(const std::vector<double>& got, const std::vector<double>& want)
{
  if (got.size() < want.size())
    return INFINITY;
  double e = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    e = std::max(e, std::fabs(got[i] - want[i]));
  return std::isnan(e) ? INFINITY : e;
}

/// Decrypts the tile (held by participant 3) jointly, plaintext aggregator 2; forged as asked.
Outcome decryptJointly(ForgeryRun& run, const CTile& tile, const Forgery* forgery, std::vector<Delivery>* log,
                       std::vector<double>& result)
{
  for (auto& m : run.members) {
    auto d = std::make_shared<DecryptProtocol>(*m.he);
    d->setPlaintextAggregatorId(2);
    m.protocol = d;
    m.inbox.clear();
    m.allTrue = true;
  }
  std::dynamic_pointer_cast<DecryptProtocol>(run.members[2].protocol)->setInput(tile);
  const Outcome o = run.drive(forgery, log);
  if (o == kNoEffect)
    result = std::dynamic_pointer_cast<DecryptProtocol>(run.members[1].protocol)->getOutputVectorDouble();
  return o;
}

/// The result of a joint initialisation: one context id, every round done, and (OpenFHE) the joint keys
/// at work at every participant: its own encryption squared, relinearised, rotated and decrypted jointly.
bool initWorked(ForgeryRun& run, bool openFhe)
{
  for (auto& m : run.members)
    if (!m.allTrue || m.he->getContextId() != run.members[0].he->getContextId())
      return false;
  if (!openFhe)
    return true;
  const std::vector<double> x = values(16);
  std::vector<double> want(15);
  for (int i = 0; i < 15; ++i)
    want[i] = x[i + 1] * x[i + 1];
  for (auto& m : run.members) {
    CTile c(*m.he);
    Encoder(*m.he).encodeEncrypt(c, x);
    c.multiply(c);
    c.relinearize();
    c.rotate(1);
    std::stringstream bytes;
    c.save(bytes);
    CTile at3(*run.members[2].he);
    at3.load(bytes);
    std::vector<double> got;
    if (decryptJointly(run, at3, nullptr, nullptr, got) != kNoEffect || maxError(got, want) > 1e-3)
      return false;
  }
  return true;
}

struct Tally
{
  std::map<std::string, std::array<int, kOutcomes>> byField;
  std::vector<std::string> accepted; // the forgeries that changed the result or were refused late
  std::vector<std::string> harmless; // taken with no effect (outside the ciphertext being decrypted)
  int total = 0;
};

void count(Tally& t, const std::string& protocol, const Delivery& d, std::size_t offset, Outcome o)
{
  const std::string field = fieldOf(d, offset);
  auto& row = t.byField[field];
  if (row.empty())
    row.fill(0);
  ++row[o];
  ++t.total;
  if (o == kNoEffect && field.find("payload") == std::string::npos)
    t.harmless.push_back(protocol + " round " + std::to_string(d.round) + ", " + std::to_string(d.from) + " -> " +
                         std::to_string(d.to) + ", byte " + std::to_string(offset) + " (" + field + ")");
  if (o == kChanged || o == kRefusedLater)
    t.accepted.push_back(std::string(outcomeNames[o]) + ": " + protocol + " round " + std::to_string(d.round) + ", " +
                         std::to_string(d.from) + " -> " + std::to_string(d.to) + ", byte " +
                         std::to_string(offset) + " (" + field + ")");
}

void report(const std::string& title, const Tally& t)
{
  std::cout << "\n" << title << ": " << t.total << " forged messages, " << t.accepted.size()
            << " taken by their receiver\n";
  for (const auto& [field, row] : t.byField) {
    std::cout << "  " << field << ":";
    for (int o = 0; o < kOutcomes; ++o)
      if (row[o])
        std::cout << " " << outcomeNames[o] << " " << row[o] << ";";
    std::cout << "\n";
  }
  for (const std::string& a : t.accepted)
    std::cout << "  ACCEPTED " << a << "\n";
  for (const std::string& a : t.harmless)
    std::cout << "  no effect: " << a << "\n";
}

/// Forgeries the format cannot reveal: their field names, with why, for the scenario.
bool knownUnrefusable(const std::string& line)
{
  // The agreed context id is a fresh random number of the initiator, carried only in its round-1
  // message: any other value in range is one it could have drawn.
  if (line.find("init round 2, 1 -> ") != std::string::npos && line.find("(context-id field)") != std::string::npos)
    return true;
  // The ciphertext being decrypted, as the ciphertext holder sends it: its values and metadata are the
  // holder's to choose (a copy changed on the way to one key-owner is refused by the plaintext aggregator,
  // whose own partial decryptions then do not match the others').
  if (line.find("decrypt round 2, 3 -> ") != std::string::npos &&
      line.find("(encrypted payload (flags and record))") != std::string::npos)
    return true;
  // Key material, shares and the ciphertext itself: another coefficient below its prime is another
  // valid key or ciphertext (a forged partial decryption whose sum is no decryption is refused).
  if (line.find("(share or ciphertext coefficients)") != std::string::npos)
    return true;
  return false;
}

/// Reports the tally and expects no forgery taken by its receiver but those of knownUnrefusable.
void expectOnlyUnrefusable(const std::string& title, const Tally& t)
{
  report(title, t);
  for (const std::string& a : t.accepted)
    EXPECT_TRUE(knownUnrefusable(a)) << a;
}

Tally forgeInit(const ContextMaker& make, bool openFhe)
{
  const std::string protocolName = "init";
  std::vector<Delivery> deliveries;
  {
    ForgeryRun run = newGroup(make, openFhe);
    startInit(run);
    EXPECT_EQ(run.drive(nullptr, &deliveries), kNoEffect);
    EXPECT_TRUE(initWorked(run, openFhe));
  }
  Tally t;
  for (std::size_t k = 0; k < deliveries.size(); ++k) {
    for (std::size_t offset : forgedOffsets(deliveries[k])) {
      ForgeryRun run = newGroup(make, openFhe);
      startInit(run);
      const Forgery f{k, offset};
      Outcome o = run.drive(&f, nullptr);
      if (o == kNoEffect) {
        try {
          o = initWorked(run, openFhe) ? kNoEffect : kChanged;
        } catch (const std::exception&) {
          o = kRefusedLater;
        }
      }
      count(t, protocolName, deliveries[k], offset, o);
    }
  }
  return t;
}

Tally forgeDecrypt(const ContextMaker& make, bool openFhe)
{
  const std::string protocolName = "decrypt";
  ForgeryRun run = newGroup(make, openFhe);
  startInit(run);
  EXPECT_EQ(run.drive(nullptr, nullptr), kNoEffect);
  EXPECT_TRUE(initWorked(run, openFhe));
  const HeContext& holder = *run.members[2].he;
  const std::vector<double> x = values(16);
  CTile tile(holder);
  Encoder(holder).encodeEncrypt(tile, x);
  tile.multiply(tile);
  tile.relinearize();
  std::vector<double> want(16);
  for (int i = 0; i < 16; ++i)
    want[i] = x[i] * x[i];
  std::vector<Delivery> deliveries;
  std::vector<double> got;
  EXPECT_EQ(decryptJointly(run, tile, nullptr, &deliveries, got), kNoEffect);
  EXPECT_LT(maxError(got, want), 1e-3);
  Tally t;
  for (std::size_t k = 0; k < deliveries.size(); ++k) {
    for (std::size_t offset : forgedOffsets(deliveries[k])) {
      const Forgery f{k, offset};
      Outcome o = kRefusedLater;
      try {
        o = decryptJointly(run, tile, &f, nullptr, got);
        if (o == kNoEffect && maxError(got, want) > 1e-3)
          o = kChanged;
      } catch (const std::exception&) {
      }
      count(t, protocolName, deliveries[k], offset, o);
    }
  }
  return t;
}

} // namespace

TEST(ProtocolForgeriesLongTest, MockupInitMessages)
{
  expectOnlyUnrefusable("Mockup init", forgeInit(mockupContext, false));
}

TEST(ProtocolForgeriesLongTest, MockupDecryptMessages)
{
  expectOnlyUnrefusable("Mockup decrypt", forgeDecrypt(mockupContext, false));
}

TEST(ProtocolForgeriesLongTest, OpenFheInitMessages)
{
  expectOnlyUnrefusable("OpenFHE CKKS init", forgeInit(openFheContext, true));
}

TEST(ProtocolForgeriesLongTest, OpenFheDecryptMessages)
{
  expectOnlyUnrefusable("OpenFHE CKKS decrypt", forgeDecrypt(openFheContext, true));
}
