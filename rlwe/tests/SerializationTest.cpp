// Saving and loading engine objects: round trips into a second context, refusal of bad data, fuzzing.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/Decryptor.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KeyGenerator.h"

#include "CkksTestParams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>

using namespace kestrova::rlwe;
using kestrova::rlwe::testsupport::ckksParms;

namespace {

// Saves parameters, keys, ciphertexts and plaintexts to strings, loads them back and checks both
// outcomes: good data returns equal and usable in a second context, bad data is refused with the
// loader's own message. One helper turns a save call into bytes; the other turns a load call into
// a string, empty on success and the exception's text otherwise, so a test compares either outcome
// with EXPECT_EQ. The fixture holds two contexts and the keys, and gtest builds it anew for each
// test.
std::string saved(const std::function<void(std::ostream&)>& save)
{
  std::stringstream ss;
  save(ss);
  return ss.str();
}

/// Loads data into a loader; returns "" on success or the exception's text.
std::string tryLoad(const std::string& data, const std::function<void(std::istream&)>& load)
{
  std::stringstream ss(data);
  // Only std::logic_error and its subclasses, such as std::invalid_argument, become text. A
  // std::bad_alloc or std::runtime_error passes through and fails the test.
  try {
    load(ss);
    return "";
  } catch (const std::logic_error& e) {
    return e.what();
  }
}

// Members are initialised in the order of their declaration, so parms must stay above the contexts
// and ctx above keygen. The two contexts are separate objects of equal parameters, so an id from
// one is known to the other.
class SerializationTest : public ::testing::Test
{
protected:
  SerializationTest()
    : parms(ckksParms(2048, {40, 30, 40})), ctx(parms, true, sec_level_type::none), ctx2(parms, true, sec_level_type::none),
      keygen(ctx)
  {
    keygen.create_public_key(pk);
    keygen.create_relin_keys(rk);
    keygen.create_galois_keys_from_steps({1, -1, 5}, gk);
  }

  /// Encodes 1, 2, 3 at the top level of ctx into p and encrypts p into c.
  void encryptSample(Plaintext& p, Ciphertext& c) const
  {
    CKKSEncoder(ctx).encode(std::vector<double>{1, 2, 3}, ctx.first_parms_id(), std::pow(2.0, 30), p);
    Encryptor(ctx, pk).encrypt(p, c);
  }

  EncryptionParameters parms;
  Context ctx, ctx2;
  KeyGenerator keygen;
  PublicKey pk;
  RelinKeys rk;
  GaloisKeys gk;
};

} // namespace

TEST_F(SerializationTest, ObjectsLoadIntoASecondContext)
{
  // Parameters themselves.
  EncryptionParameters p2;
  std::string s = saved([&](std::ostream& o) { parms.save(o); });
  std::stringstream ss(s);
  EXPECT_EQ(p2.load(ss), static_cast<std::int64_t>(s.size()));
  EXPECT_EQ(p2, parms);
  EXPECT_EQ(p2.parms_id(), ctx2.key_parms_id());

  // Keys into the second context, then encrypt there and decrypt with the loaded secret key.
  SecretKey sk2;
  PublicKey pk2;
  RelinKeys rk2;
  GaloisKeys gk2;
  std::string sks = saved([&](std::ostream& o) { keygen.secret_key().save(o); });
  EXPECT_EQ(tryLoad(sks, [&](std::istream& i) { sk2.load(ctx2, i); }), "");
  EXPECT_EQ(tryLoad(saved([&](std::ostream& o) { pk.save(o); }), [&](std::istream& i) { pk2.load(ctx2, i); }), "");
  EXPECT_EQ(tryLoad(saved([&](std::ostream& o) { rk.save(o); }), [&](std::istream& i) { rk2.load(ctx2, i); }), "");
  EXPECT_EQ(tryLoad(saved([&](std::ostream& o) { gk.save(o); }), [&](std::istream& i) { gk2.load(ctx2, i); }), "");
  EXPECT_EQ(sk2.data(), keygen.secret_key().data());
  EXPECT_EQ(gk2.galois_elements(), gk.galois_elements());

  CKKSEncoder enc(ctx2);
  Encryptor encryptor(ctx2, pk2);
  Decryptor decryptor(ctx2, sk2);
  Evaluator ev(ctx2);
  std::vector<double> v = {0.5, -0.25, 0.125, 1.0};
  Plaintext p;
  enc.encode(v, ctx2.first_parms_id(), std::pow(2.0, 30), p);
  Ciphertext c;
  encryptor.encrypt(p, c);
  // Squaring leaves three polynomials and a rotation refuses that size, so relinearization comes
  // first. The scale 2^30 squares to 2^60, and the rescale divides by the 30-bit prime, back to
  // about 2^30. The slots become 0.25, 0.0625, 0.015625, 1.0, and the rotation by 1 moves each one
  // slot down.
  ev.square_inplace(c);
  ev.relinearize_inplace(c, rk2);
  ev.rescale_to_next_inplace(c);
  ev.rotate_vector_inplace(c, 1, gk2);

  // Ciphertext and plaintext round trips keep id, scale and data.
  Ciphertext c2;
  std::string cs = saved([&](std::ostream& o) { c.save(o); });
  std::stringstream cin(cs);
  EXPECT_EQ(c2.load(ctx, cin), static_cast<std::int64_t>(cs.size()));
  EXPECT_EQ(c2.parms_id(), c.parms_id());
  EXPECT_EQ(c2.scale(), c.scale());
  EXPECT_EQ(std::vector<std::uint64_t>(c2.data(), c2.data() + c2.data_size()),
            std::vector<std::uint64_t>(c.data(), c.data() + c.data_size()));
  Plaintext pl2;
  EXPECT_EQ(tryLoad(saved([&](std::ostream& o) { p.save(o); }), [&](std::istream& i) { pl2.load(ctx, i); }), "");
  EXPECT_EQ(pl2, p);

  Plaintext out;
  Decryptor(ctx, keygen.secret_key()).decrypt(c2, out);
  std::vector<double> d;
  CKKSEncoder(ctx).decode(out, d);
  EXPECT_NEAR(d[0], 0.25 * 0.25, 1e-3); // slot 0 received slot 1 squared
  EXPECT_NEAR(d[2], 1.0, 1e-3);

  // Compression modes all read back; empty objects too.
  for (compr_mode_type m : {compr_mode_type::none, compr_mode_type::zlib, compr_mode_type::zstd}) {
    Ciphertext c3;
    EXPECT_EQ(tryLoad(saved([&](std::ostream& o) { c.save(o, m); }), [&](std::istream& i) { c3.load(ctx, i); }), "");
    EXPECT_EQ(c3.parms_id(), c.parms_id());
  }
  // loadedC starts as a copy of c, so a size of 0 afterwards shows that loading an empty object
  // replaces the old content.
  Ciphertext emptyC, loadedC = c;
  EXPECT_EQ(tryLoad(saved([&](std::ostream& o) { emptyC.save(o); }), [&](std::istream& i) { loadedC.load(ctx, i); }),
            "");
  EXPECT_EQ(loadedC.size(), 0u);
  Plaintext emptyP, loadedP = p;
  EXPECT_EQ(tryLoad(saved([&](std::ostream& o) { emptyP.save(o); }), [&](std::istream& i) { loadedP.load(ctx, i); }),
            "");
  EXPECT_EQ(loadedP.parms_id(), parms_id_zero);
}

