#ifndef KESTROVA_TESTS_AI_STATISTIC_STATISTICTESTUTILS_H_
#define KESTROVA_TESTS_AI_STATISTIC_STATISTICTESTUTILS_H_

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "environment/TestEnvironment.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"

namespace kestrova::stattest {

/// An initialised mockup context of the given slot count, deep enough for
/// the histogram's sign approximations.
inline std::shared_ptr<MockupContext> mockupContext(int slots, int depth = 24)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 20));
  return he;
}

/// A plain table read from CSV text.
inline AnalysisDataPlain plainFromText(const std::string& text, bool withHeader = true)
{
  std::istringstream in(text);
  return AnalysisDataPlain(in, withHeader);
}

/// The path of a file written by tests/fixtures/ml/statistics/make_statistics.py.
inline std::string fixturePath(const std::string& name)
{
  return testenv::fixturesDir() + "/ml/statistics/" + name;
}

inline nlohmann::json fixtureJson(const std::string& name)
{
  std::ifstream in(fixturePath(name));
  return nlohmann::json::parse(in);
}

/// The header line and the data rows [first, first + count) of a fixture CSV
/// (all rows when count is negative), as a plain table.
inline AnalysisDataPlain fixtureRows(const std::string& name, int first = 0, int count = -1)
{
  std::ifstream in(fixturePath(name));
  std::string line, text;
  std::getline(in, line);
  text = line + "\n";
  for (int r = 0; std::getline(in, line); ++r)
    if (r >= first && (count < 0 || r < first + count))
      text += line + "\n";
  return plainFromText(text);
}

/// plain encrypted on he.
inline std::shared_ptr<AnalysisData> encrypted(const HeContext& he, const AnalysisDataPlain& plain)
{
  auto data = std::make_shared<AnalysisData>(he);
  data->encodeEncrypt(plain);
  return data;
}

/// The metadata of all the given chunks, merged into an empty one.
inline AnalysisMetadata merged(const HeContext& he,
                               const std::vector<std::shared_ptr<AnalysisData>>& chunks)
{
  AnalysisMetadata m(he);
  for (const auto& c : chunks)
    m.add(c->getMetadata());
  return m;
}

/// The CSV text of one column named name holding values.
inline std::string columnCsv(const std::string& name, const std::vector<double>& values)
{
  std::ostringstream out;
  out.precision(17);
  out << name << "\n";
  for (double v : values)
    out << v << "\n";
  return out.str();
}

} // namespace kestrova::stattest

#endif // KESTROVA_TESTS_AI_STATISTIC_STATISTICTESTUTILS_H_
