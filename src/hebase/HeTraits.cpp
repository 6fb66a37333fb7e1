/*
 * Builds the table of capability flags that describes one HE context, and gives typed access to
 * it. A single list of entries feeds both the scheme held by each object and the loop that stores
 * the defaults, so the two cannot drift apart in names or order. After construction, reads and
 * writes go through the base class's typed getters and setters, with a key string that is the
 * accessor's own name. No state is shared between objects, and the flags can be set in any
 * sequence.
 */
#include "hebase/HeTraits.h"

#include <vector>

namespace kestrova {

namespace {

// The one numeric key. The constructor, the getter and the setter all use this constant, and its
// text must equal the entry in schemeEntries: with a different spelling the constructor would take
// the boolean branch for that entry, and the getter would look up a key that holds no default.
const char* const KEY_ARITHMETIC_MODULUS = "arithmeticModulus";
// Matched against the entry names in the constructor to leave this key without a value. If the
// text stopped matching the entry, the key would silently get the default false, and a reader
// could no longer tell "not stated" from "not required".
const char* const KEY_NO_DEFAULT = "internalHebaseChainIndicesAdjustmentsRequired";
// The only boolean that starts as true; a context that cannot do this has to have the value
// replaced after construction.
const char* const KEY_DEFAULT_TRUE = "supportsInitFromConfigRequirement";

// The scheme in the order in which the defaults are stored.
std::vector<JsonParameterMetadata> schemeEntries()
{
  // Each entry is a name, a type and a description. The name must be spelled exactly as the
  // accessor method, since the accessors turn their own name into the key. The type text is not
  // consulted by the constructor, which picks the kind of default by name, so a new entry that is
  // not a bool needs a branch there as well. A fresh vector is returned on each call.
  return {
      {"supportsCKKSBootstrapping", "bool",
       "Whether the underlying He scheme supports CKKS bootstrapping"},
      {"supportsBootstrapping", "bool",
       "Whether the underlying He scheme supports bootstrapping."},
      {"supportsExplicitRescale", "bool",
       "Whether the underlying He scheme supports explicit rescaling."},
      {"supportsSetScale", "bool",
       "Whether the underlying He scheme automatically manages chain indices."},
      {"automaticallyMatchChainIndicesReduce", "bool",
       "When applying a binary operation between two CTiles or between a CTile and a PTile, this trait specifies whether the underlying HE scheme automatically reduces the chain index of the higher object to match the chain index of the lower object."},
      {"automaticallyMatchChainIndicesIncreasePTile", "bool",
       "When applying a binary operation between a CTile and a PTile where the PTile has a lower chain index, this trait specifies whether the underlying HE scheme automatically increases the chain index of the PTile to match the chain index of the CTile."},
      {"internalHebaseChainIndicesAdjustmentsRequired", "bool",
       "Whether the underlying He scheme requires to manually make chain indices of two operands of a binary operation equal before performing it."},
      {"arithmeticRequiresDefaultScale", "bool",
       "Whether the underlying He scheme supports arithmetic involving ciphertexts that are not at the default scale."},
      {"defersRescale", "bool",
       "Whether rescales are deferred till next multiplication."},
      {"supportsExplicitChainIndices", "bool",
       "Whether the underlying He scheme supports explicit chain indices."},
      {"supportsComplexNumbers", "bool",
       "Whether the underlying He scheme supports complex numbers."},
      {"supportsBitwiseOperations", "bool",
       "Whether the underlying He scheme supports bitwise operations."},
      {"supportsValuesLimitation", "bool",
       "Whether the underlying He context supports retrieving maximal allowed values for each chain index."},
      {"supportsBsValuesLimitation", "bool",
       "Whether the underlying He context supports retrieving maximal allowed values going through a bootstrap operation."},
      {"bsRequiresExtraRotationKeys", "bool",
       "Whether the underlying He context, while bootstrappable, requires extra rotation keys other than all the positive and negative powers of two."},
      {"isModularArithmetic", "bool",
       "Whether the arithmetic of the underlying He scheme is modular."},
      {"supportsScaledEncoding", "bool",
       "Whether the underlying He scheme allows the user to provide a scale upon encoding."},
      {"supportsScaleReporting", "bool",
       "Whether the underlying He scheme can report the scale of a ciphertext or a plaintext."},
      {"arithmeticModulus", "unsigned long",
       "In case the arithmetic of the underlying He scheme is modular, this will contain the arithmetic modulus."},
      {"isDebugEmpty", "bool",
       "Whether the underlying He scheme is an empty context (i.e. it can only create empty ciphertexts and plaintexts). Such contexts can be used to keep track of the metadata of a ciphertext without having to do heavy computations. See also EmptyContext."},
      {"isDebug", "bool",
       "Whether the underlying He scheme is a debug context. This context holds both an encrypted and a plaintext copy of the data for each ciphertext. After each FHE operation, the encrypted copy is decrypted and compared to the plain copy. An error is thrown if the error between the two copies surpasses a certain threshold."},
      {"supportsDecryptAddedNoise", "bool",
       "Whether the underlying he scheme supports the \"decrypt added noise\"technique.The \"decrypt added noise\" technique is a technique used to tackle a chosen cipher text attack on the CKKS scheme by adding some noise to decrypted ciphertexts."},
      {"isMockup", "bool",
       "True when the underlying He scheme is a mockup scheme, i.e., a scheme that performs all the operations on plain values."},
      {"isCircuit", "bool",
       "True when the underlying He scheme is a circuit scheme used for recording a circuit of HE operations."},
      {"supportsInitFromConfigRequirement", "bool",
       "Whether the underlying He scheme can be initialized from an HeConfigRequirement object."},
      {"supportsSecKeySeed", "bool",
       "Whether the underlying He scheme supports secret key generation from seed."},
      {"supportsGpu", "bool",
       "Whether the underlying He scheme supports using GPU."},
      {"hasGpuMeasures", "bool",
       "Whether the underlying He scheme has GPU measures(time estimations)."},
      {"supportsBootstrapRealOptimization", "bool",
       "Whether the underlying He scheme supports bootstrap optimization for two ciphertexts at once. I.e., offers a non-trivial implementation for the BootstrapEvaluator::bootstrapReal method."},
      {"supportsHandleTransparentCiphertexts", "bool",
       "Whether the underlying He scheme supports checking whether a given ciphertext is transparent, i.e. does not require a secret key to decrypt. For schemes that support this trait, ciphertext that are identified as transparent are handled automatically by Kestrova."},
      {"supportsHierarchicalRotationKeys", "bool",
       "Whether the underlying He scheme supports hierarchical rotation keys."},
      {"supportsModulusChainReporting", "bool",
       "Whether the underlying He scheme can report the primes that comprise the modulus chain of the context."},
      {"supportsGetSize", "bool",
       "Whether the underlying He scheme can report the size of the ciphertext in terms of the number of contained poynomials. The size is normally 2 but may grow to 3 in a non-relinearized product."},
  };
}

} // namespace

// scheme_ is initialized before the body runs, so getScheme already returns the full scheme while
// the defaults are being stored.
HeTraits::HeTraits() : scheme_(schemeEntries())
{
  // The list is built a second time here, and the temporary lives until the loop ends, which keeps
  // the reference p valid. Of the 33 entries, one is skipped, one gets the number 0, one gets true
  // and the other 30 get false. A boolean added to the list therefore starts as false with no
  // change here.
  for (const JsonParameterMetadata& p : schemeEntries()) {
    // Must come before the boolean branch below, which would otherwise store false for this key.
    if (p.name == KEY_NO_DEFAULT)
      continue;
    // Stored as an unsigned number because arithmeticModulus() reads it with getUint64; the
    // boolean default would be a value of the wrong kind for that getter.
    if (p.name == KEY_ARITHMETIC_MODULUS)
      setUint64(p.name, 0);
    else
      setBool(p.name, p.name == KEY_DEFAULT_TRUE);
  }
}

// Getter of a boolean trait: reads the value stored under the trait's name.
#define KESTROVA_HE_TRAITS_GETTER(name)                                        \
  bool HeTraits::name() const { return getBool(#name); }

// Getter and setter of a boolean trait.
#define KESTROVA_HE_TRAITS_GETTER_SETTER(name)                                 \
  KESTROVA_HE_TRAITS_GETTER(name)                                              \
  void HeTraits::name(bool value) { setBool(#name, value); }

// The preprocessor turns the method name into the key: supportsGpu() becomes
// getBool("supportsGpu"), and its setter writes the same key. Renaming a method thus renames the
// key it reads, so the entry in schemeEntries must change with it; the compiler does not notice a
// mismatch. Traits listed with the getter-only macro have no named setter, so their default stays
// until a value is stored through the base class. The choice of macro must agree with the
// declarations in the header.
KESTROVA_HE_TRAITS_GETTER_SETTER(supportsCKKSBootstrapping)
KESTROVA_HE_TRAITS_GETTER_SETTER(supportsBootstrapping)
KESTROVA_HE_TRAITS_GETTER_SETTER(supportsExplicitRescale)
KESTROVA_HE_TRAITS_GETTER(supportsSetScale)
KESTROVA_HE_TRAITS_GETTER_SETTER(automaticallyMatchChainIndicesReduce)
KESTROVA_HE_TRAITS_GETTER_SETTER(automaticallyMatchChainIndicesIncreasePTile)
KESTROVA_HE_TRAITS_GETTER(internalHebaseChainIndicesAdjustmentsRequired)
KESTROVA_HE_TRAITS_GETTER_SETTER(arithmeticRequiresDefaultScale)
KESTROVA_HE_TRAITS_GETTER_SETTER(defersRescale)
KESTROVA_HE_TRAITS_GETTER_SETTER(supportsExplicitChainIndices)
KESTROVA_HE_TRAITS_GETTER_SETTER(supportsComplexNumbers)
KESTROVA_HE_TRAITS_GETTER_SETTER(supportsBitwiseOperations)
KESTROVA_HE_TRAITS_GETTER(supportsValuesLimitation)
KESTROVA_HE_TRAITS_GETTER(supportsBsValuesLimitation)
KESTROVA_HE_TRAITS_GETTER(bsRequiresExtraRotationKeys)
KESTROVA_HE_TRAITS_GETTER_SETTER(isModularArithmetic)
KESTROVA_HE_TRAITS_GETTER_SETTER(supportsScaledEncoding)
KESTROVA_HE_TRAITS_GETTER(supportsScaleReporting)
KESTROVA_HE_TRAITS_GETTER_SETTER(isDebugEmpty)
KESTROVA_HE_TRAITS_GETTER(isDebug)
KESTROVA_HE_TRAITS_GETTER_SETTER(supportsDecryptAddedNoise)
KESTROVA_HE_TRAITS_GETTER(isMockup)
KESTROVA_HE_TRAITS_GETTER(isCircuit)
KESTROVA_HE_TRAITS_GETTER(supportsInitFromConfigRequirement)
KESTROVA_HE_TRAITS_GETTER_SETTER(supportsSecKeySeed)
KESTROVA_HE_TRAITS_GETTER_SETTER(supportsGpu)
KESTROVA_HE_TRAITS_GETTER_SETTER(hasGpuMeasures)
KESTROVA_HE_TRAITS_GETTER(supportsBootstrapRealOptimization)
KESTROVA_HE_TRAITS_GETTER_SETTER(supportsHandleTransparentCiphertexts)
KESTROVA_HE_TRAITS_GETTER(supportsHierarchicalRotationKeys)
KESTROVA_HE_TRAITS_GETTER(supportsModulusChainReporting)
KESTROVA_HE_TRAITS_GETTER_SETTER(supportsGetSize)

#undef KESTROVA_HE_TRAITS_GETTER_SETTER
#undef KESTROVA_HE_TRAITS_GETTER

uint64_t HeTraits::arithmeticModulus() const
{
  // Written by hand because the macros above handle booleans only. A fresh object returns 0 here,
  // alongside isModularArithmetic() being false.
  return getUint64(KEY_ARITHMETIC_MODULUS);
}

// Sets the modulus without touching isModularArithmetic, which has its own setter: a context with
// modular arithmetic has to store both.
void HeTraits::arithmeticModulus(uint64_t value)
{
  // No range check is made here: 0, the default, is accepted like any other value.
  setUint64(KEY_ARITHMETIC_MODULUS, value);
}

} // namespace kestrova