TEST_F(SerializationTest, ForeignAndCorruptDataIsRefused)
{
  Plaintext p;
  Ciphertext c;
  encryptSample(p, c);
  const std::string cs = saved([&](std::ostream& o) { c.save(o); });

  // Another context with other primes knows none of the ids.
  EncryptionParameters otherParms = ckksParms(2048, {40, 31, 40});
  Context other(otherParms, true, sec_level_type::none);
  Ciphertext target;
  EXPECT_EQ(tryLoad(cs, [&](std::istream& i) { target.load(other, i); }), "ciphertext data is invalid");
  EXPECT_EQ(target.size(), 0u);
  SecretKey sk;
  EXPECT_EQ(tryLoad(saved([&](std::ostream& o) { keygen.secret_key().save(o); }),
                    [&](std::istream& i) { sk.load(other, i); }),
            "SecretKey data is invalid");

  // A word at or above its prime.
  std::string bad = cs;
  // Byte 96 must be the start of a ciphertext word in the default saved form. A change to what
  // save writes ahead of the words has to be followed here.
  const std::size_t firstWord = 24 + 72;
  // All 64 bits set, far above primes of about 40 bits. Eight bytes replace eight, so the length
  // stays right and only the value is wrong.
  std::uint64_t big = ~std::uint64_t(0);
  bad.replace(firstWord, 8, reinterpret_cast<const char*>(&big), 8);
  // The target holds good data before the load: a refused load must leave its id and words as they
  // were.
  Ciphertext keep = c;
  EXPECT_EQ(tryLoad(bad, [&](std::istream& i) { keep.load(ctx, i); }), "ciphertext data is invalid");
  EXPECT_EQ(keep.parms_id(), c.parms_id());
  EXPECT_EQ(std::vector<std::uint64_t>(keep.data(), keep.data() + keep.data_size()),
            std::vector<std::uint64_t>(c.data(), c.data() + c.data_size()));

  // Truncated at every interesting length, a wrong object type, a lying size field.
  for (std::size_t len : {std::size_t(0), std::size_t(5), std::size_t(24), std::size_t(50), cs.size() - 1})
    EXPECT_EQ(tryLoad(cs.substr(0, len), [&](std::istream& i) { target.load(ctx, i); }), "ciphertext data is invalid");
  Plaintext pt;
  EXPECT_EQ(tryLoad(cs, [&](std::istream& i) { pt.load(ctx, i); }), "Plaintext data is invalid");
  std::string lying = cs;
  std::uint64_t huge = std::uint64_t(1) << 60;
  // Bytes 8 to 15 now claim 2^60 while the string keeps its length. The loader must notice before
  // it tries to reserve that much: a std::bad_alloc would pass through tryLoad.
  lying.replace(8, 8, reinterpret_cast<const char*>(&huge), 8);
  EXPECT_EQ(tryLoad(lying, [&](std::istream& i) { target.load(ctx, i); }), "ciphertext data is invalid");
  const std::string ps = saved([&](std::ostream& o) { p.save(o); });
  std::string badZstd = ps;
  badZstd[badZstd.size() / 2] ^= 0x55;
  badZstd[badZstd.size() / 2 + 1] ^= 0x55;
  EXPECT_EQ(tryLoad(badZstd, [&](std::istream& i) { pt.load(ctx, i); }), "Plaintext data is invalid");
  PublicKey pk2;
  EXPECT_EQ(tryLoad(cs, [&](std::istream& i) { pk2.load(ctx, i); }), "PublicKey data is invalid");
  RelinKeys rk2;
  // The data is a valid set of keys, but of the other kind.
  EXPECT_EQ(tryLoad(saved([&](std::ostream& o) { gk.save(o); }), [&](std::istream& i) { rk2.load(ctx, i); }),
            "RelinKeys data is invalid");
}

