// Tests of the wrappers over the Lattigo bridge: handle reference counts,
// the wrappers' own checks, errors of the bridge, rotation-key sets and
// marshalling.

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hebase/latticpp/Latticpp.h"

using namespace kestrova;
using namespace kestrova::latticpp;

namespace {

Parameters smallParams()
{
  return newParametersFromLogModuli(11, {40, 30, 30}, {30}, 30);
}

} // namespace

TEST(LatticppTest, HandlesCountReferences)
{
  uint64_t live = liveHandles();
  {
    Parameters p = smallParams();
    uint64_t id = p.getRawHandle();
    EXPECT_EQ(1, refCount(id));
    {
      Parameters a = p;
      Parameters b(a);
      EXPECT_EQ(3, refCount(id));
      b = a; // same id: no change
      a = *&a; // self-assignment: no change
      EXPECT_EQ(3, refCount(id));
      Parameters moved(std::move(b));
      EXPECT_TRUE(b.empty());
      EXPECT_EQ(3, refCount(id));
      Parameters other = smallParams();
      moved = other; // drops one reference of id
      EXPECT_EQ(2, refCount(id));
      EXPECT_EQ(2, refCount(other.getRawHandle()));
    }
    EXPECT_EQ(1, refCount(id));
    // Copies from many threads at once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          Parameters c = p;
          (void)c;
        }
      });
    for (std::thread& t : threads)
      t.join();
    EXPECT_EQ(1, refCount(id));
  }
  EXPECT_EQ(live, liveHandles());
  Parameters empty;
  Parameters copy = empty;
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(copyNew(Ciphertext()).empty());
}

TEST(LatticppTest, WrapperChecksAndBridgeErrors)
{
  Parameters p = smallParams();
  EXPECT_EQ(1024u, numSlots(p));
  EXPECT_EQ(10u, logSlots(p));
  EXPECT_EQ(2u, maxLevel(p));
  EXPECT_EQ(3u, qiCount(p));
  EXPECT_EQ(1u, piCount(p));
  EXPECT_EQ(std::pow(2.0, 30), paramsScale(p));

  latticpp::Encoder enc = newEncoder(p);
  Plaintext pt = newPlaintext(p, 2);
  for (size_t n : {size_t(3000), size_t(0), size_t(3)})
    EXPECT_EQ("Invalid input length for encodeNew",
              messageOf<std::invalid_argument>(
                  [&] { encode(enc, std::vector<double>(n, 1.0), pt); }))
        << n;
  encode(enc, {2.5}, pt); // one value: log2 length 0
  encode(enc, std::vector<double>(1024, 0.5), pt);
  EXPECT_NEAR(0.5, decode(enc, pt, 10)[77], 1e-6);
  // Longer than the slots: refused by the bridge, named.
  EXPECT_TRUE(HasSubstr(errorOf([&] {
                          encode(enc, std::vector<double>(2048, 1.0), pt);
                        }),
                        "lattigo_encode: "));

  std::vector<uint8_t> many(255, 30);
  std::vector<uint8_t> tooMany(256, 30);
  EXPECT_EQ("newParametersFromLogModuli requires <=255 primes of each type.",
            messageOf<std::invalid_argument>(
                [&] { newParametersFromLogModuli(11, tooMany, {30}, 30); }));
  EXPECT_EQ("newParametersFromLogModuli requires <=255 primes of each type.",
            messageOf<std::invalid_argument>(
                [&] { newParametersFromLogModuli(11, {40}, tooMany, 30); }));
  EXPECT_EQ(254u, maxLevel(newParametersFromLogModuli(11, many, {30}, 30)));

  struct Case
  {
    uint64_t logN;
    std::vector<uint8_t> q;
    const char* part;
  };
  const Case bad[] = {{9, {40}, "log2 of the ring degree"},
                      {17, {40}, "log2 of the ring degree"},
                      {40, {40}, "log2 of the ring degree"},
                      {11, {}, "Q moduli"},
                      {11, {61}, "bits is not supported"},
                      {11, {8}, "bits is not supported"}};
  for (const Case& c : bad)
    EXPECT_TRUE(HasSubstr(
        errorOf([&] { newParametersFromLogModuli(c.logN, c.q, {30}, 30); }),
        c.part))
        << c.logN;

  // Handles of the wrong kind or of nothing are errors, not crashes.
  EXPECT_TRUE(HasSubstr(errorOf([&] { numSlots(Parameters()); }), "empty handle"));
  EXPECT_TRUE(HasSubstr(
      errorOf([&] { newPlaintext(p, 3); }), "level 3 is outside 0 to 2"));
  EXPECT_TRUE(HasSubstr(errorOf([&] {
                          uint64_t id = enc.getRawHandle();
                          incrementReference(id);
                          Parameters wrong(id);
                          numSlots(wrong);
                        }),
                        "lattigo_numSlots: handle"));
}

