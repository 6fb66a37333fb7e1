#include "math/bootstrap/seal/Chebyshev.h"

#include <stdexcept>

#include "math/bootstrap/seal/ChebyshevTables.h"

namespace kestrova {

// Refuses a row outside [minIndex, maxIndex] before anything is read.
void Chebyshev::checkIndex(int i) const
{
  if (i < minIndex)
    throw std::runtime_error("i too small");
  if (i > maxIndex)
    throw std::runtime_error("i too big");
}

std::vector<long double> Chebyshev::getCsin(int i) const
{
  checkIndex(i);
  return manyCsins.at(static_cast<size_t>(i));
}

std::vector<long double> Chebyshev::getCcos(int i) const
{
  checkIndex(i);
  return manyCcoss.at(static_cast<size_t>(i));
}

} // namespace kestrova
