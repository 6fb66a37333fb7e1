#ifndef KESTROVA_RLWE_TESTS_KEYEDCKKSSUITE_H_
#define KESTROVA_RLWE_TESTS_KEYEDCKKSSUITE_H_

// A test fixture whose suite shares one context and one set of keys (made once, as key generation is the
// slow part), and whose tests each get an encoder, encryptor, decryptor and evaluator of that context.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/Decryptor.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KeyGenerator.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace rlwe {
namespace testsupport {

/// Suite supplies `static Context suiteContext()`.
template <class Suite>
class KeyedCkksSuite : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    ctx = new Context(Suite::suiteContext());
    keygen = new KeyGenerator(*ctx);
    keygen->create_public_key(pk);
    keygen->create_relin_keys(rk);
    keygen->create_galois_keys(gk);
  }
  static void TearDownTestSuite()
  {
    delete keygen;
    delete ctx;
  }

  static inline Context* ctx = nullptr;
  static inline KeyGenerator* keygen = nullptr;
  static inline PublicKey pk;
  static inline RelinKeys rk;
  static inline GaloisKeys gk;

  CKKSEncoder encoder{*ctx};
  Encryptor encryptor{*ctx, pk};
  Decryptor decryptor{*ctx, keygen->secret_key()};
  Evaluator evaluator{*ctx};
};

} // namespace testsupport
} // namespace rlwe
} // namespace kestrova

#endif // KESTROVA_RLWE_TESTS_KEYEDCKKSSUITE_H_