TEST(LatticppTest, RotationKeySetsAndGaloisElements)
{
  Parameters p = smallParams();
  KeyGenerator kg = newKeyGenerator(p);
  std::pair<SecretKey, PublicKey> keys = genKeyPair(kg);
  RotationKeys none = genRotationKeysForRotations(kg, keys.first, {}, false);
  EXPECT_EQ(0u, getNumSwitchingKeys(none));
  EXPECT_TRUE(getGaloisElementsOfRotationKeys(none).empty());

  RotationKeys some =
      genRotationKeysForRotations(kg, keys.first, {1, -1, 1, 5}, true);
  std::vector<uint64_t> els = getGaloisElementsOfRotationKeys(some);
  EXPECT_EQ(4u, els.size()); // 1, -1, 5 and the conjugation
  for (int step : {1, -1, 5}) {
    uint64_t g = galoisElementForColumnRotationBy(p, step);
    EXPECT_TRUE(switchingKeyExist(some, g)) << step;
    EXPECT_EQ(step, rotationFromGaloisElement(p, g) -
                        (rotationFromGaloisElement(p, g) > 512 ? 1024 : 0));
  }
  EXPECT_TRUE(switchingKeyExist(some, galoisElementForConjugation(p)));
  EXPECT_FALSE(switchingKeyExist(some, galoisElementForColumnRotationBy(p, 2)));

  // Marshalled and read back against the parameter set.
  std::stringstream s;
  marshalBinaryRotationKeys(some, s);
  RotationKeys back = unmarshalBinaryRotationKeys(p, s);
  EXPECT_EQ(els, getGaloisElementsOfRotationKeys(back));
  // Against another ring they are refused.
  std::stringstream again;
  marshalBinaryRotationKeys(some, again);
  Parameters other = newParametersFromLogModuli(12, {40, 30, 30}, {30}, 30);
  EXPECT_TRUE(HasSubstr(
      errorOf([&] { unmarshalBinaryRotationKeys(other, again); }),
      "lattigo_unmarshalBinaryRotationKeys: "));
}

TEST(LatticppTest, EvaluationKeysSeeKeysStoredLater)
{
  Parameters p = smallParams();
  KeyGenerator kg = newKeyGenerator(p);
  std::pair<SecretKey, PublicKey> keys = genKeyPair(kg);
  RelinearizationKey rlk = genRelinearizationKey(kg, keys.first);
  RotationKeys rks = genRotationKeysForRotations(kg, keys.first, {}, false);
  Evaluator ev = newEvaluator(p, makeEvaluationKey(rlk, rks));
  latticpp::Encoder enc = newEncoder(p);
  Plaintext pt = newPlaintext(p, 2);
  std::vector<double> x(1024);
  for (int i = 0; i < 1024; ++i)
    x[i] = i / 1024.0;
  encode(enc, x, pt);
  Ciphertext ct = encryptNew(newEncryptorFromPk(p, keys.second), pt);
  EXPECT_TRUE(HasSubstr(errorOf([&] { rotate(ev, ct, 1, ct); }),
                        "lattigo_rotate: "));
  // An evaluator without keys cannot relinearise.
  Evaluator bare = newEvaluator(p, makeEmptyEvaluationKey());
  Ciphertext sq = copyNew(ct);
  EXPECT_TRUE(HasSubstr(errorOf([&] { mulRelin(bare, sq, ct, sq); }),
                        "lattigo_mulRelin: "));
  sq = copyNew(ct);
  mulRelin(ev, sq, ct, sq);
  EXPECT_EQ(1u, ciphertextDegree(sq));
  Plaintext out = decryptNew(newDecryptor(p, keys.first), sq);
  EXPECT_NEAR(x[100] * x[100], decode(enc, out, 10)[100], 1e-4);
}

