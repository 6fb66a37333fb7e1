#ifndef KESTROVA_HEBASE_LATTICPP_LATTIGOCAPI_H_
#define KESTROVA_HEBASE_LATTICPP_LATTIGOCAPI_H_

// The C functions of liblattigo (built from hebase/lattigo/go). Each takes, as
// its last argument, the address of a C string that receives an error message
// (to be released with lattigo_freeString); the other arguments are object
// ids, scalars and raw arrays. Only the latticpp wrappers include this file.

#include <cstdint>

extern "C" {

typedef void (*lattigo_write_fn)(void* ctx, const char* data, uint64_t len);

void lattigo_freeString(char* s);
void lattigo_incref(uint64_t id, char** err);
void lattigo_decref(uint64_t id, char** err);
int64_t lattigo_refCount(uint64_t id, char** err);
uint64_t lattigo_liveHandles();
void lattigo_nop(char** err);
void lattigo_collectGarbage(char** err);

uint64_t lattigo_getDefaultClassicalParams(uint8_t index, char** err);
uint64_t lattigo_newParametersFromLogModuli(uint64_t logN,
                                            uint8_t* logQ,
                                            uint8_t numQ,
                                            uint8_t* logP,
                                            uint8_t numP,
                                            uint8_t logScale,
                                            char** err);
uint64_t lattigo_numSlots(uint64_t p, char** err);
uint64_t lattigo_logSlots(uint64_t p, char** err);
uint64_t lattigo_logN(uint64_t p, char** err);
uint64_t lattigo_maxLevel(uint64_t p, char** err);
uint64_t lattigo_qiCount(uint64_t p, char** err);
uint64_t lattigo_piCount(uint64_t p, char** err);
double lattigo_paramsScale(uint64_t p, char** err);
uint64_t lattigo_getQi(uint64_t p, uint64_t i, char** err);
uint64_t lattigo_getPi(uint64_t p, uint64_t i, char** err);
double lattigo_logQP(uint64_t p, char** err);
uint64_t lattigo_galoisElementForColumnRotationBy(uint64_t p,
                                                  int64_t step,
                                                  char** err);
uint64_t lattigo_galoisElementForConjugation(uint64_t p, char** err);
int64_t lattigo_rotationFromGaloisElement(uint64_t p, uint64_t galEl, char** err);

uint64_t lattigo_newKeyGenerator(uint64_t p, char** err);
void lattigo_genKeyPair(uint64_t kg, uint64_t* sk, uint64_t* pk, char** err);
uint64_t lattigo_genRelinearizationKey(uint64_t kg, uint64_t sk, char** err);
uint64_t lattigo_genRotationKeysForRotations(uint64_t kg,
                                             uint64_t sk,
                                             int64_t* steps,
                                             uint64_t n,
                                             uint8_t conjugate,
                                             char** err);
uint64_t lattigo_newRotationKeySet(char** err);
uint64_t lattigo_getNumSwitchingKeys(uint64_t rks, char** err);
void lattigo_getGaloisElementsOfRotationKeys(uint64_t rks,
                                             uint64_t* out,
                                             uint64_t capacity,
                                             char** err);
uint8_t lattigo_switchingKeyExist(uint64_t rks, uint64_t galEl, char** err);
uint64_t lattigo_makeEvaluationKey(uint64_t rlk, uint64_t rks, char** err);
uint64_t lattigo_makeEmptyEvaluationKey(char** err);

uint64_t lattigo_newEncoder(uint64_t p, char** err);
uint64_t lattigo_newPlaintext(uint64_t p, int64_t level, char** err);
void lattigo_encode(uint64_t enc,
                    double* values,
                    uint64_t logLen,
                    uint64_t pt,
                    char** err);
void lattigo_decode(uint64_t enc,
                    uint64_t pt,
                    uint64_t logSlots,
                    double* out,
                    char** err);
uint64_t lattigo_newEncryptorFromPk(uint64_t p, uint64_t pk, char** err);
uint64_t lattigo_encryptNew(uint64_t enc, uint64_t pt, char** err);
uint64_t lattigo_newDecryptor(uint64_t p, uint64_t sk, char** err);
uint64_t lattigo_decryptNew(uint64_t dec, uint64_t ct, char** err);

uint64_t lattigo_newEvaluator(uint64_t p, uint64_t evk, char** err);
void lattigo_add(uint64_t ev, uint64_t a, uint64_t b, uint64_t out, char** err);
void lattigo_sub(uint64_t ev, uint64_t a, uint64_t b, uint64_t out, char** err);
void lattigo_addPlain(uint64_t ev, uint64_t a, uint64_t p, uint64_t out, char** err);
void lattigo_subPlain(uint64_t ev, uint64_t a, uint64_t p, uint64_t out, char** err);
void lattigo_mulPlain(uint64_t ev, uint64_t a, uint64_t p, uint64_t out, char** err);
void lattigo_mul(uint64_t ev, uint64_t a, uint64_t b, uint64_t out, char** err);
void lattigo_mulRelin(uint64_t ev, uint64_t a, uint64_t b, uint64_t out, char** err);
void lattigo_relinearize(uint64_t ev, uint64_t in, uint64_t out, char** err);
void lattigo_neg(uint64_t ev, uint64_t in, uint64_t out, char** err);
void lattigo_multByConst(uint64_t ev, uint64_t in, uint64_t out, double v, char** err);
void lattigo_addConst(uint64_t ev, uint64_t in, uint64_t out, double v, char** err);
void lattigo_rescale(uint64_t ev, uint64_t in, uint64_t out, double minScale, char** err);
void lattigo_dropLevel(uint64_t ev, uint64_t ct, int64_t levels, char** err);
void lattigo_rotate(uint64_t ev, uint64_t in, int64_t step, uint64_t out, char** err);

uint64_t lattigo_newCiphertext(uint64_t p, int64_t degree, int64_t level, char** err);
uint64_t lattigo_copyNew(uint64_t ct, char** err);
uint64_t lattigo_level(uint64_t ct, char** err);
uint64_t lattigo_ciphertextDegree(uint64_t ct, char** err);
double lattigo_ciphertextGetScale(uint64_t ct, char** err);
uint64_t lattigo_plaintextLevel(uint64_t pt, char** err);

void lattigo_marshalBinaryParameters(uint64_t p, lattigo_write_fn fn, void* ctx, char** err);
uint64_t lattigo_unmarshalBinaryParameters(void* data, uint64_t n, char** err);
void lattigo_marshalBinaryCiphertext(uint64_t ct, lattigo_write_fn fn, void* ctx, char** err);
uint64_t lattigo_unmarshalBinaryCiphertext(uint64_t p, void* data, uint64_t n, char** err);
void lattigo_marshalBinarySecretKey(uint64_t k, lattigo_write_fn fn, void* ctx, char** err);
uint64_t lattigo_unmarshalBinarySecretKey(uint64_t p, void* data, uint64_t n, char** err);
void lattigo_marshalBinaryPublicKey(uint64_t k, lattigo_write_fn fn, void* ctx, char** err);
uint64_t lattigo_unmarshalBinaryPublicKey(uint64_t p, void* data, uint64_t n, char** err);
void lattigo_marshalBinaryRelinearizationKey(uint64_t k, lattigo_write_fn fn, void* ctx, char** err);
uint64_t lattigo_unmarshalBinaryRelinearizationKey(uint64_t p, void* data, uint64_t n, char** err);
void lattigo_marshalBinaryRotationKeys(uint64_t k, lattigo_write_fn fn, void* ctx, char** err);
uint64_t lattigo_unmarshalBinaryRotationKeys(uint64_t p, void* data, uint64_t n, char** err);

uint64_t lattigo_getBootstrappingParams(uint8_t index, char** err);
uint64_t lattigo_params(uint8_t index, char** err);
uint64_t lattigo_bootstrappingParamsOf(uint64_t btp, char** err);
uint64_t lattigo_ephemeralSecretWeight(uint64_t btp, char** err);
uint64_t lattigo_bootstrappingOutputLevel(uint64_t btp, char** err);
uint64_t lattigo_bootstrappingRotationSteps(uint64_t btp, int64_t* out, uint64_t capacity, char** err);
uint64_t lattigo_genBootstrappingKey(uint64_t kg, uint64_t p, uint64_t btp, uint64_t sk, char** err);
void lattigo_genBootstrapSwkPair(uint64_t p, uint64_t btp, uint64_t sk, uint64_t* first, uint64_t* second, char** err);
uint64_t lattigo_genBootstrappingKeyByParams(uint64_t rlk, uint64_t rks, uint64_t second, uint64_t first, char** err);
uint64_t lattigo_newBootstrapper(uint64_t p, uint64_t btp, uint64_t key, char** err);
uint64_t lattigo_bootstrap(uint64_t bts, uint64_t ct, char** err);
void lattigo_marshalBinaryBootstrapParameters(uint64_t btp, lattigo_write_fn fn, void* ctx, char** err);
uint64_t lattigo_unmarshalBinaryBootstrapParameters(void* data, uint64_t n, char** err);

uint64_t lattigo_newSecretKey(uint64_t p, char** err);
uint64_t lattigo_polyQPSecretKey(uint64_t sk, char** err);
uint64_t lattigo_polyQ(uint64_t qp, char** err);
uint64_t lattigo_polyP(uint64_t qp, char** err);
uint64_t lattigo_ringQ(uint64_t p, char** err);
uint64_t lattigo_ringP(uint64_t p, char** err);
uint64_t lattigo_ringQP(uint64_t p, char** err);
uint64_t lattigo_ringN(uint64_t r, char** err);
void lattigo_nttLvlRingQP(uint64_t r, uint64_t levelQ, uint64_t levelP, uint64_t in, uint64_t out, char** err);
void lattigo_invNTTLvlRingQP(uint64_t r, uint64_t levelQ, uint64_t levelP, uint64_t in, uint64_t out, char** err);
void lattigo_mFormLvlRingQP(uint64_t r, uint64_t levelQ, uint64_t levelP, uint64_t in, uint64_t out, char** err);
void lattigo_invMFormLvlRingQP(uint64_t r, uint64_t levelQ, uint64_t levelP, uint64_t in, uint64_t out, char** err);
void lattigo_mFormLvlRing(uint64_t r, uint64_t level, uint64_t in, uint64_t out, char** err);
void lattigo_invMFormLvlRing(uint64_t r, uint64_t level, uint64_t in, uint64_t out, char** err);
void lattigo_copyPoly(uint64_t dst, uint64_t src, char** err);
void lattigo_copyLvl(uint64_t level, uint64_t src, uint64_t dst, char** err);
void lattigo_copyLvlToOtherLvl(uint64_t srcLevel, uint64_t dstLevel, uint64_t src, uint64_t dst, char** err);
uint64_t lattigo_newBasisExtender(uint64_t rq, uint64_t rp, char** err);
void lattigo_modUpQtoP(uint64_t be, uint64_t levelQ, uint64_t levelP, uint64_t polQ, uint64_t polP, char** err);
void lattigo_permuteNTTIndex(uint64_t r, uint64_t galEl, uint64_t* out, uint64_t capacity, char** err);
void lattigo_permuteNTTWithIndexLvl(uint64_t r, uint64_t level, uint64_t in, uint64_t* index, uint64_t n, uint64_t out, char** err);
uint64_t lattigo_getCiphertextPoly(uint64_t ct, uint64_t i, char** err);
uint64_t lattigo_getCiphertextPolyQP(uint64_t ct, uint64_t i, char** err);
uint64_t lattigo_newSwitchingKey(uint64_t p, uint64_t levelQ, uint64_t levelP, char** err);
uint64_t lattigo_numOfDecomp(uint64_t k, char** err);
uint64_t lattigo_getCiphertextQP(uint64_t k, uint64_t row, uint64_t col, char** err);
uint64_t lattigo_getSwitchingKey(uint64_t rks, uint64_t galEl, char** err);
void lattigo_setSwitchingKey(uint64_t rks, uint64_t k, uint64_t galEl, char** err);
void lattigo_switchKeys(uint64_t ev, uint64_t in, uint64_t k, uint64_t out, char** err);
void lattigo_marshalBinarySwitchingKey(uint64_t k, lattigo_write_fn fn, void* ctx, char** err);
uint64_t lattigo_unmarshalBinarySwitchingKey(uint64_t p, uint64_t levelQ, uint64_t levelP, void* data, uint64_t n, char** err);

} // extern "C"

#endif // KESTROVA_HEBASE_LATTICPP_LATTIGOCAPI_H_
