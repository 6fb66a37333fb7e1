/*
 * Reads a tensor from a two-line text file and checks the shape against the values before building
 * it.
 */
#include "support/TcFixtures.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "environment/TestEnvironment.h"
namespace kestrova {

DoubleTensor readTcFixture(const std::string& name)
{
  return readTensorFixtureFile(kestrova::testenv::sourceDir() + "/tests/fixtures/tc/" + name + ".txt");
}

DoubleTensor readTensorFixtureFile(const std::string& path)
{
  std::ifstream in(path);
  std::string shapeLine, valuesLine;
  if (!in || !std::getline(in, shapeLine) || !std::getline(in, valuesLine))
    throw std::runtime_error("Cannot read fixture " + path);
  std::vector<int> shape;
  long long count = 1;
  std::istringstream ss(shapeLine);
  for (int d; ss >> d;) {
    // The limit is tested after every factor, so count is at most 1000000 before each
    // multiplication and cannot overflow a long long. A shape line "2 3" gives 6.
    if (d <= 0 || shape.size() >= 8 || (count *= d) > 1000000)
      throw std::runtime_error("Bad shape in fixture " + path);
    shape.push_back(d);
  }
  std::vector<double> values;
  std::istringstream vs(valuesLine);
  for (double v; vs >> v;)
    values.push_back(v);
  // An empty shape leaves count at 1 and would match a single value, hence its separate test.
  if (shape.empty() || static_cast<long long>(values.size()) != count)
    throw std::runtime_error("Shape and values disagree in fixture " + path);
  DoubleTensor t(shape);
  t.init(values, false);
  return t;
}

} // namespace kestrova