// Saved keys are read only into objects of the loading parameter set's shape:
// damaged sizes, short or long data and keys of another ring are refused
// with the function's name, never by ending the process.
TEST(LatticppTest, DamagedKeysAreRefused)
{
  Parameters p = smallParams();
  Parameters other = newParametersFromLogModuli(11, {40, 30}, {30}, 30);
  KeyGenerator kg = newKeyGenerator(p);
  std::pair<SecretKey, PublicKey> keys = genKeyPair(kg);
  RelinearizationKey rlk = genRelinearizationKey(kg, keys.first);

  struct Kind
  {
    const char* name;
    std::function<void(std::ostream&)> save;
    std::function<void(const Parameters&, std::istream&)> load;
  };
  const Kind kinds[] = {
      {"SecretKey", [&](std::ostream& o) { marshalBinarySecretKey(keys.first, o); },
       [](const Parameters& q, std::istream& i) { unmarshalBinarySecretKey(q, i); }},
      {"PublicKey", [&](std::ostream& o) { marshalBinaryPublicKey(keys.second, o); },
       [](const Parameters& q, std::istream& i) { unmarshalBinaryPublicKey(q, i); }},
      {"RelinearizationKey",
       [&](std::ostream& o) { marshalBinaryRelinearizationKey(rlk, o); },
       [](const Parameters& q, std::istream& i) { unmarshalBinaryRelinearizationKey(q, i); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    std::stringstream s;
    k.save(s);
    std::string bytes = s.str();
    std::stringstream good(bytes);
    k.load(p, good);

    std::vector<std::string> damaged = {bytes.substr(0, bytes.size() / 2),
                                        bytes + "extra", ""};
    for (size_t at : {size_t(0), size_t(8)}) { // size fields of every kind
      std::string b = bytes;
      for (int i = 0; i < 8; ++i)
        b[at + i] = i == 5 ? '\x01' : '\0'; // 2^40
      damaged.push_back(b);
    }
    for (const std::string& d : damaged) {
      std::stringstream in(d);
      EXPECT_TRUE(HasSubstr(errorOf([&] { k.load(p, in); }),
                            std::string("lattigo_unmarshalBinary") + k.name))
          << d.size();
    }
    std::stringstream again(bytes);
    EXPECT_TRUE(HasSubstr(errorOf([&] { k.load(other, again); }),
                          "do not fit the parameter set"));
  }
}

namespace {

// The secret's coefficients modulo the first Q modulus, read from the key's
// marshalled form (rows of the Q part: their count, then each row's length
// and coefficients) once the key is out of the NTT and Montgomery forms,
// which changes the key.
std::vector<uint64_t> secretCoefficients(const Parameters& p, const SecretKey& sk)
{
  PolyQP s = polyQPSecretKey(sk);
  RingQP r = ringQP(p);
  const uint64_t qL = qiCount(p) - 1, pL = piCount(p) - 1;
  invNTTLvlRingQP(r, qL, pL, s, s);
  invMFormLvlRingQP(r, qL, pL, s, s);
  std::stringstream out;
  marshalBinarySecretKey(sk, out);
  const std::string bytes = out.str();
  auto word = [&](size_t i) {
    uint64_t w = 0;
    for (int b = 0; b < 8; ++b)
      w |= uint64_t(static_cast<unsigned char>(bytes.at(8 * i + b))) << (8 * b);
    return w;
  };
  const uint64_t n = 2 * numSlots(p);
  EXPECT_EQ(word(0), qiCount(p));
  EXPECT_EQ(word(1), n);
  std::vector<uint64_t> coefficients;
  for (uint64_t i = 0; i < n; ++i)
    coefficients.push_back(word(2 + i));
  return coefficients;
}

// Nonzero coefficients of a ternary secret modulo q (each must be 1 or -1).
int ternaryWeight(const std::vector<uint64_t>& coefficients, uint64_t q)
{
  int weight = 0;
  for (uint64_t c : coefficients) {
    EXPECT_TRUE(c == 0 || c == 1 || c == q - 1) << c;
    weight += c != 0;
  }
  return weight;
}

} // namespace

TEST(LatticppTest, SparseKeyPairsHaveTheirWeight)
{
  Parameters p = smallParams();
  KeyGenerator kg = newKeyGenerator(p);
  const uint64_t q0 = getQi(p, 0);
  for (uint64_t h : {uint64_t(0), uint64_t(2049)})
    EXPECT_TRUE(HasSubstr(errorOf([&] { genKeyPairSparse(kg, h); }),
                          "lattigo_genKeyPairSparse: a Hamming weight of " + std::to_string(h) +
                              " is outside 1 to the ring degree 2048"));

  latticpp::Encoder enc = newEncoder(p);
  std::vector<double> x(1024);
  for (int i = 0; i < 1024; ++i)
    x[i] = (i % 17) / 17.0;
  for (uint64_t h : {uint64_t(1), uint64_t(32), uint64_t(2048)}) {
    SCOPED_TRACE(h);
    std::pair<SecretKey, PublicKey> keys = genKeyPairSparse(kg, h);
    // The two keys belong together.
    Plaintext pt = newPlaintext(p, 2);
    encode(enc, x, pt);
    Ciphertext ct = encryptNew(newEncryptorFromPk(p, keys.second), pt);
    std::vector<double> back = decode(enc, decryptNew(newDecryptor(p, keys.first), ct), 10);
    EXPECT_NEAR(back[5], x[5], 1e-4);
    EXPECT_NEAR(back[1000], x[1000], 1e-4);
    EXPECT_EQ(ternaryWeight(secretCoefficients(p, keys.first), q0), static_cast<int>(h));
  }
  // A dense pair for comparison.
  EXPECT_GT(ternaryWeight(secretCoefficients(p, genKeyPair(kg).first), q0), 1000);
}

// Metadata handles are copies that move the scale and the form between
// ciphertexts; a switching key's row takes only the form it is in.
TEST(LatticppTest, CiphertextMetadataIsCopiedAndRowsKeepTheirForm)
{
  Parameters p = smallParams();
  KeyGenerator kg = newKeyGenerator(p);
  std::pair<SecretKey, PublicKey> keys = genKeyPair(kg);
  Evaluator ev = newEvaluator(
      p, makeEvaluationKey(genRelinearizationKey(kg, keys.first),
                           genRotationKeysForRotations(kg, keys.first, {}, false)));
  latticpp::Encoder enc = newEncoder(p);
  Plaintext pt = newPlaintext(p, 2);
  encode(enc, std::vector<double>(1024, 0.5), pt);
  Ciphertext a = encryptNew(newEncryptorFromPk(p, keys.second), pt);
  const double scale = ciphertextGetScale(a);
  EXPECT_EQ(scale, std::pow(2.0, 30));

  Ciphertext product = copyNew(a);
  mulRelin(ev, product, a, product);
  MetaData ofProduct = getCiphertextMetaData(product);
  Ciphertext fresh = newCiphertext(p, 1, 2);
  setCiphertextMetaData(fresh, ofProduct);
  EXPECT_EQ(ciphertextGetScale(fresh), scale * scale);
  // The handle is a copy: the product's rescale does not reach it.
  rescale(ev, product, product, scale);
  EXPECT_NEAR(ciphertextGetScale(product), scale, scale * 1e-3);
  Ciphertext other = newCiphertext(p, 1, 2);
  setCiphertextMetaData(other, ofProduct);
  EXPECT_EQ(ciphertextGetScale(other), scale * scale);
  // The metadata of a into a copy of a: it still decrypts to a's values.
  Ciphertext copy = copyNew(a);
  setCiphertextMetaData(copy, getCiphertextMetaData(a));
  EXPECT_NEAR(decode(enc, decryptNew(newDecryptor(p, keys.first), copy), 10)[9], 0.5, 1e-4);

  RotationKeys rks = genRotationKeysForRotations(kg, keys.first, {1}, false);
  SwitchingKey key = getSwitchingKey(rks, galoisElementForColumnRotationBy(p, 1));
  CiphertextQP row = getCiphertextQP(key, 0, 0);
  MetaData ofRow = getCiphertextQPMetaData(row);
  setCiphertextQPMetaData(row, ofRow);
  // Through a ciphertext and back, as lifted rows travel.
  Ciphertext lifted = newCiphertext(p, 1, 2);
  setCiphertextMetaData(lifted, ofRow);
  setCiphertextQPMetaData(row, getCiphertextMetaData(lifted));
  // A ciphertext's own form (not Montgomery) is not a row's.
  EXPECT_TRUE(HasSubstr(errorOf([&] { setCiphertextQPMetaData(row, getCiphertextMetaData(a)); }),
                        "lattigo_setCiphertextQPMetaData: a row of a switching key is in the NTT and "
                        "Montgomery form; metadata with IsNTT true and IsMontgomery false do not "
                        "describe it"));
  // Handles of other kinds are named, not crashes.
  EXPECT_TRUE(HasSubstr(errorOf([&] {
                          uint64_t id = a.getRawHandle();
                          incrementReference(id);
                          getCiphertextQPMetaData(CiphertextQP(id));
                        }),
                        "lattigo_getCiphertextQPMetaData: handle"));
}
