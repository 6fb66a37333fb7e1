// The multi-party side of the OpenFHE CKKS context: its protocol factory and the key changes of the
// threshold key generation.

#include "hebase/openfhe/OpenFheCkksContext.h"

#include <stdexcept>

#include "hebase/openfhe/OpenFheCkksMultiPartyUtils.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "rlwe/CryptoContext.h"

namespace kestrova {

// Both overloads hand this context itself to the new object, with the constness it has at the
// call.
std::shared_ptr<MultiPartyUtils> OpenFheCkksContext::getMultiPartyUtils()
{
  return std::make_shared<OpenFheCkksMultiPartyUtils>(static_cast<HeContext&>(*this));
}

std::shared_ptr<MultiPartyUtils> OpenFheCkksContext::getMultiPartyUtils() const
{
  return std::make_shared<OpenFheCkksMultiPartyUtils>(static_cast<const HeContext&>(*this));
}

// Null is refused before either assignment, so a throw leaves the previous pair whole and not half
// replaced.
void OpenFheCkksContext::replaceKeys(const std::shared_ptr<rlwe::fhe::PublicKeyImpl>& publicKey,
                                     const std::shared_ptr<rlwe::fhe::PrivateKeyImpl>& secretKey)
{
  if (!publicKey || !secretKey)
    throw std::invalid_argument("OpenFheCkksContext::replaceKeys - a key is null");
  fields->keys.publicKey = publicKey;
  fields->keys.secretKey = secretKey;
}

// Moves this participant from its own key pair to the joint public key. A key-owner keeps its
// secret share under the new tag; otherwise the secret key becomes null, even if one was held
// before.
void OpenFheCkksContext::installJointPublicKey(const std::shared_ptr<rlwe::fhe::PublicKeyImpl>& publicKey,
                                               bool keyOwner)
{
  if (!publicKey)
    throw std::invalid_argument("OpenFheCkksContext::installJointPublicKey - the public key is null");
  std::shared_ptr<rlwe::fhe::PrivateKeyImpl> share;
  if (keyOwner) {
    if (!fields->keys.secretKey)
      throw std::runtime_error("OpenFheCkksContext::installJointPublicKey - this key-owner holds no secret share");
    // Retagging a copy leaves other holders of the old private key object unaffected. The checks
    // that throw come before the fields are written, so a failed check leaves the context as it
    // was.
    share = std::make_shared<rlwe::fhe::PrivateKeyImpl>(*fields->keys.secretKey);
    share->keyTag = publicKey->GetKeyTag();
  }
  fields->keys.publicKey = publicKey;
  fields->keys.secretKey = share;
}

} // namespace kestrova
