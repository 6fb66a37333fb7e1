// Run statistics: totals per operation type, per era, and the per-node
// profiling table, from node timestamps.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "circuit/Runner.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "circuit/CircuitTestUtils.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

// READ 1, READ 2; MUL 3 and MUL 4 in era 1 ("layer", "conv"); ADD_RAW 5
// and ADD 6 in era 2; NEG 7 without era. Execution times in microseconds.
struct StatsCircuit
{
  Circuit circuit;

  StatsCircuit()
  {
    circuit.getEras().push_back(std::make_shared<EraInfo>("layer", "conv"));
    circuit.getEras().push_back(std::make_shared<EraInfo>("head", "dense"));
    auto add = [&](std::shared_ptr<Node> n, int era, int64_t micros) {
      circuit.getNewNodeId();
      circuit.addNode(n);
      n->setEraIndex(era);
      n->setExecutionTimes(1000000, 1000000 + micros * 1000);
    };
    add(std::make_shared<InputCtxtNode>(1), -1, 0);
    add(std::make_shared<InputCtxtNode>(2), -1, 0);
    add(std::make_shared<MulNode>(3, 1, 2), 1, 1500);
    add(std::make_shared<MulNode>(4, 3, 2), 1, 2700);
    add(std::make_shared<AddRawNode>(5, 4, 1), 2, 20);
    add(std::make_shared<AddNode>(6, 5, 5), 2, 30);
    add(std::make_shared<NegNode>(7, 6), -1, 5);
    circuit.uniteNodeMaps();
    for (const auto& n : circuit.getNodes())
      n->setEraIndex(n->getId() <= 2 || n->getId() == 7
                         ? -1
                         : (n->getId() <= 4 ? 1 : 2));
    circuit.buildEdges();
  }
};

TEST(RunStatsTest, TotalsPerOperationTypeAndPerEra)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(1024, 2, 40, 20));
  StatsCircuit s;
  // Timestamps of the runner's copy are set after construction.
  Runner runner(he, s.circuit);
  int64_t times[] = {0, 0, 0, 1500, 2700, 20, 30, 5};
  for (const auto& n : runner.getCircuit().getNodes())
    n->setExecutionTimes(1000000, 1000000 + times[n->getId()] * 1000);

  std::ostringstream perType;
  runner.outputTimeStatsPerOpType(perType);
  EXPECT_EQ(perType.str(),
            "Time statistics per operation type:\n"
            "ADD 30\n"
            "ADD_RAW 20\n"
            "MUL 4200\n"
            "NEG 5\n"
            "READ 0\n");

  std::ostringstream perEra;
  runner.getCircuit().outputTimeStatsPerEra(perEra);
  auto d = [](int64_t micros) {
    return KestrovaTimer::getDurationAsString(micros, true);
  };
  EXPECT_EQ(perEra.str(),
            "Era \"layer\" of type: conv, " + d(4200) + "\n" +
                "\t2 \"MUL\" nodes," + d(4200) + "\n" +
                "Era \"head\" of type: dense, " + d(50) + "\n" +
                "\t1 \"ADD\" nodes," + d(30) + "\n" +
                "\t1 \"ADD_RAW\" nodes," + d(20) + "\n");

  // The profiling table: the header, then one row per node in id order.
  std::ostringstream table;
  runner.outputTimeStats(table);
  std::vector<std::string> lines = linesOf(table.str());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], Node::getProfilingCsvHeader());
  EXPECT_EQ(lines[3].substr(0, 6), "3,MUL,");
  EXPECT_NE(lines[3].find(",CPU0,-"), std::string::npos) << lines[3];
}

TEST(RunStatsTest, AnEraBeyondTheListFails)
{
  StatsCircuit s;
  s.circuit.getNodeById(7)->setEraIndex(5);
  std::ostringstream out;
  EXPECT_THROW(s.circuit.outputTimeStatsPerEra(out), std::out_of_range);
  // The eras before it were written.
  EXPECT_EQ(out.str().rfind("Era \"layer\"", 0), 0u);
}

} // namespace
