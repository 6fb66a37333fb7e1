/*
 * Declares the C interface to the bridge as a single X-macro, so that code declaring function
 * pointers and code looking symbols up can expand the same entries and stay in step. Parameter
 * lists sit in parentheses, so their commas do not split the macro argument: X(uint64_t, numSlots,
 * (uint64_t p, char** err)) hands X three arguments and stands for the symbol lattigo_numSlots.
 * The entries freeString and liveHandles have no err parameter, so an expansion that appends one
 * must treat them apart. Lookup by name checks no types, so a signature changed here must change
 * in the Go export too.
 */
#ifndef KESTROVA_HEBASE_LATTICPP_LATTIGOCAPI_H_
#define KESTROVA_HEBASE_LATTICPP_LATTIGOCAPI_H_

// The C functions of liblattigo (built from hebase/lattigo/go), as one list:
// KESTROVA_LATTIGO_FUNCTIONS(X) expands X(return type, name, (parameters))
// once per function, whose C symbol is "lattigo_" followed by the name. Each
// function takes, as its last argument, the address of a C string that
// receives an error message (to be released with lattigo_freeString); the
// other arguments are object ids, scalars and raw arrays.
//
// The library does not link liblattigo: LattigoLibrary opens it on first use
// and looks every function of this list up. Only the latticpp wrappers
// include this file.

#include <cstdint>

extern "C" {
// Receives the output of the marshalBinary functions, which take it as fn next to an opaque ctx
// where the receiver finds its destination, such as a stream. The bytes are binary and may contain
// zeros, so only len marks their end. Nothing here promises a single call or that data outlives
// it, so a receiver should append and copy before returning. The void return cannot report a
// failed write; record it in ctx and check it after the marshal call. No C++ exception may leave
// the callback, because the frames below it belong to Go and C. The extern "C" block gives the
// function type C linkage.
typedef void (*lattigo_write_fn)(void* ctx, const char* data, uint64_t len);
} // extern "C"

