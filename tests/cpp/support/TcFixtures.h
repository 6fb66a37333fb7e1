// Reference tensors of the tensor-circuit node tests, written by numpy
// (tests/fixtures/tc/gen_fixtures.py): one tensor per file, a shape line and
// a line of row-major values.

#ifndef KESTROVA_TESTS_SUPPORT_TCFIXTURES_H_
#define KESTROVA_TESTS_SUPPORT_TCFIXTURES_H_

#include <string>

#include "math/DoubleTensor.h"

namespace kestrova {

/// The tensor of tests/fixtures/tc/<name>.txt; std::runtime_error naming the
/// file for a missing or malformed file (at most 8 dims and 1e6 values).
DoubleTensor readTcFixture(const std::string& name);

/// The tensor of a fixture file in that format (shape line, row-major values line), checked as above.
DoubleTensor readTensorFixtureFile(const std::string& path);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_TCFIXTURES_H_
