/*
 * Defines the virtual destructor that lets backends be deleted through the interface.
 */
#include "hebase/AbstractBitwiseEvaluator.h"

namespace kestrova {

AbstractBitwiseEvaluator::~AbstractBitwiseEvaluator() = default;

} // namespace kestrova