// clang-format off
#define KESTROVA_LATTIGO_FUNCTIONS(X) \
  X(void, freeString, (char* s)) \
  X(void, incref, (uint64_t id, char** err)) \
  X(void, decref, (uint64_t id, char** err)) \
  X(int64_t, refCount, (uint64_t id, char** err)) \
  X(uint64_t, liveHandles, ()) \
  X(void, nop, (char** err)) \
  X(void, collectGarbage, (char** err)) \
  X(uint64_t, getDefaultClassicalParams, (uint8_t index, char** err)) \
  X(uint64_t, newParametersFromLogModuli, (uint64_t logN, uint8_t* logQ, uint8_t numQ, \
      uint8_t* logP, uint8_t numP, uint8_t logScale, char** err)) \
  X(void, checkLogModuli, (uint64_t logN, uint8_t* logQ, uint8_t numQ, uint8_t* logP, uint8_t numP, \
      uint8_t logScale, char** err)) \
  X(uint64_t, numSlots, (uint64_t p, char** err)) \
  X(uint64_t, logSlots, (uint64_t p, char** err)) \
  X(uint64_t, logN, (uint64_t p, char** err)) \
  X(uint64_t, maxLevel, (uint64_t p, char** err)) \
  X(uint64_t, qiCount, (uint64_t p, char** err)) \
  X(uint64_t, piCount, (uint64_t p, char** err)) \
  X(double, paramsScale, (uint64_t p, char** err)) \
  X(uint64_t, getQi, (uint64_t p, uint64_t i, char** err)) \
  X(uint64_t, getPi, (uint64_t p, uint64_t i, char** err)) \
  X(double, logQP, (uint64_t p, char** err)) \
  X(uint64_t, galoisElementForColumnRotationBy, (uint64_t p, int64_t step, char** err)) \
  X(uint64_t, galoisElementForConjugation, (uint64_t p, char** err)) \
  X(int64_t, rotationFromGaloisElement, (uint64_t p, uint64_t galEl, char** err)) \
  X(uint64_t, newKeyGenerator, (uint64_t p, char** err)) \
  X(void, genKeyPair, (uint64_t kg, uint64_t* sk, uint64_t* pk, char** err)) \
  X(void, genKeyPairSparse, (uint64_t kg, uint64_t h, uint64_t* sk, uint64_t* pk, char** err)) \
  X(uint64_t, genRelinearizationKey, (uint64_t kg, uint64_t sk, char** err)) \
  X(uint64_t, genRotationKeysForRotations, (uint64_t kg, uint64_t sk, int64_t* steps, uint64_t n, \
      uint8_t conjugate, char** err)) \
  X(uint64_t, newRotationKeySet, (char** err)) \
  X(uint64_t, getNumSwitchingKeys, (uint64_t rks, char** err)) \
  X(void, getGaloisElementsOfRotationKeys, (uint64_t rks, uint64_t* out, uint64_t capacity, \
      char** err)) \
  X(uint8_t, switchingKeyExist, (uint64_t rks, uint64_t galEl, char** err)) \
  X(uint64_t, makeEvaluationKey, (uint64_t rlk, uint64_t rks, char** err)) \
  X(uint64_t, makeEmptyEvaluationKey, (char** err)) \
  X(uint64_t, newEncoder, (uint64_t p, char** err)) \
  X(uint64_t, newPlaintext, (uint64_t p, int64_t level, char** err)) \
  X(void, encode, (uint64_t enc, double* values, uint64_t logLen, uint64_t pt, char** err)) \
  X(void, decode, (uint64_t enc, uint64_t pt, uint64_t logSlots, double* out, char** err)) \
  X(uint64_t, newEncryptorFromPk, (uint64_t p, uint64_t pk, char** err)) \
  X(uint64_t, encryptNew, (uint64_t enc, uint64_t pt, char** err)) \
  X(uint64_t, newDecryptor, (uint64_t p, uint64_t sk, char** err)) \
  X(uint64_t, decryptNew, (uint64_t dec, uint64_t ct, char** err)) \
  X(uint64_t, newEvaluator, (uint64_t p, uint64_t evk, char** err)) \
  X(void, add, (uint64_t ev, uint64_t a, uint64_t b, uint64_t out, char** err)) \
  X(void, sub, (uint64_t ev, uint64_t a, uint64_t b, uint64_t out, char** err)) \
  X(void, addPlain, (uint64_t ev, uint64_t a, uint64_t p, uint64_t out, char** err)) \
  X(void, subPlain, (uint64_t ev, uint64_t a, uint64_t p, uint64_t out, char** err)) \
  X(void, mulPlain, (uint64_t ev, uint64_t a, uint64_t p, uint64_t out, char** err)) \
  X(void, mul, (uint64_t ev, uint64_t a, uint64_t b, uint64_t out, char** err)) \
  X(void, mulRelin, (uint64_t ev, uint64_t a, uint64_t b, uint64_t out, char** err)) \
  X(void, relinearize, (uint64_t ev, uint64_t in, uint64_t out, char** err)) \
  X(void, neg, (uint64_t ev, uint64_t in, uint64_t out, char** err)) \
  X(void, multByConst, (uint64_t ev, uint64_t in, uint64_t out, double v, char** err)) \
  X(void, mulByConstantAtScale, (uint64_t ev, uint64_t in, double v, double constScale, uint64_t out, \
      char** err)) \
  X(void, addConst, (uint64_t ev, uint64_t in, uint64_t out, double v, char** err)) \
  X(void, rescale, (uint64_t ev, uint64_t in, uint64_t out, double minScale, char** err)) \
  X(void, dropLevel, (uint64_t ev, uint64_t ct, int64_t levels, char** err)) \
  X(void, rotate, (uint64_t ev, uint64_t in, int64_t step, uint64_t out, char** err)) \
  X(uint64_t, newCiphertext, (uint64_t p, int64_t degree, int64_t level, char** err)) \
  X(uint64_t, copyNew, (uint64_t ct, char** err)) \
  X(uint64_t, level, (uint64_t ct, char** err)) \
  X(uint64_t, ciphertextDegree, (uint64_t ct, char** err)) \
  X(double, ciphertextGetScale, (uint64_t ct, char** err)) \
  X(void, setCiphertextScale, (uint64_t ct, double scale, char** err)) \
  X(uint64_t, plaintextLevel, (uint64_t pt, char** err)) \
  X(double, plaintextScale, (uint64_t pt, char** err)) \
  X(void, setPlaintextScale, (uint64_t pt, double scale, char** err)) \
  X(void, marshalBinaryParameters, (uint64_t p, lattigo_write_fn fn, void* ctx, char** err)) \
  X(uint64_t, unmarshalBinaryParameters, (void* data, uint64_t n, char** err)) \
  X(void, marshalBinaryCiphertext, (uint64_t ct, lattigo_write_fn fn, void* ctx, char** err)) \
  X(uint64_t, unmarshalBinaryCiphertext, (uint64_t p, void* data, uint64_t n, char** err)) \
  X(void, marshalBinarySecretKey, (uint64_t k, lattigo_write_fn fn, void* ctx, char** err)) \
  X(uint64_t, unmarshalBinarySecretKey, (uint64_t p, void* data, uint64_t n, char** err)) \
  X(void, marshalBinaryPublicKey, (uint64_t k, lattigo_write_fn fn, void* ctx, char** err)) \
  X(uint64_t, unmarshalBinaryPublicKey, (uint64_t p, void* data, uint64_t n, char** err)) \
  X(void, marshalBinaryRelinearizationKey, (uint64_t k, lattigo_write_fn fn, void* ctx, char** err)) \
  X(uint64_t, unmarshalBinaryRelinearizationKey, (uint64_t p, void* data, uint64_t n, char** err)) \
  X(void, marshalBinaryRotationKeys, (uint64_t k, lattigo_write_fn fn, void* ctx, char** err)) \
  X(uint64_t, unmarshalBinaryRotationKeys, (uint64_t p, void* data, uint64_t n, char** err)) \
  X(uint64_t, getBootstrappingParams, (uint8_t index, char** err)) \
  X(uint64_t, params, (uint8_t index, char** err)) \
  X(uint64_t, bootstrappingParamsOf, (uint64_t btp, char** err)) \
  X(uint64_t, ephemeralSecretWeight, (uint64_t btp, char** err)) \
  X(uint64_t, bootstrappingOutputLevel, (uint64_t btp, char** err)) \
  X(uint64_t, bootstrappingRotationSteps, (uint64_t btp, int64_t* out, uint64_t capacity, \
      char** err)) \
  X(uint64_t, genBootstrappingKey, (uint64_t kg, uint64_t p, uint64_t btp, uint64_t sk, char** err)) \
  X(void, genBootstrapSwkPair, (uint64_t p, uint64_t btp, uint64_t sk, uint64_t* first, \
      uint64_t* second, char** err)) \
  X(uint64_t, genBootstrappingKeyByParams, (uint64_t rlk, uint64_t rks, uint64_t second, \
      uint64_t first, char** err)) \
  X(uint64_t, bootstrappingKeyBytes, (uint64_t key, uint64_t* oneGalois, char** err)) \
  X(uint64_t, newBootstrapper, (uint64_t p, uint64_t btp, uint64_t key, char** err)) \
  X(uint64_t, bootstrap, (uint64_t bts, uint64_t ct, char** err)) \
  X(void, marshalBinaryBootstrapParameters, (uint64_t btp, lattigo_write_fn fn, void* ctx, \
      char** err)) \
  X(uint64_t, unmarshalBinaryBootstrapParameters, (void* data, uint64_t n, char** err)) \
  X(uint64_t, newSecretKey, (uint64_t p, char** err)) \
  X(uint64_t, polyQPSecretKey, (uint64_t sk, char** err)) \
  X(uint64_t, polyQ, (uint64_t qp, char** err)) \
  X(uint64_t, polyP, (uint64_t qp, char** err)) \
  X(uint64_t, ringQ, (uint64_t p, char** err)) \
  X(uint64_t, ringP, (uint64_t p, char** err)) \
  X(uint64_t, ringQP, (uint64_t p, char** err)) \
  X(uint64_t, ringN, (uint64_t r, char** err)) \
  X(void, nttLvlRingQP, (uint64_t r, uint64_t levelQ, uint64_t levelP, uint64_t in, uint64_t out, \
      char** err)) \
  X(void, invNTTLvlRingQP, (uint64_t r, uint64_t levelQ, uint64_t levelP, uint64_t in, \
      uint64_t out, char** err)) \
  X(void, mFormLvlRingQP, (uint64_t r, uint64_t levelQ, uint64_t levelP, uint64_t in, uint64_t out, \
      char** err)) \
  X(void, invMFormLvlRingQP, (uint64_t r, uint64_t levelQ, uint64_t levelP, uint64_t in, \
      uint64_t out, char** err)) \
  X(void, mFormLvlRing, (uint64_t r, uint64_t level, uint64_t in, uint64_t out, char** err)) \
  X(void, invMFormLvlRing, (uint64_t r, uint64_t level, uint64_t in, uint64_t out, char** err)) \
  X(void, copyPoly, (uint64_t dst, uint64_t src, char** err)) \
  X(void, copyLvl, (uint64_t level, uint64_t src, uint64_t dst, char** err)) \
  X(void, copyLvlToOtherLvl, (uint64_t srcLevel, uint64_t dstLevel, uint64_t src, uint64_t dst, \
      char** err)) \
  X(uint64_t, newBasisExtender, (uint64_t rq, uint64_t rp, char** err)) \
  X(void, modUpQtoP, (uint64_t be, uint64_t levelQ, uint64_t levelP, uint64_t polQ, uint64_t polP, \
      char** err)) \
  X(void, permuteNTTIndex, (uint64_t r, uint64_t galEl, uint64_t* out, uint64_t capacity, \
      char** err)) \
  X(void, permuteNTTWithIndexLvl, (uint64_t r, uint64_t level, uint64_t in, uint64_t* index, \
      uint64_t n, uint64_t out, char** err)) \
  X(uint64_t, getCiphertextPoly, (uint64_t ct, uint64_t i, char** err)) \
  X(uint64_t, getCiphertextPolyQP, (uint64_t ct, uint64_t i, char** err)) \
  X(uint64_t, newSwitchingKey, (uint64_t p, uint64_t levelQ, uint64_t levelP, char** err)) \
  X(uint64_t, numOfDecomp, (uint64_t k, char** err)) \
  X(uint64_t, getCiphertextQP, (uint64_t k, uint64_t row, uint64_t col, char** err)) \
  X(uint64_t, getCiphertextMetaData, (uint64_t ct, char** err)) \
  X(void, setCiphertextMetaData, (uint64_t ct, uint64_t md, char** err)) \
  X(uint64_t, getCiphertextQPMetaData, (uint64_t qp, char** err)) \
  X(void, setCiphertextQPMetaData, (uint64_t qp, uint64_t md, char** err)) \
  X(uint64_t, getSwitchingKey, (uint64_t rks, uint64_t galEl, char** err)) \
  X(void, setSwitchingKey, (uint64_t rks, uint64_t k, uint64_t galEl, char** err)) \
  X(void, switchKeys, (uint64_t ev, uint64_t in, uint64_t k, uint64_t out, char** err)) \
  X(void, marshalBinarySwitchingKey, (uint64_t k, lattigo_write_fn fn, void* ctx, char** err)) \
  X(uint64_t, unmarshalBinarySwitchingKey, (uint64_t p, uint64_t levelQ, uint64_t levelP, \
      void* data, uint64_t n, char** err))
// clang-format on

#endif // KESTROVA_HEBASE_LATTICPP_LATTIGOCAPI_H_
