/*
 * Replays a protocol group with one message or one participant taken away and checks who refuses,
 * when and with what text. LossyProtocolRun keeps delivered bytes in a pending list until the
 * receiver reaches the matching round, and puts the lost delivery in a held list that deliverHeld
 * releases later. The log of a run without loss feeds the whole table: expectEveryLossRefused
 * derives from it the lost deliveries to try and the refusals to expect. A run works on the
 * caller's group by reference, so the group must outlive it and have its protocols started before
 * a round runs.
 */
#include "support/ProtocolLosses.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <utility>

#include "hebase/Protocol.h"
#include "hebase/impl/AbstractProtocol.h"

namespace kestrova {

std::string ProtocolLoss::describe() const
{
  if (leaver > 0)
    return "participant " + std::to_string(leaver) + " leaves after round " + std::to_string(leavesAfter);
  return "the message of participant " + std::to_string(lost.from) + " to participant " + std::to_string(lost.to) +
         " for round " + std::to_string(lost.round) + " is lost";
}

std::string missingMessagePrefix(int round, const std::string& protocol, int receiver)
{
  // Has to match the wording of the exception thrown by the round, since the walk compares the
  // texts.
  return "AbstractProtocol::executeNextRound - round " + std::to_string(round) + " of the " + protocol +
         " protocol at participant " + std::to_string(receiver) + " is missing ";
}

LossyProtocolRun::LossyProtocolRun(ProtocolGroup& group, const ProtocolLoss& loss) : g(group), loss(loss)
{
  // A walk may hand out the same group again, so messages left from an earlier run are dropped
  // here.
  for (int id : g.getIds()) {
    g.at(id).inbox.clear();
    g.at(id).outputs.clear();
  }
}

bool LossyProtocolRun::hasLeft(int id) const
{
  // The current round is the next one to run: with leavesAfter 1 the leaver is gone once it stands
  // at round 2, and with 0 it is gone at round 1, before it has run anything.
  return loss.leaver > 0 && id == loss.leaver && g.at(id).protocol->getCurrentRound() > loss.leavesAfter;
}

std::string LossyProtocolRun::runOne(int id, std::vector<Sent>& sent)
{
  ProtocolGroup::Participant& p = g.at(id);
  // The messages for this round are loaded now: the init protocol's round 2 changes the receiver's context
  // id, so a message of round 3 loads only at a receiver that has run its round 2.
  const int round = p.protocol->getCurrentRound();
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->route.to != id || it->route.round != round) {
      ++it;
      continue;
    }
    ProtocolMessage m(*p.context);
    std::istringstream in(it->bytes);
    m.load(in);
    p.inbox.push_back(std::move(m));
    it = pending.erase(it);
  }
  // Copied rather than moved out, so that p.inbox still holds the messages if the round throws.
  const std::vector<ProtocolMessage> inputs = p.inbox; // kept for a retry when the round refuses
  std::vector<ProtocolMessage> outputs;
  try {
    p.lastResult = p.protocol->executeNextRound(outputs, inputs);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Reached only when the round ran; a refused round leaves the inbox and the previous outputs
  // alone and adds nothing to sent.
  p.inbox.clear();
  p.outputs = outputs;
  for (const ProtocolMessage& m : outputs) {
    std::ostringstream bytes;
    m.save(bytes);
    sent.push_back({id, m.getDestinationRole(), m.getToBeReceivedOnRound(), bytes.str()});
  }
  return "";
}

void LossyProtocolRun::deliver(const std::vector<Sent>& sent)
{
  for (const Sent& m : sent) {
    for (int id : g.getIds()) {
      if (id == m.from || hasLeft(id) || !g.at(id).protocol->isRole(m.role))
        continue;
      const Pending delivery{{m.from, id, m.round}, m.bytes};
      log.push_back(delivery.route);
      const ProtocolDelivery& lost = loss.lost;
      // A default loss holds nothing back: its from and to are both 0, and a sender's own id was
      // skipped above. With a leaver the lost route is unused.
      if (loss.leaver == 0 && m.from == lost.from && id == lost.to && m.round == lost.round)
        held.push_back(delivery);
      else
        pending.push_back(delivery);
    }
  }
}

std::map<int, std::string> LossyProtocolRun::runRound()
{
  std::map<int, std::string> errors;
  std::vector<Sent> sent;
  for (int id : g.getIds()) {
    // Unlike ProtocolGroup::runRound, this passes over participants that have finished, because
    // after a refusal the group may no longer be in step.
    if (hasLeft(id) || !g.at(id).protocol->needsAnotherRound())
      continue;
    const std::string error = runOne(id, sent);
    if (!error.empty())
      errors[id] = error;
  }
  // Runs even after a refusal, so the messages of those that did run wait in pending for a later
  // retry.
  deliver(sent);
  return errors;
}

std::map<int, std::string> LossyProtocolRun::runUntilError()
{
  for (;;) {
    bool more = false;
    for (int id : g.getIds())
      more = more || (!hasLeft(id) && g.at(id).protocol->needsAnotherRound());
    if (!more)
      return {};
    std::map<int, std::string> errors = runRound();
    if (!errors.empty())
      return errors;
  }
}

