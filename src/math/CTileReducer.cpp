/*
 * Binds a result tile to one operation, given as a member or a free function, and applies it for
 * the subclasses.
 */
#include "math/CTileReducer.h"

#include <stdexcept>

#include "hebase/CTile.h"

namespace kestrova {

CTileReducer::CTileReducer(CTile& result, OpMember op)
    : result(result), opMember(op)
{
  if (op == nullptr)
    throw std::invalid_argument("CTileReducer: no operation given");
}

CTileReducer::CTileReducer(CTile& result, OpFunction op)
    : result(result), opFunction(op)
{
  if (op == nullptr)
    throw std::invalid_argument("CTileReducer: no operation given");
}

CTileReducer::~CTileReducer() = default;

void CTileReducer::flush() {}

// Each constructor sets one of the two pointers and refuses null, so testing opFunction is enough
// to choose.
void CTileReducer::runReduce(CTile& accumulator, const CTile& operand) const
{
  if (opFunction != nullptr)
    opFunction(accumulator, operand);
  else
    (accumulator.*opMember)(operand);
}

} // namespace kestrova
