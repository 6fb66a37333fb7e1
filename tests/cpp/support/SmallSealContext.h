#ifndef KESTROVA_TESTS_SUPPORT_SMALLSEALCONTEXT_H_
#define KESTROVA_TESTS_SUPPORT_SMALLSEALCONTEXT_H_

#include <memory>

namespace kestrova {

class SealCkksContext;

/// A new, initialised SEAL CKKS context of 512 slots and depth 2 with
/// insecure parameters and no rotation or conjugation keys, so that it is
/// quick to make.
std::shared_ptr<SealCkksContext> makeSmallSealContext();

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_SMALLSEALCONTEXT_H_