std::string LossyProtocolRun::retry(int id)
{
  std::vector<Sent> sent;
  const std::string error = runOne(id, sent);
  deliver(sent);
  return error;
}

void LossyProtocolRun::deliverHeld()
{
  // Not logged again, as deliver recorded the route when it held the message back.
  pending.insert(pending.end(), held.begin(), held.end());
  held.clear();
}

int expectEveryLossRefused(const ProtocolLossWalk& walk)
{
  std::vector<ProtocolDelivery> honest;
  std::vector<int> ids;
  int totalRounds = 0;
  std::string protocol;
  {
    SCOPED_TRACE("no message lost");
    const std::shared_ptr<ProtocolGroup> g = walk.makeGroup();
    walk.start(*g);
    LossyProtocolRun run(*g, ProtocolLoss{});
    const auto errors = run.runUntilError();
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.begin()->second);
    honest = run.deliveries();
    ids = g->getIds();
    const Protocol& p = *g->at(ids.front()).protocol;
    totalRounds = p.getTotalNumberOfRounds();
    protocol = AbstractProtocol::protocolTypeToString(p.getProtocolType());
    walk.expectResult(*g, std::set<int>(ids.begin(), ids.end()));
  }
  std::vector<ProtocolLoss> losses;
  for (const ProtocolDelivery& d : honest)
    losses.push_back({d, 0, 0});
  // Leaving after the last round would take nothing away, so after stops one short: 3 participants
  // and 3 rounds add 9 losses, with after from 0 to 2.
  for (int id : ids)
    for (int after = 0; after < totalRounds; ++after)
      losses.push_back({{}, id, after});

  for (const ProtocolLoss& loss : losses) {
    SCOPED_TRACE(loss.describe());
    // The refusals the loss must cause: the receiver of the lost delivery in its round; the receivers of
    // the first messages the leaver no longer sends, in their round.
    std::map<int, int> expected; // receiver -> missing sender
    int round = 0;
    if (loss.leaver == 0) {
      expected[loss.lost.to] = loss.lost.from;
      round = loss.lost.round;
    } else {
      // A message is taken to be sent in the round before the one that receives it. A leaver gone
      // after round 1 never runs round 2, so its first missing messages are those for round 3 or
      // later; the smallest such round is kept, or 0 when there is none.
      for (const ProtocolDelivery& d : honest)
        if (d.from == loss.leaver && d.round >= loss.leavesAfter + 2 && (round == 0 || d.round < round))
          round = d.round;
      for (const ProtocolDelivery& d : honest)
        if (d.from == loss.leaver && d.round == round)
          expected[d.to] = d.from;
    }
    const std::shared_ptr<ProtocolGroup> g = walk.makeGroup();
    walk.start(*g);
    LossyProtocolRun run(*g, loss);
    const std::map<int, std::string> errors = run.runUntilError();
    std::set<int> refused, expectedRefused;
    for (const auto& e : errors)
      refused.insert(e.first);
    for (const auto& e : expected)
      expectedRefused.insert(e.first);
    // runUntilError stops at the first round with an error, so the refusals all come from one pass
    // and can be compared as a whole set.
    EXPECT_EQ(refused, expectedRefused);
    std::set<int> finished;
    for (int id : ids)
      if (!run.hasLeft(id))
        finished.insert(id);
    if (expected.empty()) {
      // Nobody needed the leaver again: the others finish.
      walk.expectResult(*g, finished);
      continue;
    }
    for (const auto& [to, from] : expected) {
      auto it = errors.find(to);
      if (it == errors.end())
        continue;
      // Round 2 of the decrypt protocol names the missing sender by its part, not by its
      // participant id.
      const std::string sender = protocol == "DECRYPT" && round == 2 ? std::string("the ciphertext holder")
                                                                       : "participant " + std::to_string(from) + " (";
      const std::string text = it->second;
      // rfind from position 0 that returns 0 is a prefix test; the rest of the message is left
      // open.
      EXPECT_EQ(text.rfind(missingMessagePrefix(round, protocol, to) + "the message of " + sender, 0), 0u) << text;
      const Protocol& p = *g->at(to).protocol;
      EXPECT_EQ(p.getCurrentRound(), round);
      EXPECT_TRUE(p.needsAnotherRound());
      // Nothing changed: the round refuses again the same way.
      EXPECT_EQ(run.retry(to), text);
    }
    if (walk.expectNoResult)
      walk.expectNoResult(*g);
    // A leaver's messages were never sent, so there is nothing held that could arrive late.
    if (loss.leaver > 0)
      continue;
    // The lost message arrives late: the round runs, and so does the rest of the protocol.
    run.deliverHeld();
    // The receivers that refused are one round behind the others. Retrying them runs that round
    // and delivers its outputs, which the others need before the run can go on.
    for (const auto& e : errors)
      EXPECT_EQ(run.retry(e.first), "");
    const auto late = run.runUntilError();
    EXPECT_TRUE(late.empty()) << (late.empty() ? "" : late.begin()->second);
    walk.expectResult(*g, finished);
  }
  return static_cast<int>(losses.size());
}

} // namespace kestrova
