#ifndef KESTROVA_TESTS_SUPPORT_H5FIXTURES_H_
#define KESTROVA_TESTS_SUPPORT_H5FIXTURES_H_

#include <string>

#include "math/DoubleTensor.h"

namespace kestrova {
namespace h5test {

/// The directory of the generated HDF5 weight files and their values
/// (tests/fixtures/ml/hdf5/make_weights.py says what it holds).
std::string dir();

/// dir() + "/" + file.
std::string path(const std::string& file);

/// The values the generator wrote for name (name.txt: a shape line, "-" for
/// rank 0, then the row-major values), as a tensor of that shape.
DoubleTensor oracle(const std::string& name);

/// Captures what is written to the process's error stream (file descriptor
/// 2, where HDF5 prints its error stack) while it lives.
class StderrFdCapture
{
public:
  StderrFdCapture();
  ~StderrFdCapture();
  StderrFdCapture(const StderrFdCapture&) = delete;
  StderrFdCapture& operator=(const StderrFdCapture&) = delete;

  /// What was written so far.
  std::string str() const;

private:
  int saved;
  int file;
};

} // namespace h5test
} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_H5FIXTURES_H_
