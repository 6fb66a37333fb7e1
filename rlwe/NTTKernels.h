#ifndef KESTROVA_RLWE_NTTKERNELS_H
#define KESTROVA_RLWE_NTTKERNELS_H

// Vector kernels of the NTT, compiled for AVX-512 IFMA in their own translation unit
// and chosen at run time. Internal to the engine.

#include <cstdint>

namespace kestrova::rlwe {
class NTTTables;
namespace detail {

/// True when the CPU (and the build) supports the AVX-512 IFMA kernels.
bool cpuHasIfma();

/// Forward / inverse transforms for primes below 2^50 and N >= 16; same results as the scalar ones.
void nttForwardIfma(std::uint64_t* values, const NTTTables& tables);
void nttInverseIfma(std::uint64_t* values, const NTTTables& tables);

} // namespace detail
} // namespace kestrova::rlwe

#endif
