/*
 * Defines the evaluator interface's virtual destructor out of line.
 */
#include "ai/decision_tree/DTreeNodeEvaluator.h"

namespace kestrova {

DTreeNodeEvaluator::~DTreeNodeEvaluator() = default;

} // namespace kestrova