// Eight saved objects with 150 mutations each give 1200 loads. A load may succeed or be refused
// with its type's message; a crash, another kind of exception or another text fails the test.
TEST_F(SerializationTest, FuzzedLoadersNeverCrash)
{
  Plaintext p;
  Ciphertext c;
  encryptSample(p, c);
  GaloisKeys oneKey;
  keygen.create_galois_keys_from_steps({1}, oneKey);

  struct Target
  {
    std::string data;
    std::function<void(std::istream&)> load;
    std::string message;
  };
  // The loaders capture these destinations by reference, so they must outlive targets. They are
  // not reset: each load starts from what the previous one left, accepted or refused.
  Ciphertext tc;
  Plaintext tp;
  SecretKey tsk;
  PublicKey tpk;
  RelinKeys trk;
  GaloisKeys tgk;
  EncryptionParameters tparms;
  std::vector<Target> targets = {
    {saved([&](std::ostream& o) { c.save(o); }), [&](std::istream& i) { tc.load(ctx, i); }, "ciphertext data is invalid"},
    {saved([&](std::ostream& o) { c.save(o, compr_mode_type::zlib); }), [&](std::istream& i) { tc.load(ctx, i); },
     "ciphertext data is invalid"},
    {saved([&](std::ostream& o) { p.save(o); }), [&](std::istream& i) { tp.load(ctx, i); }, "Plaintext data is invalid"},
    {saved([&](std::ostream& o) { keygen.secret_key().save(o); }), [&](std::istream& i) { tsk.load(ctx, i); },
     "SecretKey data is invalid"},
    {saved([&](std::ostream& o) { pk.save(o); }), [&](std::istream& i) { tpk.load(ctx, i); }, "PublicKey data is invalid"},
    {saved([&](std::ostream& o) { rk.save(o); }), [&](std::istream& i) { trk.load(ctx, i); }, "RelinKeys data is invalid"},
    {saved([&](std::ostream& o) { oneKey.save(o); }), [&](std::istream& i) { tgk.load(ctx, i); },
     "GaloisKeys data is invalid"},
    {saved([&](std::ostream& o) { parms.save(o); }), [&](std::istream& i) { tparms.load(i); },
     "EncryptionParameters data is invalid"},
  };
  std::mt19937_64 rng(20261213);
  int refused = 0, accepted = 0;
  for (const Target& t : targets) {
    for (int iter = 0; iter < 150; ++iter) {
      std::string d = t.data;
      switch (iter % 4) {
      case 0: // flip a few bytes anywhere, the header included
        // The limit is drawn again at each pass, so the loop makes one to four flips. The mask is
        // 1 to 255, as 0 would leave the byte unchanged.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
          d[rng() % d.size()] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 1: // flip a byte in the first 128 bytes (header and metadata)
        d[rng() % std::min<std::size_t>(128, d.size())] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 2: // truncate
        // The new length is 0 to size - 1, so at least one byte is lost.
        d.resize(rng() % d.size());
        break;
      default: // random garbage with a valid-looking prefix
        // The first write falls at byte 8 to 71 and later ones 1 to 97 bytes further on, so the
        // first eight bytes stay intact.
        for (std::size_t k = 8 + rng() % 64; k < d.size(); k += 1 + rng() % 97)
          d[k] = static_cast<char>(rng());
        break;
      }
      std::string r = tryLoad(d, t.load);
      // A mutation can leave valid data, so acceptance is counted, not failed.
      if (r.empty())
        ++accepted;
      else {
        ++refused;
        EXPECT_EQ(r, t.message);
      }
    }
  }
  // More than half of the 1200 loads must be refused, which loaders that checked nothing could not
  // reach.
  EXPECT_GT(refused, 600);
  SUCCEED() << accepted << " mutated inputs were still valid";
}
