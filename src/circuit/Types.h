#ifndef KESTROVA_CIRCUIT_TYPES_H_
#define KESTROVA_CIRCUIT_TYPES_H_

#include "circuit/EraInfo.h"

namespace kestrova {
namespace circuit {

/// The kind of a node's inputs, as a plain int code.
using NodeInputType = int;

/// Two ciphertext inputs.
constexpr NodeInputType NODE_INPUT_TWO_CTXT = 1;
/// A ciphertext and a plaintext input.
constexpr NodeInputType NODE_INPUT_CTXT_PTXT = 2;
/// One input.
constexpr NodeInputType NODE_INPUT_ONE = 3;
/// No input.
constexpr NodeInputType NODE_INPUT_NONE = 4;
/// Two ciphertext inputs bootstrapped together into two outputs.
constexpr NodeInputType NODE_INPUT_BOOTSTRAP_REAL = 5;
/// Any number of inputs, no output.
constexpr NodeInputType NODE_INPUT_BARRIER = 6;

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_TYPES_H_
