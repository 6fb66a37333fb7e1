// Printing of DoubleTensor.
#include <iomanip>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

namespace kestrova {

namespace {

void printShapeLine(std::ostream& out, const std::vector<int>& shape)
{
  out << "Tensor" << PrintUtils::toString(shape, false, false) << std::endl;
}

} // namespace

// VERBOSITY_LOW stops after the optional title and the shape line, so no element is read. An empty
// title prints no heading, which is how nicePrint uses this method when a tensor has no table
// form.
void DoubleTensor::debugPrint(const std::string& title,
                              Verbosity verbosity,
                              std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  printShapeLine(out, getShape());
  if (verbosity == VERBOSITY_LOW)
    return;
  if (order() == 0) {
    out << "Scalar " << at(0) << std::endl;
    return;
  }
  // The stream belongs to the caller, so its format flags are put back after the elements are
  // written.
  std::ios_base::fmtflags flags = out.flags();
  out.precision(getPrintOptions().precision);
  out << impl << std::endl;
  out.flags(flags);
}

void DoubleTensor::printDoubleTable(std::ostream& out, bool printShape) const
{
  if (order() != 2)
    throw std::invalid_argument("Expecting a 2 dimensional tensor as input");
  if (printShape)
    printShapeLine(out, getShape());
  const int width = getPrintOptions().tableCellWidth;
  for (int i = 0; i < getDimSize(0); ++i) {
    for (int j = 0; j < getDimSize(1); ++j) {
      // The stream drops a width after one formatted output, so it is set again for each cell.
      out << std::setw(width) << std::right;
      PrintUtils::printDouble(out, at(i, j));
      if (j + 1 < getDimSize(1))
        out << ", ";
    }
    out << std::endl;
  }
}

// Returns the dimensions to use as rows and columns, or an empty list when more than two have a
// size above 1. For example {1, 5, 1, 3} gives {1, 3}, {4, 1, 1} gives {0, 2} and {1, 1, 4} gives
// {1, 2}.
std::vector<int> DoubleTensor::getDimsFor2dArrayPrint(
    const std::vector<int>& shape)
{
  if (shape.empty())
    throw std::invalid_argument(
        "internal error: can't compute 2d array dims for empty shape");
  const int n = static_cast<int>(shape.size());
  if (n == 1)
    return {0};
  if (n == 2)
    return {0, 1};
  std::vector<int> nt = getNonTrivialDims(shape);
  if (nt.size() == 2)
    return nt;
  if (nt.empty())
    return {n - 2, n - 1};
  if (nt.size() == 1) {
    if (nt[0] == n - 1)
      return {n - 2, n - 1};
    return {nt[0], n - 1};
  }
  return {};
}

void DoubleTensor::nicePrint(std::ostream& out, bool printShape) const
{
  if (order() == 2) {
    printDoubleTable(out, printShape);
    return;
  }
  std::vector<int> dims = getDimsFor2dArrayPrint(getShape());
  if (dims.empty()) {
    debugPrint("", VERBOSITY_REGULAR, out);
    return;
  }
  // The reshape is done on a copy because this method is const. The shape line therefore shows the
  // two-dimensional form: a tensor of shape {7} is reported and printed as 1 x 7.
  DoubleTensor copy(*this);
  if (dims.size() == 1)
    copy.reshape(std::vector<int>{1, getDimSize(dims[0])}, false, true);
  else
    copy.reshape(std::vector<int>{getDimSize(dims[0]), getDimSize(dims[1])},
                 false, true);
  copy.printDoubleTable(out, printShape);
}

} // namespace kestrova
