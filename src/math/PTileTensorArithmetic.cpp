// The plaintext side of the double dispatch of the ciphertext tile-tensor
// arithmetic: a plaintext tile tensor combines into a ciphertext one through
// the plaintext forms of its operations.

#include "math/CTileTensor.h"
#include "math/PTileTensor.h"

namespace kestrova {

void PTileTensor::addTo(CTileTensor& target) const { target.addPlain(*this); }

void PTileTensor::subFrom(CTileTensor& target) const
{
  target.subPlain(*this);
}

void PTileTensor::multiplyTo(CTileTensor& target) const
{
  target.multiplyPlain(*this);
}

void PTileTensor::addToRaw(CTileTensor& target) const
{
  target.addPlainRaw(*this);
}

void PTileTensor::subFromRaw(CTileTensor& target) const
{
  target.subPlainRaw(*this);
}

void PTileTensor::multiplyToRaw(CTileTensor& target) const
{
  target.multiplyPlainRaw(*this);
}

CTileTensor PTileTensor::getMultiply(const CTileTensor& c) const
{
  return c.getMultiplyPlain(*this);
}

CTileTensor PTileTensor::getMultiplyRaw(const CTileTensor& c) const
{
  return c.getMultiplyPlainRaw(*this);
}

CTileTensor PTileTensor::getAdd(const CTileTensor& c) const
{
  return c.getAddPlain(*this);
}

CTileTensor PTileTensor::getAddRaw(const CTileTensor& c) const
{
  return c.getAddPlainRaw(*this);
}

} // namespace kestrova
