#include "rlwe/NTT.h"
#include "rlwe/NTTKernels.h"

namespace kestrova::rlwe::detail {

bool cpuHasIfma()
{
  return false;
}

void nttForwardIfma(std::uint64_t* values, const NTTTables& tables)
{
  ntt_negacyclic_harvey_scalar(values, tables);
}

void nttInverseIfma(std::uint64_t* values, const NTTTables& tables)
{
  inverse_ntt_negacyclic_harvey_scalar(values, tables);
}

} // namespace kestrova::rlwe::detail
