/*
 * Finds the HDF5 fixtures, reads their expected values from text files, and captures file
 * descriptor 2 in a temporary file. The capture works on the descriptor, so it also catches what C
 * libraries print.
 */
#include "support/H5Fixtures.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "environment/TestEnvironment.h"

namespace kestrova {
namespace h5test {

std::string dir()
{
  return testenv::fixturesDir() + "/ml/hdf5";
}

std::string path(const std::string& file)
{
  return dir() + "/" + file;
}

DoubleTensor oracle(const std::string& name)
{
  const std::string file = path(name + ".txt");
  std::ifstream in(file);
  std::string shapeLine, valuesLine;
  if (!in || !std::getline(in, shapeLine) || !std::getline(in, valuesLine))
    throw std::runtime_error("Cannot read fixture " + file);
  std::vector<int> shape;
  long long count = 1;
  if (shapeLine != "-") {
    std::istringstream ss(shapeLine);
    for (int d; ss >> d;) {
      // The limit is tested after each factor, so count is at most 10000000 before the next
      // multiplication and the product fits a long long.
      if (d <= 0 || shape.size() >= 8 || (count *= d) > 10000000)
        throw std::runtime_error("Bad shape in fixture " + file);
      shape.push_back(d);
    }
    if (shape.empty())
      throw std::runtime_error("Bad shape in fixture " + file);
  }
  std::vector<double> values;
  std::istringstream vs(valuesLine);
  for (double v; vs >> v;)
    values.push_back(v);
  if (static_cast<long long>(values.size()) != count)
    throw std::runtime_error("Shape and values disagree in fixture " + file);
  DoubleTensor t;
  t.init(shape, values, false);
  return t;
}

StderrFdCapture::StderrFdCapture()
{
  // Text buffered earlier is flushed first, or it would land in the capture.
  std::fflush(stderr);
  std::cerr.flush();
  std::FILE* tmp = std::tmpfile();
  if (tmp == nullptr)
    throw std::runtime_error("Cannot create a file to capture the error stream");
  // The duplicate keeps the temporary file alive after fclose closes the original descriptor.
  file = dup(fileno(tmp));
  std::fclose(tmp);
  saved = dup(2);
  if (file < 0 || saved < 0 || dup2(file, 2) < 0)
    throw std::runtime_error("Cannot redirect the error stream");
}

StderrFdCapture::~StderrFdCapture()
{
  // Flushing before descriptor 2 is restored keeps captured text from reaching the real stream.
  std::fflush(stderr);
  std::cerr.flush();
  dup2(saved, 2);
  close(saved);
  close(file);
}

std::string StderrFdCapture::str() const
{
  std::fflush(stderr);
  std::cerr.flush();
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread leaves the file offset alone. Descriptor 2 shares that offset, so moving it would make
    // later output overwrite earlier text.
    const ssize_t n = pread(file, buf, sizeof buf, at);
    if (n <= 0)
      break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

} // namespace h5test
} // namespace kestrova
