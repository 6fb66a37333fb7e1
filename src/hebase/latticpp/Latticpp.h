#ifndef KESTROVA_HEBASE_LATTICPP_LATTICPP_H_
#define KESTROVA_HEBASE_LATTICPP_LATTICPP_H_

#include <cstdint>
#include <iosfwd>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hebase/latticpp/GoHandle.h"

/// Thin wrappers over the C functions of the Lattigo bridge, one per function,
/// named after it without the "lattigo_" prefix. Object arguments are handles,
/// new objects come back as handles that own their reference. Every error of
/// the bridge (a module error or a recovered panic) is thrown as
/// std::runtime_error whose text starts with the C function's name. The first
/// call opens the bridge (LattigoLibrary::get()), and every call throws its
/// errors: a bridge that cannot be opened, or a process forked from one that
/// had opened it.
namespace kestrova {
namespace latticpp {

typedef GoHandle<GoType::Parameters> Parameters;
typedef GoHandle<GoType::KeyGenerator> KeyGenerator;
typedef GoHandle<GoType::SecretKey> SecretKey;
typedef GoHandle<GoType::PublicKey> PublicKey;
typedef GoHandle<GoType::RelinearizationKey> RelinearizationKey;
typedef GoHandle<GoType::RotationKeys> RotationKeys;
typedef GoHandle<GoType::EvaluationKey> EvaluationKey;
typedef GoHandle<GoType::Encoder> Encoder;
typedef GoHandle<GoType::Encryptor> Encryptor;
typedef GoHandle<GoType::Decryptor> Decryptor;
typedef GoHandle<GoType::Evaluator> Evaluator;
typedef GoHandle<GoType::Plaintext> Plaintext;
typedef GoHandle<GoType::Ciphertext> Ciphertext;
typedef GoHandle<GoType::BootstrappingParameters> BootstrappingParameters;
typedef GoHandle<GoType::BootstrappingKey> BootstrappingKey;
typedef GoHandle<GoType::Bootstrapper> Bootstrapper;
typedef GoHandle<GoType::SwitchingKey> SwitchingKey;
typedef GoHandle<GoType::CiphertextQP> CiphertextQP;
typedef GoHandle<GoType::Poly> Poly;
typedef GoHandle<GoType::PolyQP> PolyQP;
typedef GoHandle<GoType::Ring> Ring;
typedef GoHandle<GoType::RingQP> RingQP;
typedef GoHandle<GoType::BasisExtender> BasisExtender;
typedef GoHandle<GoType::MetaData> MetaData;

// ----- Bridge state (tests and benchmarks) -----

/// References held on an object (0 when it no longer exists).
int64_t refCount(uint64_t id);
/// Number of objects alive in the bridge.
uint64_t liveHandles();
/// A call into the bridge that does nothing.
void nop();
/// A full collection of the bridge's heap.
void collectGarbage();

// ----- Parameter sets -----

/// Index 0 to 4: PN12QP109, PN13QP218, PN14QP438, PN15QP880, PN16QP1761.
Parameters getDefaultClassicalParams(uint8_t index);
/// Ring degree 2^logN, one Q modulus per entry of logQ (q0 first), one P
/// modulus per entry of logP, default scale 2^logScale. At most 255 entries
/// per list ("newParametersFromLogModuli requires <=255 primes of each type.").
Parameters newParametersFromLogModuli(uint64_t logN,
                                      const std::vector<uint8_t>& logQ,
                                      const std::vector<uint8_t>& logP,
                                      uint8_t logScale);
/// Why newParametersFromLogModuli would refuse these sizes (a size out of
/// range, or too few NTT-friendly primes of a size for the ring), in the
/// bridge's words; empty when it would make the set. Draws the primes only,
/// without building the rings, once per process for each set of sizes (the
/// answers are kept, a bounded number of them; the bridge's own failures are
/// thrown and not kept). Thread-safe.
std::string logModuliRefusal(uint64_t logN,
                             const std::vector<uint8_t>& logQ,
                             const std::vector<uint8_t>& logP,
                             uint8_t logScale);
uint64_t numSlots(const Parameters& p);
uint64_t logSlots(const Parameters& p);
uint64_t logN(const Parameters& p);
uint64_t maxLevel(const Parameters& p);
uint64_t qiCount(const Parameters& p);
uint64_t piCount(const Parameters& p);
double paramsScale(const Parameters& p);
uint64_t getQi(const Parameters& p, uint64_t i);
uint64_t getPi(const Parameters& p, uint64_t i);
double logQP(const Parameters& p);
uint64_t galoisElementForColumnRotationBy(const Parameters& p, int64_t step);
uint64_t galoisElementForConjugation(const Parameters& p);
int64_t rotationFromGaloisElement(const Parameters& p, uint64_t galEl);

// ----- Keys -----

KeyGenerator newKeyGenerator(const Parameters& p);
/// (secret key, public key).
std::pair<SecretKey, PublicKey> genKeyPair(const KeyGenerator& kg);
/// (secret key, public key) whose secret has exactly hammingWeight
/// coefficients that are not zero (1 to the ring degree).
std::pair<SecretKey, PublicKey> genKeyPairSparse(const KeyGenerator& kg, uint64_t hammingWeight);
RelinearizationKey genRelinearizationKey(const KeyGenerator& kg,
                                         const SecretKey& sk);
/// One key per step (column rotation), plus the conjugation key when asked;
/// no steps give an empty, valid set.
RotationKeys genRotationKeysForRotations(const KeyGenerator& kg,
                                         const SecretKey& sk,
                                         const std::vector<int>& steps,
                                         bool includeConjugation);
RotationKeys newRotationKeySet();
uint64_t getNumSwitchingKeys(const RotationKeys& rks);
/// Ascending.
std::vector<uint64_t> getGaloisElementsOfRotationKeys(const RotationKeys& rks);
bool switchingKeyExist(const RotationKeys& rks, uint64_t galEl);
/// Refers to the set: keys stored into it later are used too.
EvaluationKey makeEvaluationKey(const RelinearizationKey& rlk,
                                const RotationKeys& rks);
EvaluationKey makeEmptyEvaluationKey();

// ----- Encoding, encryption, plaintexts -----

/// The one encoder of the parameter set.
Encoder newEncoder(const Parameters& p);
Plaintext newPlaintext(const Parameters& p, int64_t level);
/// values.size() must be a power of two ("Invalid input length for
/// encodeNew").
void encode(const Encoder& enc,
            const std::vector<double>& values,
            const Plaintext& pt);
std::vector<double> decode(const Encoder& enc,
                           const Plaintext& pt,
                           uint64_t logSlots);
Encryptor newEncryptorFromPk(const Parameters& p, const PublicKey& pk);
Ciphertext encryptNew(const Encryptor& enc, const Plaintext& pt);
Decryptor newDecryptor(const Parameters& p, const SecretKey& sk);
Plaintext decryptNew(const Decryptor& dec, const Ciphertext& ct);
uint64_t plaintextLevel(const Plaintext& pt);
double plaintextScale(const Plaintext& pt);
/// Sets the scale the plaintext is encoded at (before encode) or read with.
void setPlaintextScale(const Plaintext& pt, double scale);

// ----- Evaluation (one evaluator per thread) -----

Evaluator newEvaluator(const Parameters& p, const EvaluationKey& evk);
void add(const Evaluator& ev, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out);
void sub(const Evaluator& ev, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out);
void addPlain(const Evaluator& ev, const Ciphertext& a, const Plaintext& p, const Ciphertext& out);
void subPlain(const Evaluator& ev, const Ciphertext& a, const Plaintext& p, const Ciphertext& out);
void mulPlain(const Evaluator& ev, const Ciphertext& a, const Plaintext& p, const Ciphertext& out);
void mul(const Evaluator& ev, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out);
void mulRelin(const Evaluator& ev, const Ciphertext& a, const Ciphertext& b, const Ciphertext& out);
void relinearize(const Evaluator& ev, const Ciphertext& in, const Ciphertext& out);
void neg(const Evaluator& ev, const Ciphertext& in, const Ciphertext& out);
void multByConst(const Evaluator& ev, const Ciphertext& in, const Ciphertext& out, double v);
/// out = in times the integer nearest v * constScale; the scale of out is the
/// scale of in times constScale.
void mulByConstantAtScale(const Evaluator& ev, const Ciphertext& in, double v,
                          double constScale, const Ciphertext& out);
void addConst(const Evaluator& ev, const Ciphertext& in, const Ciphertext& out, double v);
/// Divides by the last moduli while the scale stays at least minScale / 2.
void rescale(const Evaluator& ev, const Ciphertext& in, const Ciphertext& out, double minScale);
void dropLevel(const Evaluator& ev, const Ciphertext& ct, uint64_t levels);
void rotate(const Evaluator& ev, const Ciphertext& in, int64_t step, const Ciphertext& out);

// ----- Ciphertexts -----

Ciphertext newCiphertext(const Parameters& p, int64_t degree, int64_t level);
/// An empty handle gives an empty handle without calling the bridge.
Ciphertext copyNew(const Ciphertext& ct);
uint64_t level(const Ciphertext& ct);
uint64_t ciphertextDegree(const Ciphertext& ct);
double ciphertextGetScale(const Ciphertext& ct);
/// Sets the scale the ciphertext is read with; its data are unchanged.
void setCiphertextScale(const Ciphertext& ct, double scale);

// ----- Marshalling -----
// The marshal functions write the object's bytes to the stream. The
// unmarshal functions read every remaining byte of the stream; keys and
// ciphertexts are read against the parameter set they must belong to.

/// Exactly length bytes of the stream, read in pieces so that memory grows
/// only with bytes that are really there; runtime_error naming what when the
/// stream ends first.
std::stringstream readBytes(std::istream& in,
                            uint64_t length,
                            const std::string& what);

void marshalBinaryParameters(const Parameters& p, std::ostream& out);
Parameters unmarshalBinaryParameters(std::istream& in);
void marshalBinaryCiphertext(const Ciphertext& ct, std::ostream& out);
Ciphertext unmarshalBinaryCiphertext(const Parameters& p, std::istream& in);
void marshalBinarySecretKey(const SecretKey& k, std::ostream& out);
SecretKey unmarshalBinarySecretKey(const Parameters& p, std::istream& in);
void marshalBinaryPublicKey(const PublicKey& k, std::ostream& out);
PublicKey unmarshalBinaryPublicKey(const Parameters& p, std::istream& in);
void marshalBinaryRelinearizationKey(const RelinearizationKey& k, std::ostream& out);
RelinearizationKey unmarshalBinaryRelinearizationKey(const Parameters& p, std::istream& in);
void marshalBinaryRotationKeys(const RotationKeys& k, std::ostream& out);
RotationKeys unmarshalBinaryRotationKeys(const Parameters& p, std::istream& in);

// ----- Bootstrapping -----

/// 0-3: N16QP1767H32768H32, N16QP1788H32768H32, N16QP1793H32768H32,
/// N15QP880H16384H32; 4: the set of hierarchical bootstrappable contexts;
/// 5: a small insecure set (ring degree 2^13) for tests.
BootstrappingParameters getBootstrappingParams(uint8_t index);
/// The bootstrapping chain of set index (residual moduli first).
Parameters params(uint8_t index);
/// The bootstrapping chain of a bootstrapping set.
Parameters bootstrappingParamsOf(const BootstrappingParameters& btp);
uint64_t ephemeralSecretWeight(const BootstrappingParameters& btp);
/// The level of a bootstrapped ciphertext.
uint64_t bootstrappingOutputLevel(const BootstrappingParameters& btp);
/// The rotation steps the bootstrapping circuit needs (conjugation aside),
/// increasing.
std::vector<int> bootstrappingRotationSteps(const BootstrappingParameters& btp);
BootstrappingKey genBootstrappingKey(const KeyGenerator& kg,
                                     const Parameters& p,
                                     const BootstrappingParameters& btp,
                                     const SecretKey& sk);
/// (dense-to-sparse key, sparse-to-dense key).
std::pair<SwitchingKey, SwitchingKey> genBootstrapSwkPair(
    const Parameters& p,
    const BootstrappingParameters& btp,
    const SecretKey& sk);
BootstrappingKey genBootstrappingKeyByParams(const RelinearizationKey& rlk,
                                             const RotationKeys& rks,
                                             const SwitchingKey& second,
                                             const SwitchingKey& first);
/// The bytes of a bootstrapping key set, and of one of its Galois keys (0
/// when it holds none).
std::pair<uint64_t, uint64_t> bootstrappingKeyBytes(const BootstrappingKey& key);
Bootstrapper newBootstrapper(const Parameters& p,
                             const BootstrappingParameters& btp,
                             const BootstrappingKey& key);
/// A new ciphertext; the input is left unchanged.
Ciphertext bootstrap(const Bootstrapper& bts, const Ciphertext& ct);

// ----- Switching keys, polynomials and rings -----

SecretKey newSecretKey(const Parameters& p);
/// The key's own storage.
PolyQP polyQPSecretKey(const SecretKey& sk);
Poly polyQ(const PolyQP& qp);
Poly polyP(const PolyQP& qp);
Ring ringQ(const Parameters& p);
Ring ringP(const Parameters& p);
RingQP ringQP(const Parameters& p);
uint64_t ringN(const Ring& r);
void nttLvlRingQP(const RingQP& r, uint64_t levelQ, uint64_t levelP, const PolyQP& in, const PolyQP& out);
void invNTTLvlRingQP(const RingQP& r, uint64_t levelQ, uint64_t levelP, const PolyQP& in, const PolyQP& out);
void mFormLvlRingQP(const RingQP& r, uint64_t levelQ, uint64_t levelP, const PolyQP& in, const PolyQP& out);
void invMFormLvlRingQP(const RingQP& r, uint64_t levelQ, uint64_t levelP, const PolyQP& in, const PolyQP& out);
void mFormLvlRing(const Ring& r, uint64_t level, const Poly& in, const Poly& out);
void invMFormLvlRing(const Ring& r, uint64_t level, const Poly& in, const Poly& out);
/// Copies the residues both polynomials have.
void copyPoly(const Poly& dst, const Poly& src);
void copyLvl(uint64_t level, const Poly& src, const Poly& dst);
void copyLvlToOtherLvl(uint64_t srcLevel, uint64_t dstLevel, const Poly& src, const Poly& dst);
BasisExtender newBasisExtender(const Ring& rq, const Ring& rp);
void modUpQtoP(const BasisExtender& be, uint64_t levelQ, uint64_t levelP, const Poly& polQ, const Poly& polP);
std::vector<uint64_t> permuteNTTIndex(const Ring& r, uint64_t galEl);
void permuteNTTWithIndexLvl(const Ring& r, uint64_t level, const Poly& in, const std::vector<uint64_t>& index, const Poly& out);
/// The ciphertext's own polynomial i.
Poly getCiphertextPoly(const Ciphertext& ct, uint64_t i);
PolyQP getCiphertextPolyQP(const CiphertextQP& ct, uint64_t i);
SwitchingKey newSwitchingKey(const Parameters& p, uint64_t levelQ, uint64_t levelP);
uint64_t numOfDecomp(const SwitchingKey& k);
/// The key's own row.
CiphertextQP getCiphertextQP(const SwitchingKey& k, uint64_t row, uint64_t col);
/// A copy of the ciphertext's metadata (scale, slot dimensions, NTT and
/// Montgomery flags).
MetaData getCiphertextMetaData(const Ciphertext& ct);
/// Gives the ciphertext a copy of md.
void setCiphertextMetaData(const Ciphertext& ct, const MetaData& md);
/// The metadata of a switching key's row: the NTT and Montgomery form.
MetaData getCiphertextQPMetaData(const CiphertextQP& ct);
/// Accepts only metadata of the NTT and Montgomery form, the form a row is
/// in (a row holds nothing else to set); others fail.
void setCiphertextQPMetaData(const CiphertextQP& ct, const MetaData& md);
SwitchingKey getSwitchingKey(const RotationKeys& rks, uint64_t galEl);
void setSwitchingKey(const RotationKeys& rks, const SwitchingKey& k, uint64_t galEl);
void switchKeys(const Evaluator& ev, const Ciphertext& in, const SwitchingKey& k, const Ciphertext& out);

void marshalBinaryBootstrapParameters(const BootstrappingParameters& btp, std::ostream& out);
BootstrappingParameters unmarshalBinaryBootstrapParameters(std::istream& in);
void marshalBinarySwitchingKey(const SwitchingKey& k, std::ostream& out);
/// A switching key of the parameter set at the given levels.
SwitchingKey unmarshalBinarySwitchingKey(const Parameters& p, uint64_t levelQ, uint64_t levelP, std::istream& in);

} // namespace latticpp
} // namespace kestrova

#endif // KESTROVA_HEBASE_LATTICPP_LATTICPP_H_
